// The administrator's half of an update. When the install's folder is not
// the user's to change, the installed executable, which only root may
// change, is run through the system's prompt with one fixed argument. It
// trusts nothing that the user's processes could change: it reads the
// archive and its signature from its standard input into its own memory,
// verifies them with the public key compiled into it, requires the signed
// version to be newer than its own, and acts only on the folder it was
// started from: its parent reached from "/" through folders that only root
// may write, never through a link, held by descriptor for every step, and
// holding the very file that runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base/result.hpp"
#include "framework/base/semver.hpp"

namespace framework::updater {

// The argument list the helper is run with: the installed executable and this.
inline constexpr std::string_view install_helper_argument = "--kestrova-install-update";
// The helper's exit status when it ran and failed; its text is on standard error.
inline constexpr int helper_failed_status = 3;

// What the user's side hands the helper on its standard input: a header
// line with both sizes, then the signature, then the archive.
std::string helper_input_header(std::size_t signature_size, std::size_t archive_size);

// A sealed in-memory file holding the helper's input, at its start: no
// process can change it once it is written. The caller closes it.
Result<int> sealed_helper_input(std::string_view signature, std::string_view archive);

struct HelperInput {
    std::string signature;  // Base64 of the minisign file
    std::string archive;
};
// Reads the helper's input from `fd` (at most `max_archive` bytes of archive).
Result<HelperInput> read_helper_input(int fd, std::uint64_t max_archive);

struct HelperConfig {
    std::string pubkey;                    // Base64 of the minisign public key, compiled in
    Version running;                       // the installed version
    std::filesystem::path executable;      // the installed executable this process runs
};

// Verifies the input and installs it in place of the install of
// `config.executable`. Must run as root.
Result<void> install_as_administrator(const HelperInput& input, const HelperConfig& config);

// The helper's whole run: leaves the caller's session and sheds the umask,
// resource limits and signal settings it inherited, reads standard input,
// installs, writes a failure's text to standard error. Answers the exit
// status: 0, or helper_failed_status.
int run_install_helper(const HelperConfig& config);

}  // namespace framework::updater
