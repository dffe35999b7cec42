// Release signatures: minisign public keys and signatures, carried as
// Base64 of the whole minisign file, checked with Ed25519 (libsodium).
// Pure: no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/base/result.hpp"

namespace framework::updater {

// Sets up libsodium once (it is also set up on first use).
Result<void> signature_global_init();

// Standard Base64 (RFC 4648 alphabet, "=" padding to a whole group).
Result<std::string> base64_decode(std::string_view text);

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": BLAKE2b-512 of the data was signed; "Ed": the data itself
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The texts of a failed verification.
namespace verify_text {
inline constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
inline constexpr std::string_view other_key = "The signature was created with a different key than the one provided";
inline constexpr std::string_view unexpected_algorithm = "Unexpected signature algorithm";
inline constexpr std::string_view failed = "The signature verification failed";
inline constexpr std::string_view unsupported_algorithm =
    "This signature algorithm is not supported by this implementation";
}  // namespace verify_text

// A minisign public-key file / signature file.
Result<PublicKey> read_public_key(std::string_view file_text);
Result<Signature> read_signature(std::string_view file_text);

// Checks `signature` over `data` with `key`, and the global signature over
// the signature and its trusted comment.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

// Decodes the Base64 key and signature, reads both and verifies `data`;
// answers the signature's trusted comment.
Result<std::string> verify_release(std::string_view pubkey_base64, std::string_view signature_base64,
                                   std::string_view data);

// The signed version must be the announced one: the first TAB-separated
// field of `trusted_comment` that begins with "version:", compared with
// `announced_version` as semantic versions (leading "v"s dropped, build
// metadata included) when both parse, else as texts. No such field passes.
// The text after "version:" in the first TAB-separated field of a trusted
// comment that begins with it, or nothing.
std::optional<std::string_view> signed_version_field(std::string_view trusted_comment);

Result<void> check_signed_version(std::string_view trusted_comment, std::string_view announced_version);

}  // namespace framework::updater
