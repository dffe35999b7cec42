// Prints what verifying and installing a 50 MB release costs, both sides
// doing the same work, in the same run, alternating, several rounds:
// - the updater: the archive in one buffer reserved at its full size and
//   filled as a download fills it, its signature verified, then the install:
//   unpacked beside the install, written to the disk, swapped in, the old
//   one removed;
// - the tools: `minisign -V`, `tar xzf` into a folder beside the install,
//   `sync -f` of its file system (the new files on the disk before they are
//   used, as the updater has them), two renames and the removal of the old
//   folder.
// Figures: wall time of each, the ratio of the medians, and the peak
// resident memory of the updater's run (each run is a child process of its
// own, measured by wait4). `updater_bench 1` is the one-round smoke run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/updater/install.hpp"
#include "framework/updater/signature.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
    double ms = 0;
    long max_rss_kib = 0;
    int status = 0;
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The archive as the download holds it: one buffer of the stated size,
// filled piece by piece (here from the file, in pieces of 16 KiB as libcurl
// hands them over).
std::string download_like(const fs::path& path) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(fs::file_size(path)));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char piece[16384];
    for (ssize_t n; (n = ::read(fd, piece, sizeof piece)) > 0;) bytes.append(piece, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
}

int spawn_wait(const std::vector<std::string>& argv, rusage* usage) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    wait4(pid, &status, 0, usage);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void must(int status, const char* what) {
    if (status != 0) {
        std::fprintf(stderr, "%s failed (%d)\n", what, status);
        std::exit(1);
    }
}

// The updater's side, in a child process: the archive in memory as the
// download leaves it, verified, installed over `install`.
Run updater_run(const fs::path& archive, const std::string& pubkey, const std::string& signature,
                const fs::path& install) {
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::string bytes = download_like(archive);
        auto comment = framework::updater::verify_release(pubkey, signature, bytes);
        if (!comment) _exit(2);
        auto installed = framework::updater::install_update(bytes, signature, install / "kestrova");
        if (!installed) {
            std::fprintf(stderr, "%s\n", installed.error().message.c_str());
            _exit(3);
        }
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run r;
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    r.max_rss_kib = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// minisign -V, tar xzf into a folder beside the install, sync -f of its
// file system, the two renames and the removal of the old folder.
Run tools_run(const fs::path& archive, const fs::path& pub, const fs::path& install) {
    const fs::path fresh = install.parent_path() / ".kestrova.new";
    const fs::path aside = install.parent_path() / ".kestrova.old";
    auto start = Clock::now();
    rusage a{}, b{}, c{}, d{};
    Run r;
    r.status = spawn_wait({"minisign", "-V", "-q", "-p", pub.string(), "-m", archive.string()}, &a);
    if (r.status == 0) {
        fs::create_directory(fresh);
        r.status = spawn_wait({"tar", "xzf", archive.string(), "-C", fresh.string(), "--strip-components=1"}, &b);
    }
    if (r.status == 0) r.status = spawn_wait({"sync", "-f", fresh.string()}, &d);
    if (r.status == 0) {
        fs::rename(install, aside);
        fs::rename(fresh, install);
        r.status = spawn_wait({"rm", "-rf", aside.string()}, &c);
    }
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    r.max_rss_kib = std::max({a.ru_maxrss, b.ru_maxrss, c.ru_maxrss, d.ru_maxrss});
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    char pattern[] = "/tmp/kestrova-updater-bench-XXXXXX";
    fs::path dir = mkdtemp(pattern);
    const fs::path fixtures = KESTROVA_UPDATER_FIXTURES;

    // A release folder of 50 MiB that gzip cannot shrink, packed and signed:
    // a program that can run (the updater installs no release without one),
    // its release entry and the payload.
    fs::path release = dir / "release" / "kestrova-9.9.9";
    fs::create_directories(release / "lib");
    std::ofstream(release / "kestrova.desktop") << "[Desktop Entry]\nExec=kestrova\nX-Kestrova-Release=true\n";
    must(spawn_wait({"sh", "-c", "head -c 50331648 /dev/urandom > '" + (release / "lib" / "payload.bin").string() +
                                     "' && head -c 2097152 /dev/urandom > '" + (release / "kestrova").string() +
                                     "' && chmod 755 '" + (release / "kestrova").string() + "'"},
                    nullptr),
         "making the payload");
    fs::path archive = dir / "kestrova-9.9.9.tar.gz";
    must(spawn_wait({"tar", "czf", archive.string(), "-C", release.parent_path().string(), "kestrova-9.9.9"}, nullptr),
         "tar czf");
    must(spawn_wait({"minisign", "-S", "-s", (fixtures / "test.key").string(), "-m", archive.string(), "-t",
                     "version:9.9.9"},
                    nullptr),
         "minisign -S");
    std::string signature_text = read_all(archive.string() + ".minisig");
    std::string pubkey = read_all(fixtures / "test.pubkey.b64");
    while (!pubkey.empty() && pubkey.back() == '\n') pubkey.pop_back();
    // Base64 of the signature file, as the manifest carries it.
    std::string signature;
    {
        static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const std::string& s = signature_text;
        std::size_t i = 0;
        for (; i + 2 < s.size(); i += 3) {
            unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
            for (int k : {18, 12, 6, 0}) signature += abc[(n >> k) & 63];
        }
        if (i < s.size()) {
            unsigned n = (unsigned char)s[i] << 16 | (i + 1 < s.size() ? (unsigned char)s[i + 1] << 8 : 0);
            signature += abc[(n >> 18) & 63];
            signature += abc[(n >> 12) & 63];
            signature += i + 1 < s.size() ? abc[(n >> 6) & 63] : '=';
            signature += '=';
        }
    }

    // Each side installs over its own install, laid out from the release
    // first (as after an earlier update), so that both remove an old folder
    // of the same size.
    fs::path install = dir / "opt" / "kestrova";
    fs::path tools_install = dir / "opt-tools" / "kestrova";
    for (const auto& place : {install, tools_install}) {
        fs::create_directories(place.parent_path());
        fs::copy(release, place, fs::copy_options::recursive);
    }
    std::printf("archive: %.1f MiB, %d rounds\n", fs::file_size(archive) / 1048576.0, rounds);
    std::printf("%-6s %14s %14s %16s %16s\n", "round", "updater ms", "tools ms", "updater RSS MiB", "tools RSS MiB");
    std::vector<double> ours, theirs, ratios;
    long peak = 0;
    for (int round = 0; round < rounds; ++round) {
        Run a = updater_run(archive, pubkey, signature, install);
        Run b = tools_run(archive, fixtures / "test.pub", tools_install);
        if (a.status != 0 || b.status != 0) {
            std::fprintf(stderr, "a run failed: updater %d, tools %d\n", a.status, b.status);
            return 1;
        }
        ours.push_back(a.ms);
        theirs.push_back(b.ms);
        ratios.push_back(a.ms / b.ms);
        peak = std::max(peak, a.max_rss_kib);
        std::printf("%-6d %14.1f %14.1f %16.1f %16.1f\n", round + 1, a.ms, b.ms, a.max_rss_kib / 1024.0,
                    b.max_rss_kib / 1024.0);
    }
    std::printf("median: updater %.1f ms, tools %.1f ms, ratio of medians %.2f, median ratio %.2f (aim <= 1.2)\n",
                median(ours), median(theirs), median(ours) / median(theirs), median(ratios));
    std::printf("peak resident memory of verify + install: %.1f MiB (the archive is held whole in memory)\n",
                peak / 1024.0);
    fs::remove_all(dir);
    return 0;
}
