// minisign verification with libsodium.
#include "framework/updater/signature.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "framework/base/semver.hpp"
#include "framework/base/utf8.hpp"
#include "framework/updater/manifest.hpp"

namespace framework::updater {
namespace {

// Maps one symbol of the standard Base64 alphabet to its 6-bit value, for example 'a' to 26 and
// '9' to 61; '=' and any other character give -1, which base64_decode treats as an invalid symbol.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Each '\n' ends a line and one trailing '\r' is dropped, so CRLF files read the same. A final
// newline adds no empty entry, but empty lines in the middle are kept, so the callers' fixed
// indices l[1] to l[3] stay in place.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

Error invalid_encoding() { return Error{std::string(verify_text::invalid_encoding)}; }

// A Base64 line of a minisign file holding exactly `size` bytes.
Result<std::string> binary_line(std::string_view line, std::size_t size) {
    // The exact length check rejects both short and long lines. A key line must decode to 42 bytes
    // (2 algorithm, 8 key id, 32 key), and a signature line to 74 bytes (2 algorithm, 8 key id, 64
    // signature).
    auto bytes = base64_decode(line);
    if (!bytes || bytes->size() != size) return invalid_encoding();
    return std::move(bytes).value();
}


// crypto_sign_verify_detached answers 0 only when the 64-byte signature matches the message under
// the 32-byte key.
bool ed25519_valid(const std::uint8_t* signature, std::string_view message, const std::uint8_t* key) {
    return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key) == 0;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return Error{"invalid Base64: the length is not a multiple of 4"};
    std::string out;
    // This is an upper bound; padding in the last group shrinks the output by one or two bytes.
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // "=" only completes the last group: "xx==" or "xxx=".
        int pad = 0;
        // Padding is worked out only for the last group. An '=' anywhere else, including "x=y=",
        // reaches base64_value and fails as an invalid symbol.
        if (i + 4 == text.size()) pad = text[i + 3] != '=' ? 0 : text[i + 2] != '=' ? 1 : 2;
        int v[4] = {0, 0, 0, 0};
        for (int j = 0; j < 4 - pad; ++j) {
            v[j] = base64_value(text[i + j]);
            if (v[j] < 0) return Error{"invalid Base64: invalid symbol at offset " + std::to_string(i + j)};
        }
        // Padded slots stay 0. For "TQ==", pad is 2 and v is {19, 16}, so group is 0x4D0000 and
        // the one byte out is 0x4D. Then v[1] & 0xf is 0, so the encoding is canonical.
        unsigned group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>(group >> 16));
        if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
        // Bits that the padding leaves over must be zero (canonical encoding).
        if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xf)))
            return Error{"invalid Base64: trailing bits at offset " + std::to_string(i + 3 - pad)};
    }
    return out;
}

Result<PublicKey> read_public_key(std::string_view file_text) {
    auto l = lines(file_text);
    // Only the first two lines are read; anything after the key line is ignored.
    if (l.size() < 2 || l[0].rfind("untrusted comment:", 0) != 0) return invalid_encoding();
    auto bytes = binary_line(l[1], 42);
    if (!bytes) return bytes.error();
    if (bytes->compare(0, 2, "Ed") != 0) return Error{std::string(verify_text::unexpected_algorithm)};
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

Result<Signature> read_signature(std::string_view file_text) {
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    auto l = lines(file_text);
    if (l.size() < 4 || l[0].rfind("untrusted comment:", 0) != 0 || l[2].rfind(trusted_prefix, 0) != 0)
        return invalid_encoding();
    auto bytes = binary_line(l[1], 74);
    if (!bytes) return bytes.error();
    auto global = binary_line(l[3], 64);
    if (!global) return global.error();
    Signature s;
    // "ED" marks a prehashed signature and "Ed" a signature over the data itself; any other pair
    // is refused before the bytes are copied.
    if (bytes->compare(0, 2, "ED") == 0) s.prehashed = true;
    else if (bytes->compare(0, 2, "Ed") != 0) return Error{std::string(verify_text::unsupported_algorithm)};
    std::memcpy(s.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(s.signature.data(), bytes->data() + 10, 64);
    s.trusted_comment = std::string(l[2].substr(trusted_prefix.size()));
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

Result<void> signature_global_init() {
    // A function-local static runs sodium_init exactly once, even across threads. A failure is
    // kept, so every later call answers the same error without trying again.
    static const bool ready = sodium_init() >= 0;
    if (!ready) return Error{"the signature library (libsodium) could not be set up"};
    return success();
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    if (auto ready = signature_global_init(); !ready) return ready;
    // A key id mismatch is reported separately, so a signature made by another key does not read
    // as a corrupt one.
    if (key.key_id != signature.key_id) return Error{std::string(verify_text::other_key)};
    bool valid;
    if (signature.prehashed) {
        // crypto_generichash_BYTES_MAX is 64, so this is the BLAKE2b-512 digest that an "ED"
        // signature covers.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        valid = ed25519_valid(signature.signature.data(),
                              std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), key.key.data());
    } else {
        valid = ed25519_valid(signature.signature.data(), data, key.key.data());
    }
    if (!valid) return Error{std::string(verify_text::failed)};
    // The global signature covers the 64 signature bytes followed by the trusted comment. This
    // ties the comment, and the version in it, to this signature, so the comment cannot be swapped
    // in alone.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global += signature.trusted_comment;
    if (!ed25519_valid(signature.global_signature.data(), global, key.key.data()))
        return Error{std::string(verify_text::failed)};
    return success();
}

// There are two Base64 layers. The outer one wraps the whole minisign file, whose text must be
// UTF-8, and read_public_key and read_signature decode the file's own Base64 lines.
Result<std::string> verify_release(std::string_view pubkey_base64, std::string_view signature_base64,
                                   std::string_view data) {
    auto key_text = base64_decode(pubkey_base64);
    if (!key_text) return key_text.error();
    auto signature_text = base64_decode(signature_base64);
    if (!signature_text) return signature_text.error();
    if (!is_valid_utf8(*key_text) || !is_valid_utf8(*signature_text))
        return Error{"the decoded public key or signature is not UTF-8 text"};
    auto key = read_public_key(*key_text);
    if (!key) return key.error();
    auto signature = read_signature(*signature_text);
    if (!signature) return signature.error();
    if (auto verified = verify(*key, *signature, data); !verified) return verified.error();
    // The comment is answered only after both signatures hold, ready for check_signed_version.
    return signature->trusted_comment;
}

std::optional<std::string_view> signed_version_field(std::string_view trusted_comment) {
    constexpr std::string_view prefix = "version:";
    // For example, "timestamp:1\tversion:2.0.1\tfile:x" answers "2.0.1". A field must start with
    // "version:", so "x version:2" does not count, and an empty comment answers nothing.
    for (std::string_view rest = trusted_comment;;) {
        auto tab = rest.find('\t');
        auto candidate = rest.substr(0, tab);
        if (candidate.rfind(prefix, 0) == 0) return candidate.substr(prefix.size());
        if (tab == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(tab + 1);
    }
}

Result<void> check_signed_version(std::string_view trusted_comment, std::string_view announced_version) {
    auto found = signed_version_field(trusted_comment);
    if (!found) return success();
    std::string_view field = *found;
    auto signed_version = parse_announced_version(field);
    auto announced = parse_announced_version(announced_version);
    // When both versions parse, the build metadata is compared explicitly alongside ==. When
    // either fails to parse, the field and the announced text must match byte for byte.
    bool same = signed_version && announced
                    ? (*signed_version == *announced && signed_version->build == announced->build)
                    : field == announced_version;
    if (same) return success();
    return Error{"The update was signed for version " + std::string(field) + " but the update endpoint announced version " +
                 std::string(announced_version) +
                 ". The endpoint response may have been tampered with to force installing a different release."};
}

}  // namespace framework::updater
