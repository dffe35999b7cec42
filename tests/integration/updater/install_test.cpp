// Download, verification and installation of a release against a local
// HTTPS update server, with real minisign signatures and real archives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "framework/updater/privileged.hpp"
#include "framework/updater/signature.hpp"
#include "framework/updater/tree.hpp"
#include "http_server.hpp"
#include "platform/administrator.hpp"
#include "update_fixture.hpp"

using namespace framework;
using namespace framework::updater;
using namespace updater_test;

namespace {

class Install : public ::testing::Test {
protected:
    e2e::TempDir dir{"kestrova-update-install-"};
    UpdateServer server{dir.path() / "server"};
    fs::path place = dir.path() / "opt";     // the install's parent
    fs::path install = place / "kestrova";   // the running install
    fs::path release = dir.path() / "release" / "kestrova-0.1.4";
    fs::path archive = dir.path() / "kestrova-0.1.4.tar.gz";

    void SetUp() override {
        make_release_folder(install, "0.1.3");
        make_release_folder(release, "0.1.4");
        make_tar_gz(release, archive);
        server.serve_file("/kestrova-0.1.4.tar.gz", archive);
    }

    Updater updater(const std::optional<InstallSteps>& steps = std::nullopt, std::string pubkey = fixture_pubkey_base64()) {
        nlohmann::ordered_json section;
        section["endpoints"] = {server.url("/desktop/latest.json")};
        section["pubkey"] = std::move(pubkey);
        auto component = test_component(server, install / "kestrova");
        component.install_steps = steps;
        auto u = make_updater(component, section, Version::parse("0.1.3").value());
        EXPECT_TRUE(u) << u.error().message;
        return std::move(u).value();
    }

    Offer offer(const std::string& signature, const std::string& path = "/kestrova-0.1.4.tar.gz",
                const std::string& version = "0.1.4") {
        return Offer{version, std::nullopt, std::nullopt, Url::parse(server.url(path)).value(), signature};
    }

    Result<void> run(const Updater& u, const Offer& o) { return download_and_install(u, o, nullptr, nullptr); }

    std::string installed_version() { return e2e::read_file(install / "VERSION"); }

    // The old install is in place and nothing was left beside it.
    void expect_old_install_untouched() {
        EXPECT_EQ(installed_version(), "0.1.3\n");
        EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"});
    }
};

// A tmpfs of `size` mounted at `at` (root only) for the test's length.
struct TmpfsAt {
    fs::path at;
    bool mounted;
    TmpfsAt(const fs::path& where, const std::string& size)
        : at(where),
          mounted(e2e::run_command({"/bin/mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", where.string()}, {})
                      .status == 0) {}
    ~TmpfsAt() {
        if (mounted) (void)e2e::run_command({"/bin/umount", "-l", at.string()}, {});
    }
};

std::string flip_byte(std::string bytes, std::size_t at) {
    bytes.at(at) ^= 0x01;
    return bytes;
}

void write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the step is gone
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Starts `argv` with `in` and `err` as its standard input and error (none:
// -1) in the process group `group` (0: one of its own; -1: this one's).
pid_t spawn_in_group(const std::vector<std::string>& argv, pid_t group, int in, int err) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, (group >= 0 ? POSIX_SPAWN_SETPGROUP : 0) | POSIX_SPAWN_SETSIGDEF);
    if (group >= 0) posix_spawnattr_setpgroup(&attr, group);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

std::string read_to_end(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    return out;
}

// ---- file systems mounted in and beside the install --------------------------------

// Runs `body` (as root) on a thread of its own in a mount namespace of its
// own, where "/" passes nothing on: what it mounts is seen by it and by the
// processes it starts, by no one else, and is gone when the thread ends,
// whatever the body's assertions did.
void with_private_mounts(const std::function<void()>& body) {
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ADD_FAILURE() << "cannot have mounts of its own: " << std::strerror(errno);
            return;
        }
        body();
    }).join();
}

// How a file system comes to be mounted at a place in a tree.
enum class MountKind {
    tmpfs,        // another file system on a folder
    bind_folder,  // a folder of the same file system (the same st_dev)
    bind_file,    // a file bind-mounted on a file
};

// Mounts something holding files at `at` (made here) by `kind`; the source
// of a bind mount is made in `sources`.
void mount_with_files(MountKind kind, const fs::path& at, const fs::path& sources) {
    if (kind == MountKind::bind_file) {
        fs::create_directories(at.parent_path());
        e2e::write_file(at, "the place's own file\n");
        fs::create_directories(sources);
        const fs::path from = sources / "notes";
        e2e::write_file(from, "shared notes\n");
        ASSERT_EQ(::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        return;
    }
    fs::create_directories(at);
    if (kind == MountKind::tmpfs) {
        ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    } else {
        const fs::path from = sources / "data";
        fs::create_directories(from);
        ASSERT_EQ(::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    }
    fs::create_directories(at / "deep" / "er");
    e2e::write_file(at / "a", "shared a\n");
    e2e::write_file(at / "deep" / "er" / "b", "shared b\n");
    fs::create_symlink("a", at / "link");
}

// Every entry at and below `place` with what it holds (a folder "/", a
// link where it points), links not followed.
std::map<std::string, std::string> contents_of(const fs::path& place) {
    std::map<std::string, std::string> found;
    auto add = [&](const fs::path& path, const std::string& shown) {
        auto status = fs::symlink_status(path);
        found[shown] = fs::is_symlink(status)     ? "-> " + fs::read_symlink(path).string()
                       : fs::is_directory(status) ? "/"
                                                  : e2e::read_file(path);
    };
    if (!fs::exists(fs::symlink_status(place))) return found;
    add(place, ".");
    if (fs::is_directory(fs::symlink_status(place)))
        for (const auto& entry : fs::recursive_directory_iterator(place))
            add(entry.path(), fs::relative(entry.path(), place).string());
    return found;
}

// Mounts at `at` an overlay whose two layers are tmpfs mounts of their own
// in `layers` (all made here), as a live session's home lies on a
// read-only image under a tmpfs: its folders show the overlay's device,
// and its files their layer's. Open to all, as /opt is. `xino` is off
// whatever the kernel's default: with it on, files show the overlay's
// device too, and there would be nothing for the walks to tell apart.
void mount_overlay(const fs::path& at, const fs::path& layers) {
    const fs::path lower = layers / "lower", upper = layers / "upper";
    for (const auto& layer : {lower, upper}) {
        fs::create_directories(layer);
        ASSERT_EQ(::mount("tmpfs", layer.c_str(), "tmpfs", 0, "size=1g,mode=0755"), 0) << std::strerror(errno);
    }
    fs::create_directories(lower / "image" / "lib");
    e2e::write_file(lower / "image" / "lib" / "shared", "from the image\n");
    fs::create_directories(upper / "changes");
    fs::create_directories(upper / "work");
    fs::permissions(upper / "changes", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(at);
    const std::string options = "lowerdir=" + (lower / "image").string() + ",upperdir=" + (upper / "changes").string() +
                                ",workdir=" + (upper / "work").string() + ",xino=off";
    ASSERT_EQ(::mount("overlay", at.c_str(), "overlay", 0, options.c_str()), 0) << std::strerror(errno);
}

// The device that `path` itself shows.
dev_t device_of(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

}  // namespace

TEST_F(Install, LegacyAndPrehashedSignaturesInstallTheRelease) {
    for (bool legacy : {true, false}) {
        auto signature = sign(archive, "timestamp:1\tfile:kestrova-0.1.4.tar.gz\tversion:0.1.4", legacy);
        auto decoded = base64_decode(signature).value();
        EXPECT_NE(decoded.find(legacy ? "\nRW" : "\nRU"), std::string::npos) << "the algorithm marker";  // "Ed" / "ED"
        auto before = fs::last_write_time(install);

        std::size_t received = 0;
        bool finished = false;
        auto done = download_and_install(updater(), offer(signature),
                                         [&](std::size_t piece, std::optional<std::uint64_t>) { received += piece; },
                                         [&] { finished = true; });
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(installed_version(), "0.1.4\n");
        EXPECT_EQ(received, fs::file_size(archive));
        EXPECT_TRUE(finished);
        EXPECT_EQ(e2e::read_file(install / "icon.png"), "icon of 0.1.4");
        EXPECT_TRUE((fs::status(install / "kestrova").permissions() & fs::perms::owner_exec) != fs::perms::none);
        EXPECT_GE(fs::last_write_time(install), before);
        EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"}) << "temporary folders removed";

        // Back to the old version for the second round.
        fs::remove_all(install);
        make_release_folder(install, "0.1.3");
    }
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["headers"]["accept"], "application/octet-stream");
    EXPECT_EQ(requests.back()["headers"]["user-agent"].get<std::string>().rfind("kestrova-updater/", 0), 0u);
}

TEST_F(Install, CrLfMinisignFilesInstallLikeLfOnes) {
    auto crlf = [](const std::string& text) {
        std::string out;
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    const std::string signature_file = base64_decode(sign(archive, "timestamp:1\tversion:0.1.4")).value();
    const std::string key_file = base64_decode(fixture_pubkey_base64()).value();
    ASSERT_NE(signature_file.find('\n'), std::string::npos);
    ASSERT_NE(key_file.find('\n'), std::string::npos);
    ASSERT_EQ(signature_file.find('\r'), std::string::npos);

    auto trusted = verify_release(base64(crlf(key_file)), base64(crlf(signature_file)), read_bytes(archive));
    ASSERT_TRUE(trusted) << trusted.error().message;
    EXPECT_EQ(*trusted, "timestamp:1\tversion:0.1.4");

    auto done = run(updater(std::nullopt, base64(crlf(key_file))), offer(base64(crlf(signature_file))));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(installed_version(), "0.1.4\n");
}

TEST_F(Install, TheInstalledFolderTakesTheTimeOfTheInstall) {
    // The unpacked folder is dated back before it is moved in, so that only
    // the refresh after the move can make the install's time recent.
    bool dated_back = false;
    auto steps = InstallSteps::system();
    auto real = steps.rename;
    steps.rename = [&, real](int at, const std::string& from, const std::string& to, unsigned flags) {
        if (to == "kestrova" && from.rfind(".kestrova.new-", 0) == 0) {
            const struct timespec year_2000[2] = {{946684800, 0}, {946684800, 0}};
            dated_back = ::utimensat(at, from.c_str(), year_2000, AT_SYMLINK_NOFOLLOW) == 0;
        }
        return real(at, from, to, flags);
    };
    const auto started = fs::file_time_type::clock::now();
    auto done = run(updater(steps), offer(sign(archive, "version:0.1.4")));
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_TRUE(dated_back) << "the unpacked folder was never moved in";
    EXPECT_EQ(installed_version(), "0.1.4\n");
    // File times come from a coarser clock than now(): allow for it.
    EXPECT_GT(fs::last_write_time(install), started - std::chrono::minutes(5));
}

TEST_F(Install, TopLevelEntriesAreNotWrittenOntoTheNewFolder) {
    auto crafted = dir.path() / "top-level.tar.gz";
    make_crafted_archive(crafted, {{{"name", "README"}, {"content", "a file beside the release folder\n"}},
                                   {{"name", "kestrova-0.1.4/"}, {"type", "dir"}},
                                   {{"name", "kestrova-0.1.4/kestrova"}, {"content", "#!/bin/sh\n"}, {"mode", "755"}},
                                   {{"name", "kestrova-0.1.4/kestrova.desktop"}, {"content", "X-Kestrova-Release=true\n"}},
                                   {{"name", "kestrova-0.1.4/VERSION"}, {"content", "0.1.4\n"}},
                                   {{"name", "NOTES"}, {"content", "another one, after the folder\n"}}});
    server.serve_file("/top-level.tar.gz", crafted);
    auto done = run(updater(), offer(sign(crafted, "version:0.1.4"), "/top-level.tar.gz"));
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_TRUE(fs::is_directory(install));
    EXPECT_EQ(installed_version(), "0.1.4\n");
    EXPECT_EQ(names_in(install), (std::vector<std::string>{"VERSION", "kestrova", "kestrova.desktop"}));
    EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"});
}

TEST_F(Install, BadSignaturesFailBeforeAnythingIsUnpacked) {
    const std::string good = sign(archive, "version:0.1.4");
    const std::string good_text = base64_decode(good).value();
    const std::string bytes = read_bytes(archive);
    auto other = make_key_pair(dir.path() / "other-key");

    // A flipped byte in the archive, served as its own file.
    auto tampered = dir.path() / "tampered.tar.gz";
    e2e::write_file(tampered, flip_byte(bytes, bytes.size() / 2));
    server.serve_file("/tampered.tar.gz", tampered);

    // The signature line, the trusted comment, the global signature.
    auto lines_at = [&](int line) {
        std::size_t at = 0;
        for (int i = 0; i < line; ++i) at = good_text.find('\n', at) + 1;
        return at;
    };
    std::string sig_flipped = good_text;
    sig_flipped[lines_at(1) + 20] = sig_flipped[lines_at(1) + 20] == 'A' ? 'B' : 'A';
    std::string comment_flipped = good_text;
    comment_flipped.replace(good_text.find("version:0.1.4"), 13, "version:0.1.5");
    std::string global_flipped = good_text;
    global_flipped[lines_at(3) + 5] = global_flipped[lines_at(3) + 5] == 'A' ? 'B' : 'A';
    std::string unknown_algorithm = good_text;
    {
        auto line = base64_decode(good_text.substr(lines_at(1), lines_at(2) - lines_at(1) - 1)).value();
        line[1] = 'X';
        unknown_algorithm.replace(lines_at(1), lines_at(2) - lines_at(1) - 1, base64(line));
    }

    struct Case {
        std::string name;
        std::string signature;
        std::string path;
        std::string pubkey;
        std::string error;
    };
    const Case cases[] = {
        {"other key", sign(archive, "version:0.1.4", false, other.secret_key), "/kestrova-0.1.4.tar.gz",
         fixture_pubkey_base64(), "The signature was created with a different key than the one provided"},
        {"key given is another", good, "/kestrova-0.1.4.tar.gz", other.pubkey_base64,
         "The signature was created with a different key than the one provided"},
        {"archive byte", good, "/tampered.tar.gz", fixture_pubkey_base64(), "The signature verification failed"},
        {"signature byte", base64(sig_flipped), "/kestrova-0.1.4.tar.gz", fixture_pubkey_base64(),
         "The signature verification failed"},
        {"trusted comment", base64(comment_flipped), "/kestrova-0.1.4.tar.gz", fixture_pubkey_base64(),
         "The signature verification failed"},
        {"global signature", base64(global_flipped), "/kestrova-0.1.4.tar.gz", fixture_pubkey_base64(),
         "The signature verification failed"},
        {"algorithm", base64(unknown_algorithm), "/kestrova-0.1.4.tar.gz", fixture_pubkey_base64(),
         "This signature algorithm is not supported by this implementation"},
        {"not minisign", base64("hello\n"), "/kestrova-0.1.4.tar.gz", fixture_pubkey_base64(),
         "Invalid encoding in minisign data"},
        {"not Base64", "!!!!", "/kestrova-0.1.4.tar.gz", fixture_pubkey_base64(), "invalid Base64"},
        {"not text", base64("\xff\xfe\n"), "/kestrova-0.1.4.tar.gz", fixture_pubkey_base64(),
         "the decoded public key or signature is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        auto done = run(updater(std::nullopt, c.pubkey), offer(c.signature, c.path));
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error().message.rfind(c.error, 0), 0u) << c.name << " -> " << done.error().message;
        expect_old_install_untouched();
    }
}

TEST_F(Install, TheSignedVersionMustBeTheAnnouncedOne) {
    struct Case {
        std::string trusted_comment;
        std::string announced;
        bool ok;
    };
    const Case cases[] = {
        {"timestamp:1\tversion:0.1.5", "0.1.4", false},
        {"version:0.1.4+build.2", "0.1.4", false},
        {"timestamp:1\tversion:v0.1.4", "0.1.4", true},
        {"timestamp:1\tfile:kestrova-0.1.4.tar.gz", "0.1.4", true},
    };
    for (const auto& c : cases) {
        auto done = run(updater(), offer(sign(archive, c.trusted_comment), "/kestrova-0.1.4.tar.gz", c.announced));
        if (c.ok) {
            ASSERT_TRUE(done) << c.trusted_comment << ": " << done.error().message;
            EXPECT_EQ(installed_version(), "0.1.4\n");
            fs::remove_all(install);
            make_release_folder(install, "0.1.3");
        } else {
            ASSERT_FALSE(done) << c.trusted_comment;
            EXPECT_EQ(done.error().message.rfind("The update was signed for version ", 0), 0u) << done.error().message;
            expect_old_install_untouched();
        }
    }
}

TEST_F(Install, DownloadStatusIsReportedWithItsReasonPhrase) {
    auto done = run(updater(), offer(sign(archive, "version:0.1.4"), "/missing.tar.gz"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Download request failed with status: 404 Not Found");
    server.serve_text("/broken.tar.gz", 500, "oops", "text/plain");
    done = run(updater(), offer(sign(archive, "version:0.1.4"), "/broken.tar.gz"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Download request failed with status: 500 Internal Server Error");
    expect_old_install_untouched();
}

TEST_F(Install, AnArchiveAnnouncedBeyondTheLimitFailsBeforeAnythingIsKept) {
    server.route("/kestrova-0.1.4.tar.gz",
                 {{"status", 200}, {"body_file", archive.string()}, {"content_length", 1125899906842624LL}, {"stall_after", 100}});
    auto done = run(updater(), offer(sign(archive, "version:0.1.4")));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message.find("the server announced 1125899906842624 bytes, more than the 2147483648 bytes allowed"),
              std::string::npos)
        << done.error().message;
    expect_old_install_untouched();
}

TEST_F(Install, AStalledDownloadIsGivenUp) {
    server.route("/kestrova-0.1.4.tar.gz", {{"status", 200}, {"body_file", archive.string()}, {"stall_after", 100}});
    auto done = run(updater(), offer(sign(archive, "version:0.1.4")));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message.find("error sending request"), std::string::npos) << done.error().message;
    expect_old_install_untouched();
}

TEST_F(Install, ArchivesThatLeadOutOfTheNewFolderAreRefused) {
    const nlohmann::json base = {{{"name", "kestrova-0.1.4/"}, {"type", "dir"}},
                                 {{"name", "kestrova-0.1.4/VERSION"}, {"content", "0.1.4\n"}}};
    struct Case {
        std::string name;
        nlohmann::json extra;
    };
    const Case cases[] = {
        {"absolute path", {{"name", (dir.path() / "planted").string()}, {"content", "x"}}},
        {"dot-dot", {{"name", "kestrova-0.1.4/../../planted"}, {"content", "x"}}},
        {"link out", {{"name", "kestrova-0.1.4/out"}, {"type", "symlink"}, {"target", "../../.."}}},
        {"absolute link", {{"name", "kestrova-0.1.4/out"}, {"type", "symlink"}, {"target", dir.path().string()}}},
        {"hard link out", {{"name", "kestrova-0.1.4/passwd"}, {"type", "hardlink"}, {"target", "../../etc/passwd"}}},
        {"absolute hard link", {{"name", "kestrova-0.1.4/passwd"}, {"type", "hardlink"}, {"target", "/etc/passwd"}}},
    };
    for (const auto& c : cases) {
        auto entries = base;
        entries.push_back(c.extra);
        // A file written through the link, had it been made.
        entries.push_back({{"name", "kestrova-0.1.4/out/planted"}, {"content", "x"}});
        auto bad = dir.path() / "bad.tar.gz";
        make_crafted_archive(bad, entries);
        server.serve_file("/bad.tar.gz", bad);
        auto done = run(updater(), offer(sign(bad, "version:0.1.4"), "/bad.tar.gz"));
        ASSERT_FALSE(done) << c.name;
        EXPECT_NE(done.error().message.find("outside the new app's folder"), std::string::npos)
            << c.name << " -> " << done.error().message;
        expect_old_install_untouched();
        EXPECT_FALSE(fs::exists(dir.path() / "planted")) << c.name;
        EXPECT_FALSE(fs::exists(dir.path() / "planted" / "planted")) << c.name;
    }
}

TEST_F(Install, LinksThatLeadOutOnlyTogetherAreRefused) {
    auto bad = dir.path() / "chain.tar.gz";
    make_crafted_archive(bad, {{{"name", "kestrova-0.1.4/"}, {"type", "dir"}},
                               {{"name", "kestrova-0.1.4/d"}, {"type", "symlink"}, {"target", "."}},
                               {{"name", "kestrova-0.1.4/e"}, {"type", "symlink"}, {"target", "d/.."}}});
    server.serve_file("/chain.tar.gz", bad);
    auto done = run(updater(), offer(sign(bad, "version:0.1.4"), "/chain.tar.gz"));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message.find("outside the new app's folder"), std::string::npos) << done.error().message;
    expect_old_install_untouched();
}

// A hard link to a symbolic link is the same link at another place, where
// its target may lead elsewhere.
TEST_F(Install, AHardLinkToALinkIsCheckedAsALinkFromItsNewPlace) {
    const nlohmann::json release = {
        {{"name", "kestrova-0.1.4/kestrova"}, {"content", "#!/bin/sh\necho 0.1.4\n"}, {"mode", "755"}},
        {{"name", "kestrova-0.1.4/kestrova.desktop"}, {"content", "X-Kestrova-Release=true\n"}},
        {{"name", "kestrova-0.1.4/VERSION"}, {"content", "0.1.4\n"}}};
    struct Case {
        std::string name;
        nlohmann::json links;
        bool refused;
    };
    const Case cases[] = {
        {"out from the top, inside from where the link stands",
         {{{"name", "kestrova-0.1.4/a/b/c/l"}, {"type", "symlink"}, {"target", "../../../etc"}},
          {{"name", "kestrova-0.1.4/l2"}, {"type", "hardlink"}, {"target", "kestrova-0.1.4/a/b/c/l"}}},
         true},
        {"out through a name that is not there",
         {{{"name", "kestrova-0.1.4/a/l"}, {"type", "symlink"}, {"target", "nothing/../../etc"}},
          {{"name", "kestrova-0.1.4/l2"}, {"type", "hardlink"}, {"target", "kestrova-0.1.4/a/l"}}},
         true},
        {"out only together with another link",
         {{{"name", "kestrova-0.1.4/d"}, {"type", "symlink"}, {"target", "."}},
          {{"name", "kestrova-0.1.4/sub/e"}, {"type", "symlink"}, {"target", "d/.."}},
          {{"name", "kestrova-0.1.4/e2"}, {"type", "hardlink"}, {"target", "kestrova-0.1.4/sub/e"}}},
         true},
        {"inside from its new place too",
         {{{"name", "kestrova-0.1.4/a/l"}, {"type", "symlink"}, {"target", "../VERSION"}},
          {{"name", "kestrova-0.1.4/b/l2"}, {"type", "hardlink"}, {"target", "kestrova-0.1.4/a/l"}}},
         false},
    };
    for (const auto& c : cases) {
        auto entries = release;
        for (const auto& e : c.links) entries.push_back(e);
        auto crafted = dir.path() / "hard-link.tar.gz";
        make_crafted_archive(crafted, entries);
        server.serve_file("/hard-link.tar.gz", crafted);
        auto done = run(updater(), offer(sign(crafted, "version:0.1.4"), "/hard-link.tar.gz"));
        if (c.refused) {
            ASSERT_FALSE(done) << c.name;
            EXPECT_NE(done.error().message.find("outside the new app's folder"), std::string::npos)
                << c.name << " -> " << done.error().message;
            expect_old_install_untouched();
            continue;
        }
        ASSERT_TRUE(done) << c.name << ": " << done.error().message;
        EXPECT_EQ(fs::read_symlink(install / "b" / "l2"), "../VERSION") << c.name;
        EXPECT_EQ(e2e::read_file(install / "b" / "l2"), "0.1.4\n") << c.name;
        fs::remove_all(install);
        make_release_folder(install, "0.1.3");
    }
}

TEST_F(Install, ANotGzipArchiveFailsAndLeavesNothing) {
    auto bad = dir.path() / "plain.tar.gz";
    e2e::write_file(bad, "this is not an archive");
    server.serve_file("/plain.tar.gz", bad);
    auto done = run(updater(), offer(sign(bad, "version:0.1.4"), "/plain.tar.gz"));
    ASSERT_FALSE(done);
    expect_old_install_untouched();
}

TEST_F(Install, AFailedFinalMovePutsTheOldInstallBack) {
    auto steps = InstallSteps::system();
    int calls = 0;
    auto real = steps.rename;
    steps.rename = [&](int at, const std::string& from, const std::string& to, unsigned flags) {
        // A file system that cannot swap in one step.
        if (flags & RENAME_EXCHANGE) return std::make_error_code(std::errc::invalid_argument);
        // The move aside works; the move of the new folder into place fails.
        if (++calls == 2) return std::make_error_code(std::errc::io_error);
        return real(at, from, to, flags);
    };
    auto done = run(updater(steps), offer(sign(archive, "version:0.1.4")));
    ASSERT_FALSE(done);
    EXPECT_EQ(calls, 3) << "aside, into place, back";
    EXPECT_NE(done.error().message.find("Input/output error"), std::string::npos) << done.error().message;
    expect_old_install_untouched();
}

TEST_F(Install, IfEvenTheMoveBackFailsTheErrorSaysWhereTheOldVersionIs) {
    auto steps = InstallSteps::system();
    int calls = 0;
    auto real = steps.rename;
    steps.rename = [&](int at, const std::string& from, const std::string& to, unsigned flags) {
        if (flags & RENAME_EXCHANGE) return std::make_error_code(std::errc::invalid_argument);
        // Aside works; into place and back both fail.
        if (++calls >= 2) return std::make_error_code(std::errc::io_error);
        return real(at, from, to, flags);
    };
    auto done = run(updater(steps), offer(sign(archive, "version:0.1.4")));
    ASSERT_FALSE(done);
    const std::string& text = done.error().message;
    auto kept = text.rfind(" is kept at ");
    ASSERT_NE(kept, std::string::npos) << text;
    fs::path aside = text.substr(kept + std::string(" is kept at ").size());
    EXPECT_EQ(aside.parent_path().parent_path(), place) << "the old version stays beside the install";
    EXPECT_EQ(e2e::read_file(aside / "VERSION"), "0.1.3\n") << text;
}

TEST_F(Install, AFullDiskWhileUnpackingLeavesTheOldInstallAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // The install's parent is a file system of 1 MiB; the release holds 4 MiB.
    fs::remove_all(install);
    TmpfsAt small(place, "1m");
    ASSERT_TRUE(small.mounted);
    make_release_folder(install, "0.1.3");
    auto big = dir.path() / "big.tar.gz";
    make_crafted_archive(big, {{{"name", "kestrova-0.1.4/"}, {"type", "dir"}},
                               {{"name", "kestrova-0.1.4/VERSION"}, {"content", "0.1.4\n"}},
                               {{"name", "kestrova-0.1.4/kestrova.desktop"}, {"content", "X-Kestrova-Release=true\n"}},
                               {{"name", "kestrova-0.1.4/data"}, {"content", std::string(4 << 20, 'k')}}});
    server.serve_file("/big.tar.gz", big);
    auto done = run(updater(), offer(sign(big, "version:0.1.4"), "/big.tar.gz"));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message.find("space"), std::string::npos) << done.error().message;
    expect_old_install_untouched();
    EXPECT_EQ(e2e::run_command({install.string() + "/kestrova"}, {}).out, "0.1.3\n");
}

TEST_F(Install, OnlyAReleaseFolderIsEverSwapped) {
    struct Case {
        std::string name;
        std::function<void()> change;  // made to the install before the updater is made
    };
    const Case cases[] = {
        {"no desktop entry", [&] { fs::remove(install / "kestrova.desktop"); }},
        {"entry without the mark", [&] { e2e::write_file(install / "kestrova.desktop", "[Desktop Entry]\nName=Kestrova\n"); }},
        {"mark switched off", [&] { e2e::write_file(install / "kestrova.desktop", "X-Kestrova-Release=false\n"); }},
        {"entry of another program", [&] {
             fs::rename(install / "kestrova.desktop", install / "other.desktop");
         }},
    };
    nlohmann::ordered_json section;
    section["endpoints"] = {server.url("/desktop/latest.json")};
    section["pubkey"] = fixture_pubkey_base64();
    for (const auto& c : cases) {
        fs::remove_all(install);
        make_release_folder(install, "0.1.3");
        c.change();
        auto u = make_updater(test_component(server, install / "kestrova"), section, Version::parse("0.1.3").value());
        ASSERT_FALSE(u) << c.name;
        EXPECT_EQ(u.error().message, "Failed to determine updater package extract path.") << c.name;
    }
    // A folder of other programs, such as ~/.local/bin: the binary alone.
    fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    e2e::write_file(bin / "kestrova", "#!/bin/sh\n");
    e2e::write_file(bin / "other-program", "#!/bin/sh\n");
    auto u = make_updater(test_component(server, bin / "kestrova"), section, Version::parse("0.1.3").value());
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message, "Failed to determine updater package extract path.");
}

namespace {

// A signed archive that is not a release folder of the running program.
struct UnrunnableRelease {
    std::string name;
    nlohmann::json entries;
    std::string error;  // what the release lacks
};

std::vector<UnrunnableRelease> unrunnable_releases() {
    const nlohmann::json program = {{"name", "kestrova-0.1.4/kestrova"}, {"content", "#!/bin/sh\necho 0.1.4\n"},
                                    {"mode", "755"}};
    const nlohmann::json entry = {{"name", "kestrova-0.1.4/kestrova.desktop"}, {"content", "X-Kestrova-Release=true\n"}};
    const nlohmann::json version = {{"name", "kestrova-0.1.4/VERSION"}, {"content", "0.1.4\n"}};
    const std::string no_program = "no program named kestrova";
    const std::string no_entry = "no release entry kestrova.desktop with the line X-Kestrova-Release=true";
    return {
        {"only VERSION", {{{"name", "kestrova-0.1.4/"}, {"type", "dir"}}, version}, no_program},
        {"another program's release",
         {{{"name", "kestrova-0.1.4/other"}, {"content", "#!/bin/sh\n"}, {"mode", "755"}},
          {{"name", "kestrova-0.1.4/other.desktop"}, {"content", "X-Kestrova-Release=true\n"}},
          version},
         no_program},
        {"no top folder: the files beside it are dropped",
         {{{"name", "kestrova"}, {"content", "#!/bin/sh\necho 0.1.4\n"}, {"mode", "755"}},
          {{"name", "kestrova.desktop"}, {"content", "X-Kestrova-Release=true\n"}},
          {{"name", "VERSION"}, {"content", "0.1.4\n"}}},
         no_program},
        {"the program not executable",
         {{{"name", "kestrova-0.1.4/kestrova"}, {"content", "#!/bin/sh\necho 0.1.4\n"}, {"mode", "644"}}, entry, version},
         "kestrova is not a program that can run (not executable)"},
        {"the program a folder",
         {{{"name", "kestrova-0.1.4/kestrova/"}, {"type", "dir"}},
          {{"name", "kestrova-0.1.4/kestrova/kestrova"}, {"content", "#!/bin/sh\n"}, {"mode", "755"}},
          entry, version},
         "kestrova is not a program that can run (not a regular file)"},
        {"the program a link",
         {{{"name", "kestrova-0.1.4/kestrova-bin"}, {"content", "#!/bin/sh\necho 0.1.4\n"}, {"mode", "755"}},
          {{"name", "kestrova-0.1.4/kestrova"}, {"type", "symlink"}, {"target", "kestrova-bin"}},
          entry, version},
         "kestrova is not a program that can run (not a regular file)"},
        // Each half alone would be found wanting; merged, the two would run.
        {"two top folders",
         {{{"name", "a/kestrova"}, {"content", "#!/bin/sh\necho 0.1.4\n"}, {"mode", "755"}},
          {{"name", "b/kestrova.desktop"}, {"content", "X-Kestrova-Release=true\n"}},
          {{"name", "a/VERSION"}, {"content", "0.1.4\n"}}},
         "its files lie under more than one top folder (a, b)"},
        // "b/kestrova.desktop" would land where "a/kestrova.desktop" is.
        {"a hard link into another top folder",
         {program, entry,
          {{"name", "kestrova-0.1.4/VERSION"}, {"type", "hardlink"}, {"target", "other/kestrova.desktop"}}},
         "its files lie under more than one top folder (kestrova-0.1.4, other)"},
        {"no release entry", {program, version}, no_entry},
        {"a release entry without the marker",
         {program, {{"name", "kestrova-0.1.4/kestrova.desktop"}, {"content", "[Desktop Entry]\nName=Kestrova\n"}},
          version},
         no_entry},
    };
}

}  // namespace

TEST_F(Install, AReleaseThatCannotRunIsRefusedBeforeTheSwap) {
    for (const auto& c : unrunnable_releases()) {
        auto bad = dir.path() / "unrunnable.tar.gz";
        make_crafted_archive(bad, c.entries);
        server.serve_file("/unrunnable.tar.gz", bad);
        auto done = run(updater(), offer(sign(bad, "version:0.1.4"), "/unrunnable.tar.gz"));
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error().message, "The update is not a release of this app that can run: " + c.error) << c.name;
        expect_old_install_untouched();
        EXPECT_EQ(e2e::run_command({(install / "kestrova").string()}, {}).out, "0.1.3\n") << c.name;
    }
}

namespace {

// A release whose folders have no entries of their own, only files below
// them; one file (256 KiB) is beyond a file-size limit of 32 KiB.
nlohmann::json implied_folders_release() {
    return {{{"name", "kestrova-0.1.4/kestrova"}, {"content", "#!/bin/sh\necho 0.1.4\n"}, {"mode", "755"}},
            {{"name", "kestrova-0.1.4/kestrova.desktop"}, {"content", "X-Kestrova-Release=true\n"}},
            {{"name", "kestrova-0.1.4/VERSION"}, {"content", "0.1.4\n"}},
            {{"name", "kestrova-0.1.4/share/icons/32x32.png"}, {"content", "icon"}},
            {{"name", "kestrova-0.1.4/lib/data"}, {"content", std::string(256 * 1024, 'k')}}};
}

// The modes it is installed with, below the install ("": the install itself).
std::map<std::string, unsigned> implied_folders_modes() {
    return {{"", 0755},      {"kestrova", 0755},    {"kestrova.desktop", 0644}, {"VERSION", 0644},
            {"share", 0755}, {"share/icons", 0755}, {"share/icons/32x32.png", 0644},
            {"lib", 0755},   {"lib/data", 0644}};
}

// The mode of every entry below `folder`, by its path relative to it.
std::map<std::string, unsigned> modes_in(const fs::path& folder) {
    auto mode_of = [](const fs::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    std::map<std::string, unsigned> modes{{"", mode_of(folder)}};
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        modes[fs::relative(entry.path(), folder).string()] = mode_of(entry.path());
    return modes;
}

// The process's umask for a scope.
struct UmaskFor {
    mode_t before;
    explicit UmaskFor(mode_t mask) : before(::umask(mask)) {}
    ~UmaskFor() { ::umask(before); }
};

}  // namespace

// The user's own install opens up the folders an archive only implies as
// the administrator's step does: others run the app from them.
TEST_F(Install, FoldersAnArchiveOnlyImpliesAreOpenToAllUnderAClosedUmask) {
    auto crafted = dir.path() / "implied.tar.gz";
    make_crafted_archive(crafted, implied_folders_release());
    server.serve_file("/implied.tar.gz", crafted);
    const std::string signature = sign(crafted, "version:0.1.4");
    {
        UmaskFor closed(077);
        auto done = run(updater(), offer(signature, "/implied.tar.gz"));
        ASSERT_TRUE(done) << done.error().message;
    }
    EXPECT_EQ(installed_version(), "0.1.4\n");
    EXPECT_EQ(modes_in(install), implied_folders_modes());
}

// A sparse file is unpacked at its full size, the hole at its end included,
// from GNU tar's sparse entries of either format.
TEST_F(Install, ASparseFileThatEndsInAHoleIsUnpackedWhole) {
    const fs::path data = release / "lib" / "data";
    fs::create_directories(data.parent_path());
    {
        std::ofstream out(data, std::ios::binary);
        out << std::string(4096, 'a');
        out.seekp(512 * 1024);
        out << std::string(4096, 'b');
    }
    fs::resize_file(data, 1024 * 1024);
    const std::string expected = read_bytes(data);
    ASSERT_EQ(expected.size(), 1024u * 1024);
    const e2e::Environment tools = {{"PATH", "/usr/bin:/bin"}};
    for (const std::string format : {"gnu", "pax"}) {
        auto sparse = dir.path() / ("sparse-" + format + ".tar.gz");
        // Holes found by reading, whatever the file system answers to SEEK_HOLE.
        auto made = e2e::run_command({"tar", "--sparse", "--hole-detection=raw", "--format=" + format, "-czf",
                                      sparse.string(), "-C", release.parent_path().string(), release.filename().string()},
                                     tools);
        ASSERT_EQ(made.status, 0) << made.err;
        auto held = e2e::run_command({"/usr/bin/python3", "-c",
                                      "import sys, tarfile\n"
                                      "m = tarfile.open(sys.argv[1]).getmember('kestrova-0.1.4/lib/data')\n"
                                      "data_end = max(at + n for at, n in m.sparse or [] if n)\n"
                                      "sys.exit(0 if m.issparse() and data_end < m.size else 1)",
                                      sparse.string()},
                                     tools);
        ASSERT_EQ(held.status, 0) << format << ": the archive holds no sparse entry ending in a hole " << held.err;
        server.serve_file("/sparse.tar.gz", sparse);
        auto done = run(updater(), offer(sign(sparse, "version:0.1.4"), "/sparse.tar.gz"));
        ASSERT_TRUE(done) << format << ": " << done.error().message;
        EXPECT_EQ(fs::file_size(install / "lib" / "data"), expected.size()) << format;
        EXPECT_TRUE(read_bytes(install / "lib" / "data") == expected) << format;
        fs::remove_all(install);
        make_release_folder(install, "0.1.3");
    }
}

TEST_F(Install, OnlyFilesFoldersAndLinksAreUnpackedWithSafeModes) {
    const nlohmann::json base = {{{"name", "kestrova-0.1.4/"}, {"type", "dir"}, {"mode", "777"}},
                                 {{"name", "kestrova-0.1.4/kestrova"}, {"content", "#!/bin/sh\n"}, {"mode", "4777"}},
                                 {{"name", "kestrova-0.1.4/kestrova.desktop"}, {"content", "X-Kestrova-Release=true\n"}},
                                 {{"name", "kestrova-0.1.4/share"}, {"type", "dir"}, {"mode", "2777"}},
                                 {{"name", "kestrova-0.1.4/share/notes"}, {"content", "n"}, {"mode", "666"}},
                                 {{"name", "kestrova-0.1.4/share/tool"}, {"content", "t"}, {"mode", "2711"}},
                                 {{"name", "kestrova-0.1.4/link"}, {"type", "symlink"}, {"target", "share/notes"}}};
    auto good = dir.path() / "modes.tar.gz";
    make_crafted_archive(good, base);
    server.serve_file("/modes.tar.gz", good);
    auto done = run(updater(), offer(sign(good, "version:0.1.4"), "/modes.tar.gz"));
    ASSERT_TRUE(done) << done.error().message;
    auto mode = [](const fs::path& p) {
        struct stat st{};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(install), 0755u);
    EXPECT_EQ(mode(install / "kestrova"), 0755u);
    EXPECT_EQ(mode(install / "kestrova.desktop"), 0644u);
    EXPECT_EQ(mode(install / "share"), 0755u);
    EXPECT_EQ(mode(install / "share" / "notes"), 0644u);
    EXPECT_EQ(mode(install / "share" / "tool"), 0755u);
    EXPECT_EQ(fs::read_symlink(install / "link"), "share/notes");

    fs::remove_all(install);
    make_release_folder(install, "0.1.3");
    for (const nlohmann::json& extra : {nlohmann::json{{"name", "kestrova-0.1.4/pipe"}, {"type", "fifo"}},
                                        nlohmann::json{{"name", "kestrova-0.1.4/null"}, {"type", "chardev"}},
                                        nlohmann::json{{"name", "kestrova-0.1.4/empty"}, {"type", "symlink"}, {"target", ""}}}) {
        auto entries = base;
        entries.push_back(extra);
        auto bad = dir.path() / "special.tar.gz";
        make_crafted_archive(bad, entries);
        server.serve_file("/special.tar.gz", bad);
        auto refused = run(updater(), offer(sign(bad, "version:0.1.4"), "/special.tar.gz"));
        ASSERT_FALSE(refused) << extra.dump();
        EXPECT_NE(refused.error().message.find(extra["name"].get<std::string>()), std::string::npos)
            << refused.error().message;
        expect_old_install_untouched();
    }
}

TEST_F(Install, ArchiveRedirectsAreFollowedOnlyToHttps) {
    const std::string signature = sign(archive, "version:0.1.4");
    testing_support::HttpServer plain({{"/kestrova-0.1.4.tar.gz", read_bytes(archive)}});

    server.redirect("/to-http.tar.gz", plain.url("/kestrova-0.1.4.tar.gz"));
    auto refused = run(updater(), offer(signature, "/to-http.tar.gz"));
    ASSERT_FALSE(refused) << "a redirect to http was followed";
    EXPECT_NE(refused.error().message.find("Protocol \"http\" not supported"), std::string::npos)
        << refused.error().message;
    EXPECT_TRUE(plain.targets().empty()) << "the http server was asked";
    expect_old_install_untouched();

    server.redirect("/to-https.tar.gz", server.url("/kestrova-0.1.4.tar.gz"));
    auto followed = run(updater(), offer(signature, "/to-https.tar.gz"));
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(installed_version(), "0.1.4\n");
}

namespace {

// What an update by an ordinary user came to: its exit status, and what it
// said: "asked:<program> <argument>" when the administrator's step was asked
// for, " failed: <error>" when the update failed.
struct UserUpdate {
    int status = -1;
    std::string said;
};

// Runs install_update in a child process as an ordinary user: nobody, when
// the tests run as root, else this user. The administrator's step is stood
// in for: it says it was asked, and succeeds without doing anything.
UserUpdate update_as_ordinary_user(const std::string& bytes, const std::string& signature,
                                   const fs::path& executable) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::close(report[0]);
        auto say = [&](const std::string& text) { (void)!::write(report[1], text.data(), text.size()); };
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0)) {
            say("cannot become nobody");
            ::_exit(2);
        }
        auto steps = InstallSteps::system();
        steps.as_administrator = [&](const std::vector<std::string>& command, int) {
            say("asked:" + command.at(0) + " " + command.at(1));
            return platform::CommandResult{0, ""};
        };
        auto done = install_update(bytes, signature, executable, steps);
        if (!done) say(" failed: " + done.error().message);
        ::_exit(done ? 0 : 1);
    }
    ::close(report[1]);
    UserUpdate update;
    update.said = read_to_end(report[0]);
    ::close(report[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) update.status = WEXITSTATUS(status);
    return update;
}

constexpr fs::perms open_folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

// An update that an ordinary user makes (update_as_ordinary_user): the
// test's folder is open to all, and the release and its signature at hand.
class UserInstall : public Install {
protected:
    const bool root = ::geteuid() == 0;
    std::string bytes, signature;

    void SetUp() override {
        Install::SetUp();
        fs::permissions(dir.path(), open_folder);
        bytes = read_bytes(archive);
        signature = sign(archive, "version:0.1.4");
    }
};

}  // namespace

// The tests run as root, where every folder may be changed. An ordinary
// user's install in a folder the user may not change goes to the
// administrator's step: run as nobody (a child process that gives up root)
// when the tests run as root, else as the user with the parent made
// read-only. So does one that holds a folder the user cannot read, as it
// is not the user's to change either.
TEST_F(UserInstall, AnInstallTheUserMayNotChangeGoesToTheAdministratorsStep) {
    struct Case {
        std::string name;
        fs::perms parent;
        bool needs_root;  // an install of another account
        bool locked;      // with a folder inside that the user cannot read
    };
    const Case cases[] = {
        {"a parent the user may not write", open_folder, false, false},
        {"a parent the user may not write, and a folder inside the user cannot read", open_folder, false, true},
        // The new folder can be made beside it, but another account's
        // install in a sticky parent may not be moved.
        {"another account's install in a sticky parent", fs::perms::all | fs::perms::sticky_bit, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        const fs::path locked = install / "share" / "locked";
        if (c.locked) {
            fs::create_directories(locked);
            e2e::write_file(locked / "notes", "notes\n");
            fs::permissions(locked, root ? fs::perms::owner_all : fs::perms::none);
        }
        fs::permissions(place, root ? c.parent : fs::perms::owner_read | fs::perms::owner_exec);
        const auto update = update_as_ordinary_user(bytes, signature, install / "kestrova");
        fs::permissions(place, open_folder);
        if (c.locked) {
            fs::permissions(locked, fs::perms::owner_all);
            fs::remove_all(locked);
        }
        EXPECT_EQ(update.said, "asked:" + (install / "kestrova").string() + " --kestrova-install-update");
        EXPECT_EQ(update.status, 0) << update.said;
        expect_old_install_untouched();
    }
}

// A folder that the user locked in their own install stays theirs, and
// locked: the update ends before anything moves, names the folder, and
// never asks for the administrator.
TEST_F(UserInstall, AFolderLockedInTheUsersOwnInstallEndsTheUpdateWithoutAPrompt) {
    struct Case {
        std::string name;
        fs::path folder;  // in the install, holding a file
        fs::perms mode;
    };
    const Case cases[] = {
        {"no access at all", "share/locked", fs::perms::none},
        {"searched but not read", "share/icons/blind", fs::perms::owner_write | fs::perms::owner_exec},
        {"read but not searched", "closed", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path locked = install / c.folder;
        fs::create_directories(locked);
        e2e::write_file(locked / "notes", "notes\n");
        const auto before = contents_of(install);
        // The install and its parent are the user's own.
        if (root) {
            ASSERT_EQ(e2e::run_command({"chown", "-hR", "65534:65534", place.string()}, {}).status, 0);
        }
        fs::permissions(locked, c.mode);

        const auto update = update_as_ordinary_user(bytes, signature, install / "kestrova");
        fs::permissions(locked, fs::perms::owner_all);
        EXPECT_EQ(update.said, " failed: The install at " + install.string() + " holds a folder that cannot be read, " +
                                   locked.string() + ": unlock it, then try again");
        EXPECT_EQ(update.status, 1);
        EXPECT_EQ(contents_of(install), before);
        EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"}) << "nothing is left beside the install";
        fs::remove_all(locked);
    }
}

namespace {

// The folder `from` mounted at `at` (made here, as the folder `from` is)
// through FUSE by root without allow_other, for as long as this lives:
// `at` is listed in its folder as any folder, but a look at it by any other
// user is refused (EACCES). Made in a private mount namespace, so that the
// mount goes with it; the daemon dies with this process.
class RootOnlyFuseMount {
public:
    RootOnlyFuseMount(const fs::path& from, const fs::path& at) : at_(at) {
        fs::create_directories(from);
        fs::create_directories(at);
        e2e::write_file(from / "notes", "notes\n");
        e2e::ProcessOptions options;
        options.argv = {"/usr/bin/bindfs", "-f", "--no-allow-other", from.string(), at.string()};
        options.env = testing_support::inherited_environment();
        daemon_ = e2e::Process(options);
        mounted_ = e2e::wait_until([&] { return mount_id(at_) != mount_id(at_.parent_path()) || !daemon_.running(); },
                                   std::chrono::seconds(60), std::chrono::milliseconds(10)) &&
                   daemon_.running();
    }
    ~RootOnlyFuseMount() {
        ::umount2(at_.c_str(), MNT_DETACH);
        daemon_.stop();
    }
    bool mounted() const { return mounted_; }

private:
    static std::uint64_t mount_id(const fs::path& path) {
        struct statx sx{};
        if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0) return 0;
        return sx.stx_mnt_id;
    }
    fs::path at_;
    e2e::Process daemon_;
    bool mounted_ = false;
};

}  // namespace

// An entry of the user's own install that is listed in its folder but
// refuses the user a look at it (another account's FUSE mount, a security
// module's denial) ends the update with its own name, as a locked folder
// does, and never asks for the administrator: also right in the install,
// where the folder that holds it is the install itself.
TEST_F(UserInstall, AnEntryThatRefusesALookInTheUsersOwnInstallEndsTheUpdateWithItsNameWithoutAPrompt) {
    if (!root) GTEST_SKIP() << "mounting needs root";
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "this machine has no FUSE";
    for (const fs::path folder : {"data", "share/data"}) {
        SCOPED_TRACE(folder.string());
        with_private_mounts([&] {
            const fs::path refused = install / folder;
            ASSERT_EQ(e2e::run_command({"chown", "-hR", "65534:65534", place.string()}, {}).status, 0);
            RootOnlyFuseMount mount(dir.path() / "sources" / folder, refused);
            ASSERT_TRUE(mount.mounted()) << "bindfs did not mount " << refused;
            // Set up as meant: nobody sees the entry, and may not look at it.
            auto as_nobody = [](std::vector<std::string> command) {
                command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
                return e2e::run_command(command, {});
            };
            auto listed = as_nobody({"/bin/ls", "-a", refused.parent_path().string()});
            ASSERT_EQ(listed.status, 0) << listed.err;
            ASSERT_NE(("\n" + listed.out).find("\n" + refused.filename().string() + "\n"), std::string::npos);
            auto looked = as_nobody({"/usr/bin/stat", "-c", "%i", refused.string()});
            ASSERT_NE(looked.status, 0) << looked.out;
            ASSERT_NE(looked.err.find("Permission denied"), std::string::npos) << looked.err;
            const auto before = contents_of(install);

            const auto update = update_as_ordinary_user(bytes, signature, install / "kestrova");
            EXPECT_EQ(update.said, " failed: The install at " + install.string() +
                                       " holds a folder that cannot be read, " + refused.string() +
                                       ": unlock it, then try again");
            EXPECT_EQ(update.status, 1);
            EXPECT_EQ(contents_of(install), before);
            EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"}) << "nothing is left beside the install";
        });
        fs::remove_all(install / folder);
    }
}

// The version of the app at `folder` when it holds a runnable one (the
// executable, its release entry, the files of one version); "" otherwise.
std::string runnable_version(const fs::path& folder) {
    if (!is_release_folder(folder, "kestrova")) return "";
    struct stat st{};
    if (::stat((folder / "kestrova").c_str(), &st) != 0 || (st.st_mode & S_IXUSR) == 0) return "";
    const std::string version = e2e::read_file(folder / "VERSION");
    if (version != "0.1.3\n" && version != "0.1.4\n") return "";
    if (e2e::read_file(folder / "kestrova") != "#!/bin/sh\necho " + version) return "";
    return version;
}

// Installs `archive` in a child process whose rename step may end it on the
// spot (SIGKILL, as a power cut or a ^C would) before or after the swap, and
// answers how the child ended.
int install_in_child(const std::string& archive, const fs::path& executable, bool kill_before_swap,
                     bool kill_after_swap) {
    pid_t pid = ::fork();
    if (pid == 0) {
        auto steps = InstallSteps::system();
        auto real = steps.rename;
        steps.rename = [=](int at, const std::string& from, const std::string& to, unsigned flags) {
            if (kill_before_swap) ::raise(SIGKILL);
            auto done = real(at, from, to, flags);
            if (kill_after_swap) ::raise(SIGKILL);
            return done;
        };
        ::_exit(install_update(archive, "", executable, steps) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST_F(Install, TheSwapIsOneExchangeAndTwoRenamesOnlyWhereTheFileSystemHasNone) {
    const std::string bytes = read_bytes(archive);
    for (bool exchange : {true, false}) {
        std::vector<unsigned> calls;
        auto steps = InstallSteps::system();
        auto real = steps.rename;
        steps.rename = [&](int at, const std::string& from, const std::string& to, unsigned flags) {
            calls.push_back(flags);
            if (!exchange && (flags & RENAME_EXCHANGE)) return std::make_error_code(std::errc::invalid_argument);
            return real(at, from, to, flags);
        };
        auto done = install_update(bytes, "", install / "kestrova", steps);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(runnable_version(install), "0.1.4\n");
        EXPECT_EQ(calls, (exchange ? std::vector<unsigned>{RENAME_EXCHANGE} : std::vector<unsigned>{RENAME_EXCHANGE, 0, 0}));
        EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"});
        fs::remove_all(install);
        make_release_folder(install, "0.1.3");
    }
}

TEST_F(Install, AnInstallStoppedAtAnyStepLeavesARunnableAppAndTheNextCleansUp) {
    const std::string bytes = read_bytes(archive);
    struct Case {
        bool before, after;
        std::string version;  // what the install path holds after the stop
    };
    for (const Case& c : {Case{true, false, "0.1.3\n"}, Case{false, true, "0.1.4\n"}}) {
        int status = install_in_child(bytes, install / "kestrova", c.before, c.after);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(runnable_version(install), c.version);
        EXPECT_EQ(names_in(place).size(), 2u) << "a folder left beside the install";
        // The next install removes what the stopped one left.
        auto done = install_update(bytes, "", install / "kestrova");
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(runnable_version(install), "0.1.4\n");
        EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"});
        fs::remove_all(install);
        make_release_folder(install, "0.1.3");
    }
}

TEST_F(Install, AnInstallKilledAtRandomPointsAlwaysLeavesARunnableApp) {
    // As root, on a tmpfs, where writing to the disk costs nothing, so that
    // a hundred installs take a few seconds on a busy machine too; the swap
    // is the same there.
    std::optional<TmpfsAt> memory;
    if (::geteuid() == 0) {
        fs::remove_all(install);
        memory.emplace(place, "64m");
        ASSERT_TRUE(memory->mounted);
        make_release_folder(install, "0.1.3");
    }
    // Two releases, installed over each other in turn.
    fs::path back = dir.path() / "release" / "kestrova-0.1.3";
    make_release_folder(back, "0.1.3");
    make_tar_gz(back, dir.path() / "kestrova-0.1.3.tar.gz");
    const std::map<std::string, std::string> archive_for = {{"0.1.3\n", read_bytes(archive)},
                                                             {"0.1.4\n", read_bytes(dir.path() / "kestrova-0.1.3.tar.gz")}};
    // How long one whole install takes here, to kill within it.
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(install_in_child(archive_for.at("0.1.3\n"), install / "kestrova", false, false), 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::mt19937 random(std::random_device{}());
    std::map<std::string, int> seen;
    for (int round = 0; round < 100; ++round) {
        const std::string before = runnable_version(install);
        ASSERT_NE(before, "") << "round " << round << ": no runnable app";
        const std::string& next = archive_for.at(before);
        int status = 0;
        if (round % 2 == 0) {
            // At one of the points between the steps.
            bool before_swap = random() % 2 == 0;
            status = install_in_child(next, install / "kestrova", before_swap, !before_swap);
        } else {
            // Anywhere: the kill lands after a random part of a whole install.
            pid_t pid = ::fork();
            if (pid == 0) ::_exit(install_update(next, "", install / "kestrova") ? 0 : 1);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (whole.count() * 3 / 2 + 1)));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        const std::string after = runnable_version(install);
        ASSERT_NE(after, "") << "round " << round << ": no runnable app at " << install;
        ++seen[after == before ? "old" : "new"];
    }
    EXPECT_GT(seen["old"], 0);
    EXPECT_GT(seen["new"], 0);
    auto done = install_update(archive_for.at(runnable_version(install)), "", install / "kestrova");
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"}) << "what the killed installs left is removed";
}

TEST_F(Install, FoldersAKilledInstallLeftAreRemovedWithoutFollowingLinks) {
    fs::path other = dir.path() / "other";
    make_release_folder(other, "other");
    make_release_folder(place / ".kestrova.new-killed" / "deep", "0.1.4");
    make_release_folder(place / ".kestrova.old-killed" / "kestrova", "0.1.2");
    fs::create_directory_symlink(other, place / ".kestrova.old-link");
    fs::create_directory_symlink(other, place / ".kestrova.new-link");
    e2e::write_file(place / ".kestrova.new-file", "a file");
    fs::create_directories(place / ".other.new-x");
    // A folder that a running install holds.
    fs::create_directories(place / ".kestrova.new-held");
    int held = ::open((place / ".kestrova.new-held").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    auto done = install_update(read_bytes(archive), "", install / "kestrova");
    ::close(held);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(runnable_version(install), "0.1.4\n");
    EXPECT_EQ(names_in(place), (std::vector<std::string>{".kestrova.new-file", ".kestrova.new-held", ".kestrova.new-link",
                                                         ".kestrova.old-link", ".other.new-x", "kestrova"}));
    EXPECT_EQ(names_in(other), (std::vector<std::string>{"VERSION", "icon.png", "kestrova", "kestrova.desktop", "share"}))
        << "nothing removed through a link";
}

TEST(TreeWalks, NeverCrossIntoAMountBelowTheirFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    struct Case {
        std::string name;
        MountKind kind;
        fs::path mount_point;  // in the removed folder "gone"; "" for "gone" itself
    };
    const Case cases[] = {
        {"a tmpfs on a folder", MountKind::tmpfs, "sub/data"},
        {"a folder of the same file system", MountKind::bind_folder, "sub/data"},
        {"a file", MountKind::bind_file, "sub/notes"},
        {"the removed folder itself", MountKind::tmpfs, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir dir("kestrova-tree-walk-");
        const fs::path gone = dir.path() / "gone", at = gone / c.mount_point;
        with_private_mounts([&] {
            mount_with_files(c.kind, at, dir.path() / "sources");
            fs::create_directories(gone / "sub");
            e2e::write_file(gone / "own", "own\n");
            e2e::write_file(gone / "sub" / "own", "own\n");
            const auto mounted = contents_of(at), sources = contents_of(dir.path() / "sources");
            Fd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(parent);

            if (!c.mount_point.empty()) {
                // What the administrator's step and the sync walk over.
                Fd folder = open_folder_at(parent.get(), "gone");
                std::vector<std::string> visited;
                auto walked = for_each_below(folder.get(), [&](int, const std::string& name, const struct stat&) {
                    visited.push_back(name);
                    return success();
                });
                ASSERT_FALSE(walked) << "a mount point below the folder is an error";
                EXPECT_NE(walked.error().message.find(c.mount_point.string() + " is a mount point"), std::string::npos)
                    << walked.error().message;
                for (const auto& name : visited)
                    EXPECT_TRUE(name == "own" || name == "sub") << name << " visited: the walk went into the mount";
                EXPECT_FALSE(sync_tree(folder.get()));
            }

            auto removed = remove_tree_at(parent.get(), "gone");
            ASSERT_FALSE(removed) << "a mount point left is an error";
            const std::string shown = c.mount_point.empty() ? "gone" : ("gone" / c.mount_point).string();
            EXPECT_NE(removed.error().message.find(shown + " is a mount point"), std::string::npos)
                << removed.error().message;
            EXPECT_EQ(contents_of(at), mounted) << "what is mounted is all there";
            EXPECT_EQ(contents_of(dir.path() / "sources"), sources);
            if (!c.mount_point.empty()) {
                // All else is removed: only the way to the mount point stays.
                EXPECT_FALSE(fs::exists(gone / "own"));
                EXPECT_FALSE(fs::exists(gone / "sub" / "own"));
                EXPECT_EQ(names_in(gone), std::vector<std::string>{"sub"});
                EXPECT_EQ(names_in(gone / "sub"), std::vector<std::string>{c.mount_point.filename().string()});
            }
        });
    }
}

TEST_F(Install, AnInstallHoldingAMountPointIsRefusedBeforeAnythingMoves) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    struct Case {
        std::string name;
        MountKind kind;
        fs::path mount_point;  // in the install; "" for the install itself
    };
    const Case cases[] = {
        {"a tmpfs on a folder", MountKind::tmpfs, "share/data"},
        {"a folder of the same file system", MountKind::bind_folder, "share/icons/data"},
        {"a file", MountKind::bind_file, "share/notes"},
        {"the install itself, bound onto itself", MountKind::bind_folder, ""},
    };
    const std::string signature = sign(archive, "version:0.1.4");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        fs::remove_all(dir.path() / "sources");
        make_release_folder(install, "0.1.3");
        // What a killed install left beside it stays too: nothing moves.
        make_release_folder(place / ".kestrova.old-killed" / "kestrova", "0.1.2");
        with_private_mounts([&] {
            const fs::path at = install / c.mount_point;
            if (c.mount_point.empty()) {
                ASSERT_EQ(::mount(install.c_str(), install.c_str(), nullptr, MS_BIND, nullptr), 0)
                    << std::strerror(errno);
            } else {
                mount_with_files(c.kind, at, dir.path() / "sources");
            }
            const auto before = contents_of(install);

            auto done = run(updater(), offer(signature));
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message,
                      c.mount_point.empty()
                          ? "The install at " + install.string() + " is a mount point: an update cannot replace it"
                          : "The install at " + install.string() + " holds a mount point, " + at.string() +
                                ": unmount it, then try again");
            EXPECT_EQ(contents_of(install), before) << "the install and all that is mounted in it are untouched";
            EXPECT_EQ(names_in(place), (std::vector<std::string>{".kestrova.old-killed", "kestrova"}));
        });
        fs::remove_all(place / ".kestrova.old-killed");
    }
}

TEST_F(Install, ALeftoverHoldingAMountPointIsNotEmptiedByTheNextInstall) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    with_private_mounts([&] {
        // A killed install's new folder with a file system mounted in it, and
        // one mounted on such a folder itself.
        const fs::path in_leftover = place / ".kestrova.new-killed" / "share" / "data";
        const fs::path leftover_itself = place / ".kestrova.old-killed";
        make_release_folder(place / ".kestrova.new-killed", "0.1.4");
        mount_with_files(MountKind::tmpfs, in_leftover, dir.path() / "sources");
        mount_with_files(MountKind::tmpfs, leftover_itself, dir.path() / "sources");
        const auto mounted_in = contents_of(in_leftover), mounted_on = contents_of(leftover_itself);

        auto done = run(updater(), offer(sign(archive, "version:0.1.4")));
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(runnable_version(install), "0.1.4\n");
        EXPECT_EQ(contents_of(in_leftover), mounted_in);
        EXPECT_EQ(contents_of(leftover_itself), mounted_on);
        EXPECT_EQ(names_in(place),
                  (std::vector<std::string>{".kestrova.new-killed", ".kestrova.old-killed", "kestrova"}));
    });
}

// The install made on an overlay of two file systems: its files show other
// devices than its folders, and none of them is a mount point. One really
// mounted in it still is.
TEST_F(Install, AnInstallOnAnOverlayOfTwoFileSystemsUpdatesAndAMountInItIsStillRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const std::string signature = sign(archive, "version:0.1.4");
    with_private_mounts([&] {
        mount_overlay(place, dir.path() / "layers");
        make_release_folder(install, "0.1.3");
        ASSERT_EQ(device_of(install), device_of(install / "share"));
        ASSERT_NE(device_of(install), device_of(install / "kestrova")) << "the overlay shows one device";
        ASSERT_EQ(device_of(place / "lib"), device_of(install));
        ASSERT_NE(device_of(place / "lib" / "shared"), device_of(install / "kestrova")) << "one layer only";

        auto done = run(updater(), offer(signature));
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(runnable_version(install), "0.1.4\n");
        EXPECT_EQ(names_in(place), (std::vector<std::string>{"kestrova", "lib"})) << "nothing left beside";
        EXPECT_EQ(e2e::read_file(place / "lib" / "shared"), "from the image\n");

        fs::remove_all(install);
        make_release_folder(install, "0.1.3");
        const fs::path at = install / "share" / "data";
        mount_with_files(MountKind::tmpfs, at, dir.path() / "sources");
        const auto before = contents_of(install);
        done = run(updater(), offer(signature));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, "The install at " + install.string() + " holds a mount point, " +
                                            at.string() + ": unmount it, then try again");
        EXPECT_EQ(contents_of(install), before);
        EXPECT_EQ(names_in(place), (std::vector<std::string>{"kestrova", "lib"}));
    });
}

// ---- the administrator's step ----------------------------------------------------

// A folder reached from "/" only through folders that root owns and no one
// else may write (/tmp may be written by all), as the administrator's step
// requires of the install's folder.
class RootOwnedDir {
public:
    RootOwnedDir() {
        std::string pattern = "/run/kestrova-update-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        ::chmod(path_.c_str(), 0755);
    }
    ~RootOwnedDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The install holds the real app (built with the fixture's public key, at
// version 0.1.3), as a release does, in a folder that only root may change;
// moving it aside is refused, so the update goes through the
// administrator's step. The prompt is stood in for by running the step as
// root without one. Run as another user, the step cannot be tried: root of
// a user namespace does not own "/", so it would refuse every install.
#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "the administrator's step runs as root only"

class AdministratorInstall : public Install {
protected:
    RootOwnedDir root_dir;
    std::vector<std::vector<std::string>> asked;
    // What the stand-in hands the step instead of what it was given (an
    // archive changed after the user's side verified it).
    std::optional<std::string> swapped_archive;
    // Runs once the step has started and taken the first line of its input
    // (so it has read which file it runs), before it gets the rest: what
    // another process could do to the folders meanwhile.
    std::function<void()> during_step;

    void SetUp() override {
        if (::geteuid() == 0) {
            ASSERT_FALSE(root_dir.path().empty()) << "cannot make a folder in /run";
            place = root_dir.path() / "opt";
            install = place / "kestrova";
        }
        Install::SetUp();
        fs::copy_file(KESTROVA_E2E_APP, install / "kestrova", fs::copy_options::overwrite_existing);
    }

    // `run_step` runs the step (an argv list) with its input.
    InstallSteps steps(platform::CommandRunner run_step = [](const std::vector<std::string>& argv, int in) {
        return platform::run_and_wait(argv, in);
    }) {
        auto s = InstallSteps::system();
        auto real = s.rename;
        s.rename = [real](int at, const std::string& from, const std::string& to, unsigned flags) {
            if (from == "kestrova" || to == "kestrova") return std::make_error_code(std::errc::permission_denied);
            return real(at, from, to, flags);
        };
        s.as_administrator = [this, run_step](const std::vector<std::string>& command, int input) {
            return platform::run_as_administrator(command, input, [this, run_step](const std::vector<std::string>& argv, int in) {
                asked.push_back(argv);
                std::vector<std::string> step(argv.begin() + 1, argv.end());  // without pkexec
                if (during_step) return run_step_during(step, in, during_step);
                if (!swapped_archive) return run_step(step, in);
                auto given = read_helper_input(in, archive_limit);
                EXPECT_TRUE(given) << given.error().message;
                auto changed = sealed_helper_input(given->signature, *swapped_archive);
                auto ran = platform::run_and_wait(step, *changed);
                ::close(*changed);
                return ran;
            });
        };
        return s;
    }

    // Runs the step with its input given through a pipe: the first line,
    // then `during` once the step has taken it, then the rest.
    static platform::CommandResult run_step_during(const std::vector<std::string>& step, int input,
                                                   const std::function<void()>& during) {
        std::string bytes;
        char buffer[65536];
        for (ssize_t n; (n = ::read(input, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
        int to_step[2], from_step[2];
        if (::pipe2(to_step, O_CLOEXEC) != 0 || ::pipe2(from_step, O_CLOEXEC) != 0) return {};
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(to_step[0], STDIN_FILENO);
            ::dup2(from_step[1], STDERR_FILENO);
            std::vector<char*> argv;
            for (const auto& a : step) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to_step[0]);
        ::close(from_step[1]);
        // A step that stops reading fails the write, not the test.
        struct IgnorePipe {
            struct sigaction old{};
            IgnorePipe() {
                struct sigaction ignore{};
                ignore.sa_handler = SIG_IGN;
                ::sigaction(SIGPIPE, &ignore, &old);
            }
            ~IgnorePipe() { ::sigaction(SIGPIPE, &old, nullptr); }
        } ignore_pipe;
        const std::size_t line = bytes.find('\n') + 1;
        EXPECT_EQ(::write(to_step[1], bytes.data(), line), static_cast<ssize_t>(line));
        // Taken once nothing of it is left in the pipe.
        EXPECT_TRUE(e2e::wait_until([&] {
            int left = -1;
            return ::ioctl(to_step[1], FIONREAD, &left) == 0 && left == 0;
        }, std::chrono::seconds(30)));
        during();
        std::string_view rest = std::string_view(bytes).substr(line);
        while (!rest.empty()) {
            ssize_t n = ::write(to_step[1], rest.data(), rest.size());
            if (n <= 0) break;  // the step stopped reading
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(to_step[1]);
        platform::CommandResult result;
        for (ssize_t n; (n = ::read(from_step[0], buffer, sizeof buffer)) > 0;)
            result.error_output.append(buffer, static_cast<std::size_t>(n));
        ::close(from_step[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    // The step itself, handed `archive` and `signature` as the user's side would.
    platform::CommandResult step_given(const std::string& signature, const fs::path& archive_file) {
        auto input = sealed_helper_input(signature, read_bytes(archive_file));
        EXPECT_TRUE(input) << input.error().message;
        if (!input) return {};
        auto ran = steps().as_administrator({(install / "kestrova").string(), std::string(install_helper_argument)},
                                            *input);
        ::close(*input);
        return ran;
    }

    // Every entry of `top` at every depth ("" for `top` itself) by its own
    // name, links neither followed nor resolved: its type, mode and owners,
    // where a link points, and with `identity` its inode, size and time of
    // change, which any rewrite or replacement changes.
    static std::map<std::string, std::string> tree_of(const fs::path& top, bool identity = false) {
        auto describe = [identity](const fs::path& p) {
            struct stat st{};
            if (::lstat(p.c_str(), &st) != 0) return std::string("missing");
            const char type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? 'f' : '?';
            char text[64];
            std::snprintf(text, sizeof text, "%c %04o %u:%u", type, st.st_mode & 07777, st.st_uid, st.st_gid);
            std::string described = text;
            if (S_ISLNK(st.st_mode)) described += " -> " + fs::read_symlink(p).string();
            if (identity)
                described += " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                             std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
            return described;
        };
        std::map<std::string, std::string> tree{{"", describe(top)}};
        for (const auto& entry : fs::recursive_directory_iterator(top))
            tree[entry.path().lexically_relative(top).string()] = describe(entry.path());
        return tree;
    }
};

TEST_F(AdministratorInstall, TheInstalledExecutableInstallsTheReleaseOwnedByRoot) {
    SKIP_UNLESS_ROOT();
    auto done = run(updater(steps()), offer(sign(archive, "timestamp:1\tversion:0.1.4")));
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_EQ(asked.size(), 1u) << "one prompt for the whole install";
    EXPECT_EQ(asked[0], (std::vector<std::string>{"/usr/bin/pkexec", (install / "kestrova").string(),
                                                  "--kestrova-install-update"}))
        << "a fixed argument list: nothing the user's side made is named";
    EXPECT_EQ(installed_version(), "0.1.4\n");
    EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"}) << "nothing left beside the install";

    for (const auto& [path, mode] : std::vector<std::pair<fs::path, unsigned>>{
             {install, 0755}, {install / "kestrova", 0755}, {install / "VERSION", 0644},
             {install / "share", 0755}, {install / "share" / "icons" / "32x32.png", 0644}}) {
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
        if (::geteuid() == 0) {
            EXPECT_TRUE(st.st_uid == 0 && st.st_gid == 0) << path;
        }
    }
    if (::geteuid() == 0) {
        // Another account can start it.
        auto ran = e2e::run_command({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     (install / "kestrova").string()},
                                    {});
        EXPECT_EQ(ran.out, "0.1.4\n") << ran.err;
    }
}

namespace {

// What the user's process and its terminal hand the step through pkexec.
struct Caller {
    std::string name;
    std::string umask = "022";
    std::optional<int> file_size_blocks;  // `ulimit -f`, in blocks of 512 bytes
    bool hard_limit = false;              // the hard limit too, not only the soft one
    bool leads_group = true;              // the step leads its process group, as a shell starts a command
    bool interrupt = false;               // ^C: SIGINT to the step's process group once it reads its input, until it ends
};

// The session of the process `pid`, or 0.
pid_t session_of(pid_t pid) {
    auto stat = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    pid_t parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    return session;
}

// Whether the process that reads the step's input, `pid` or its one child,
// leads a session of its own.
bool reader_leads_a_session(pid_t pid) {
    std::istringstream children(e2e::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    pid_t reader = pid;
    children >> reader;
    return session_of(reader) == reader;
}

// Runs `step` as `caller` leaves it: a shell sets the umask and the limit,
// then becomes the step. The input (the sealed file the user's side made)
// goes through a pipe: the header and the signature first; once the step
// has taken them (it is then past its start), the ^C, and the archive.
// `left_session`: whether the step then read it in a session of its own.
platform::CommandResult run_step_as_called(const Caller& caller, const std::vector<std::string>& step, int input,
                                           bool& left_session) {
    platform::CommandResult result;
    auto given = read_helper_input(input, archive_limit);
    if (!given) return {-1, given.error().message};
    int in[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
    std::string script = "umask " + caller.umask;
    if (caller.file_size_blocks)
        script += std::string("; ulimit ") + (caller.hard_limit ? "-f " : "-S -f ") + std::to_string(*caller.file_size_blocks);
    std::vector<std::string> argv{"/bin/sh", "-c", script + "; exec \"$@\"", "sh"};
    argv.insert(argv.end(), step.begin(), step.end());
    // Not leading: the step joins the group of a stand-in for the user's process.
    pid_t leader = caller.leads_group ? 0 : spawn_in_group({"/bin/sleep", "300"}, 0, -1, -1);
    pid_t pid = leader >= 0 ? spawn_in_group(argv, leader, in[0], err[1]) : -1;
    ::close(err[1]);
    const pid_t group = caller.leads_group ? pid : leader;

    struct sigaction ignore{}, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);  // a step that is gone fails the write
    int status = -1;
    if (pid > 0) {
        write_whole(in[1], helper_input_header(given->signature.size(), given->archive.size()) + given->signature);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int waiting = 1; waiting > 0 && std::chrono::steady_clock::now() < deadline;) {
            if (::ioctl(in[0], FIONREAD, &waiting) != 0 || ::waitpid(pid, &status, WNOHANG) != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        left_session = reader_leads_a_session(pid);
        std::thread rest([&] {
            write_whole(in[1], given->archive);
            ::close(in[1]);
        });
        for (;;) {
            if (caller.interrupt) ::kill(-group, SIGINT);
            pid_t ended = ::waitpid(pid, &status, WNOHANG);
            if (ended != 0) break;
            if (std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        rest.join();
    } else {
        ::close(in[1]);
    }
    ::sigaction(SIGPIPE, &before, nullptr);
    ::close(in[0]);
    result.error_output = read_to_end(err[0]);
    ::close(err[0]);
    if (leader > 0) {
        ::kill(leader, SIGKILL);
        ::waitpid(leader, nullptr, 0);
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace

// The step runs with what pkexec passes on from the user's process: umask,
// limits, the terminal's process group. None of it changes what it installs,
// nor stops it halfway.
TEST_F(AdministratorInstall, TheCallersUmaskLimitsAndTerminalLeaveTheInstallWhole) {
    SKIP_UNLESS_ROOT();
    // No folder has an entry of its own; one file is beyond the file-size limit.
    auto crafted = dir.path() / "implied.tar.gz";
    make_crafted_archive(crafted, implied_folders_release());
    server.serve_file("/implied.tar.gz", crafted);
    const std::string signature = sign(crafted, "version:0.1.4");
    const auto promised = implied_folders_modes();

    const Caller callers[] = {
        {"umask 000", "000", std::nullopt},
        {"umask 777", "777", std::nullopt},
        {"a file-size limit of 32 KiB", "022", 64},
        {"a hard file-size limit of 32 KiB", "022", 64, true},
        {"^C to the group the step leads", "022", std::nullopt, false, true, true},
        {"^C to the group of the user's process", "022", std::nullopt, false, false, true},
        {"all of it", "777", 64, false, true, true},
    };
    // Raising a hard limit takes CAP_SYS_RESOURCE, which root of a user
    // namespace, or of a container that drops it, lacks.
    const bool hard_limits_rise =
        e2e::run_command({"/bin/sh", "-c", "ulimit -f 64 && ulimit -f unlimited"}, {}).status == 0;
    for (const auto& caller : callers) {
        fs::remove_all(install);
        make_release_folder(install, "0.1.3");
        fs::copy_file(KESTROVA_E2E_APP, install / "kestrova", fs::copy_options::overwrite_existing);
        bool left_session = false;
        auto done = run(updater(steps([&](const std::vector<std::string>& step, int in) {
                            return run_step_as_called(caller, step, in, left_session);
                        })),
                        offer(signature, "/implied.tar.gz"));
        EXPECT_TRUE(left_session) << caller.name << ": the step stayed in the caller's session";
        // A hard limit that stays: the write fails, and the step with it, cleanly.
        if (caller.hard_limit && !hard_limits_rise) {
            EXPECT_FALSE(done) << caller.name;
            if (!done) {
                EXPECT_NE(done.error().message.find("File too large"), std::string::npos)
                    << caller.name << ": " << done.error().message;
            }
            expect_old_install_untouched();
            continue;
        }
        EXPECT_TRUE(done) << caller.name << ": " << done.error().message;
        if (!done) continue;
        EXPECT_EQ(installed_version(), "0.1.4\n") << caller.name;
        EXPECT_EQ(fs::file_size(install / "lib" / "data"), 256u * 1024) << caller.name;
        EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"}) << caller.name;
        EXPECT_EQ(modes_in(install), promised) << caller.name;
        if (::geteuid() == 0) {
            for (const auto& [name, mode] : promised) {
                struct stat st{};
                ASSERT_EQ(::lstat((install / name).c_str(), &st), 0);
                EXPECT_TRUE(st.st_uid == 0 && st.st_gid == 0) << caller.name << ": " << name;
            }
        }
    }
}

TEST_F(AdministratorInstall, TheStepRefusesWhatItCannotTrustAndLeavesTheOldInstall) {
    SKIP_UNLESS_ROOT();
    const std::string bytes = read_bytes(archive);
    struct Case {
        std::string name;
        std::string trusted_comment;
        std::optional<std::string> handed_archive;  // what reaches the step instead
        std::function<void()> setup;
        std::string error;
    };
    const Case cases[] = {
        {"archive changed after the user's check", "version:0.1.4", flip_byte(bytes, bytes.size() / 2), nullptr,
         "The signature verification failed"},
        {"no signed version", "timestamp:1\tfile:kestrova-0.1.4.tar.gz", std::nullopt, nullptr,
         "The update's signature names no version"},
        {"signed version not newer", "version:0.1.3", std::nullopt, nullptr,
         "The update's signed version 0.1.3 is not newer than the installed version 0.1.3"},
        {"parent writable by others", "version:0.1.4", std::nullopt,
         [&] { fs::permissions(place, fs::perms::all); }, "may be changed by others than the administrator"},
    };
    for (const auto& c : cases) {
        swapped_archive = c.handed_archive;
        fs::permissions(place, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        if (c.setup) c.setup();
        // Signed for the announced version, so that the user's side lets it through.
        Offer o = offer(sign(archive, c.trusted_comment));
        if (c.name == "signed version not newer") o.version = "0.1.3";
        auto done = run(updater(steps()), o);
        ASSERT_FALSE(done) << c.name;
        EXPECT_NE(done.error().message.find(c.error), std::string::npos) << c.name << " -> " << done.error().message;
        expect_old_install_untouched();
    }
}

TEST_F(AdministratorInstall, TheStepActsOnlyOnTheFolderItWasStartedFromReachedThroughRootsFolders) {
    SKIP_UNLESS_ROOT();
    const fs::path top = root_dir.path(), moved = top / "opt-moved", elsewhere = top / "elsewhere";
    struct Case {
        std::string name;
        std::function<void()> during;  // done while the step reads its input
        fs::path old_at, other_at;     // where the two installs are then
        std::string error;
    };
    const Case cases[] = {
        {"a link in place of the install's folder, to that folder",
         [&] {
             fs::rename(place, moved);
             fs::create_directory_symlink("opt-moved", place);
         },
         moved, elsewhere, "on the way to the install is a link"},
        {"a link to another install in place of the install's folder",
         [&] {
             fs::rename(place, moved);
             fs::create_directory_symlink("elsewhere", place);
         },
         moved, elsewhere, "on the way to the install is a link"},
        {"another install moved into the install's folder's place",
         [&] {
             fs::rename(place, moved);
             fs::rename(elsewhere, place);
         },
         moved, place, "is not the one this step was started from"},
        {"the install's folder owned by another account", [&] { ASSERT_EQ(::chown(place.c_str(), 65534, 65534), 0); },
         place, elsewhere, "may be changed by others than the administrator"},
        {"the install's folder writable by its group", [&] { fs::permissions(place, fs::perms::group_write, fs::perm_options::add); },
         place, elsewhere, "may be changed by others than the administrator"},
        {"a folder above it owned by another account", [&] { ASSERT_EQ(::chown(top.c_str(), 65534, 65534), 0); },
         place, elsewhere, "may be changed by others than the administrator"},
        {"a folder above it writable by others", [&] { fs::permissions(top, fs::perms::others_write, fs::perm_options::add); },
         place, elsewhere, "may be changed by others than the administrator"},
        {"the install without its release entry", [&] { fs::remove(install / "kestrova.desktop"); }, place, elsewhere,
         "Failed to determine updater package extract path."},
    };
    for (const auto& c : cases) {
        // Two root-owned installs: this one and another, newer one.
        ASSERT_EQ(::chown(top.c_str(), 0, 0), 0);
        fs::permissions(top, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        for (const auto& p : {place, moved, elsewhere}) fs::remove_all(p);
        make_release_folder(install, "0.1.3");
        fs::copy_file(KESTROVA_E2E_APP, install / "kestrova", fs::copy_options::overwrite_existing);
        make_release_folder(elsewhere / "kestrova", "0.1.5");
        fs::copy_file(KESTROVA_E2E_APP, elsewhere / "kestrova" / "kestrova", fs::copy_options::overwrite_existing);

        during_step = c.during;
        auto done = run(updater(steps()), offer(sign(archive, "version:0.1.4")));
        ASSERT_FALSE(done) << c.name;
        EXPECT_NE(done.error().message.find(c.error), std::string::npos) << c.name << " -> " << done.error().message;
        EXPECT_EQ(e2e::read_file(c.old_at / "kestrova" / "VERSION"), "0.1.3\n") << c.name;
        EXPECT_EQ(names_in(c.old_at), std::vector<std::string>{"kestrova"}) << c.name;
        EXPECT_EQ(e2e::read_file(c.other_at / "kestrova" / "VERSION"), "0.1.5\n") << c.name;
        EXPECT_EQ(names_in(c.other_at), std::vector<std::string>{"kestrova"}) << c.name;
    }
}

// The step swaps only an install that root alone may change, as it may
// change the folders above it. Where the kernel lets a user hard-link a
// root-owned file (fs.protected_hardlinks=0; root may whatever it says),
// another account's folder beside the install that holds such a link to the
// installed program and a release entry of its own looks, from the path the
// step runs as, like an install: started through the link, it is refused,
// and that folder is left as it was.
TEST_F(AdministratorInstall, TheStepActsOnlyOnAnInstallThatOnlyRootMayChange) {
    SKIP_UNLESS_ROOT();
    const fs::path mine = place / "mine";
    struct Case {
        std::string name;
        std::function<void()> setup;
        fs::path started_as;  // the program's path the step is started through
        fs::path refused;     // the install it is then refused for
    };
    const Case cases[] = {
        {"another account's folder holding a hard link to the installed program",
         [&] {
             fs::create_directory(mine);
             fs::create_hard_link(install / "kestrova", mine / "kestrova");
             e2e::write_file(mine / "kestrova.desktop", "[Desktop Entry]\nX-Kestrova-Release=true\n");
             e2e::write_file(mine / "notes", "mine\n");
             for (const auto& p : {mine, mine / "kestrova.desktop", mine / "notes"})
                 ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         mine / "kestrova", mine},
        {"the install owned by another account", [&] { ASSERT_EQ(::chown(install.c_str(), 65534, 65534), 0); },
         install / "kestrova", install},
        {"the install writable by its group",
         [&] { fs::permissions(install, fs::perms::group_write, fs::perm_options::add); }, install / "kestrova",
         install},
        {"the install writable by others",
         [&] { fs::permissions(install, fs::perms::others_write, fs::perm_options::add); }, install / "kestrova",
         install},
    };
    const std::string signature = sign(archive, "version:0.1.4");
    for (const auto& c : cases) {
        for (const auto& p : {install, mine}) fs::remove_all(p);
        make_release_folder(install, "0.1.3");
        fs::copy_file(KESTROVA_E2E_APP, install / "kestrova", fs::copy_options::overwrite_existing);
        fs::permissions(install, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        c.setup();
        const auto before = tree_of(place, true);

        auto input = sealed_helper_input(signature, read_bytes(archive));
        ASSERT_TRUE(input) << input.error().message;
        auto ran = steps().as_administrator({c.started_as.string(), std::string(install_helper_argument)}, *input);
        ::close(*input);
        EXPECT_EQ(ran.status, helper_failed_status) << c.name;
        EXPECT_NE(ran.error_output.find("The install at " + c.refused.string() +
                                        " may be changed by others than the administrator"),
                  std::string::npos)
            << c.name << " -> " << ran.error_output;
        EXPECT_EQ(tree_of(place, true), before) << c.name << ": the folders untouched and nothing left beside them";
    }
}

// Whatever group the step is started with, every entry it installs, at
// every depth, ends owned by root and root's group with the release's mode;
// links are given to root themselves, never what they point to, and a
// dangling one (which the unpacker allows) does not stop the install.
TEST_F(AdministratorInstall, EveryEntryAtEveryDepthEndsRootsAndLinksThemselvesAreGivenToRoot) {
    SKIP_UNLESS_ROOT();
    const nlohmann::json release = {
        {{"name", "kestrova-0.1.4/kestrova"}, {"content", "#!/bin/sh\necho 0.1.4\n"}, {"mode", "755"}},
        {{"name", "kestrova-0.1.4/kestrova.desktop"}, {"content", "X-Kestrova-Release=true\n"}},
        {{"name", "kestrova-0.1.4/VERSION"}, {"content", "0.1.4\n"}},
        {{"name", "kestrova-0.1.4/share/icons/hicolor/32x32.png"}, {"content", "icon"}},
    };
    const std::map<std::string, std::string> promised = {
        {"", "d 0755 0:0"},
        {"kestrova", "f 0755 0:0"},
        {"kestrova.desktop", "f 0644 0:0"},
        {"VERSION", "f 0644 0:0"},
        {"share", "d 0755 0:0"},
        {"share/icons", "d 0755 0:0"},
        {"share/icons/hicolor", "d 0755 0:0"},
        {"share/icons/hicolor/32x32.png", "f 0644 0:0"},
    };
    struct Case {
        std::string name;
        std::string link, target;  // a link the release holds, below its top folder
    };
    const Case cases[] = {
        {"a dangling link", "share/dangling", "missing"},
        {"a link to a file inside", "share/icons/hicolor/current.png", "32x32.png"},
    };
    // The step as root with another group: what it makes is that group's
    // until it gives it to root's.
    auto with_other_group = [](const std::vector<std::string>& step, int in) {
        std::vector<std::string> argv{"/usr/bin/setpriv", "--regid=65534", "--clear-groups"};
        argv.insert(argv.end(), step.begin(), step.end());
        return platform::run_and_wait(argv, in);
    };
    for (const auto& c : cases) {
        fs::remove_all(install);
        make_release_folder(install, "0.1.3");
        fs::copy_file(KESTROVA_E2E_APP, install / "kestrova", fs::copy_options::overwrite_existing);
        auto entries = release;
        entries.push_back({{"name", "kestrova-0.1.4/" + c.link}, {"type", "symlink"}, {"target", c.target}});
        auto crafted = dir.path() / "links.tar.gz";
        make_crafted_archive(crafted, entries);
        server.serve_file("/links.tar.gz", crafted);

        auto done = run(updater(steps(with_other_group)), offer(sign(crafted, "version:0.1.4"), "/links.tar.gz"));
        EXPECT_TRUE(done) << c.name << ": " << done.error().message;
        if (!done) continue;
        auto expected = promised;
        expected[c.link] = "l 0777 0:0 -> " + c.target;
        EXPECT_EQ(tree_of(install), expected) << c.name;
        EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"}) << c.name;
    }
}

TEST_F(AdministratorInstall, ArchivesThatNameTheNewFolderItselfAreRefusedAndTheFolderBesideIsKept) {
    SKIP_UNLESS_ROOT();
    // A folder of another account beside the install, that only it may read.
    const fs::path other = place / "other";
    fs::create_directories(other);
    e2e::write_file(other / "secret", "mine");
    for (const auto& p : {other, other / "secret"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    fs::permissions(other, fs::perms::owner_all);
    const nlohmann::json release = {{{"name", "kestrova-0.1.4/kestrova"}, {"content", "#!/bin/sh\n"}, {"mode", "755"}},
                                    {{"name", "kestrova-0.1.4/kestrova.desktop"}, {"content", "X-Kestrova-Release=true\n"}},
                                    {{"name", "kestrova-0.1.4/VERSION"}, {"content", "0.1.4\n"}}};
    struct Case {
        std::string name;
        nlohmann::json before, after;  // put before and after the release's files
        std::string error;
    };
    const std::string dot_error = "an empty or \".\" name below its top folder";
    const std::string top_error = "top folder is not a folder";
    const Case cases[] = {
        {"the new folder itself as a link to the folder beside",
         {{{"name", "kestrova-0.1.4/."}, {"type", "symlink"}, {"target", "other"}}}, nlohmann::json::array(), dot_error},
        {"an empty name", {{{"name", "kestrova-0.1.4/"}, {"type", "dir"}}, {{"name", "kestrova-0.1.4//x"}, {"content", "x"}}},
         nlohmann::json::array(), dot_error},
        {"the top folder's entry a file", {{{"name", "kestrova-0.1.4"}, {"content", "x"}}}, nlohmann::json::array(),
         top_error},
        {"the top folder's entry a link to the folder beside",
         {{{"name", "kestrova-0.1.4"}, {"type", "symlink"}, {"target", "other"}}}, nlohmann::json::array(), top_error},
        {"the top folder's entry a link, after what lies below it", nlohmann::json::array(),
         {{{"name", "kestrova-0.1.4"}, {"type", "symlink"}, {"target", "other"}}}, top_error},
    };
    for (const auto& c : cases) {
        auto entries = c.before;
        for (const auto& e : release) entries.push_back(e);
        for (const auto& e : c.after) entries.push_back(e);
        auto bad = dir.path() / "bad.tar.gz";
        make_crafted_archive(bad, entries);
        server.serve_file("/bad.tar.gz", bad);
        const std::string signature = sign(bad, "version:0.1.4");
        for (bool administrator : {false, true}) {
            std::string error;
            if (administrator) {
                auto ran = step_given(signature, bad);
                EXPECT_EQ(ran.status, helper_failed_status) << c.name;
                error = ran.error_output;
            } else {
                auto done = run(updater(), offer(signature, "/bad.tar.gz"));
                ASSERT_FALSE(done) << c.name;
                error = done.error().message;
            }
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << " -> " << error;
            EXPECT_EQ(installed_version(), "0.1.3\n") << c.name;
            EXPECT_EQ(names_in(place), (std::vector<std::string>{"kestrova", "other"})) << c.name;
            struct stat st{};
            ASSERT_EQ(::lstat(other.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 && st.st_uid == 65534 && st.st_gid == 65534)
                << c.name << ": " << std::oct << st.st_mode << " " << std::dec << st.st_uid;
            ASSERT_EQ(::lstat((other / "secret").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u) << c.name;
        }
    }
}

TEST_F(AdministratorInstall, TheStepRefusesAReleaseThatCannotRunAndLeavesTheOldInstall) {
    SKIP_UNLESS_ROOT();
    const std::string installed = read_bytes(install / "kestrova");
    for (const auto& c : unrunnable_releases()) {
        auto bad = dir.path() / "unrunnable.tar.gz";
        make_crafted_archive(bad, c.entries);
        auto ran = step_given(sign(bad, "version:0.1.4"), bad);
        EXPECT_EQ(ran.status, helper_failed_status) << c.name;
        EXPECT_EQ(ran.error_output, "The update is not a release of this app that can run: " + c.error + "\n") << c.name;
        expect_old_install_untouched();
        EXPECT_TRUE(read_bytes(install / "kestrova") == installed) << c.name << ": the installed program changed";
    }
}

TEST_F(AdministratorInstall, TheStepRefusesAnInstallHoldingAMountPoint) {
    SKIP_UNLESS_ROOT();
    with_private_mounts([&] {
        // Mounted once the user's side has handed over, so that the step
        // itself meets it.
        const fs::path at = install / "share" / "data";
        std::map<std::string, std::string> before;
        during_step = [&] {
            mount_with_files(MountKind::tmpfs, at, dir.path() / "sources");
            before = contents_of(install);
        };
        auto done = run(updater(steps()), offer(sign(archive, "version:0.1.4")));
        ASSERT_FALSE(done);
        ASSERT_EQ(asked.size(), 1u);
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(done.error().message,
                  "The install at " + install.string() + " holds a mount point, " + at.string() +
                      ": unmount it, then try again");
        EXPECT_EQ(contents_of(install), before);
        EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"});
    });
}

TEST_F(AdministratorInstall, TheStepInstallsOnAnOverlayOfTwoFileSystems) {
    SKIP_UNLESS_ROOT();
    with_private_mounts([&] {
        mount_overlay(place, dir.path() / "layers");
        make_release_folder(install, "0.1.3");
        fs::copy_file(KESTROVA_E2E_APP, install / "kestrova", fs::copy_options::overwrite_existing);
        ASSERT_NE(device_of(install), device_of(install / "kestrova")) << "the overlay shows one device";

        auto done = run(updater(steps()), offer(sign(archive, "version:0.1.4")));
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(asked.size(), 1u);
        EXPECT_EQ(runnable_version(install), "0.1.4\n");
        EXPECT_EQ(names_in(place), (std::vector<std::string>{"kestrova", "lib"}));
        for (const auto& [path, node] : tree_of(install)) EXPECT_EQ(node.substr(7, 3), "0:0") << path << ": " << node;
    });
}

TEST_F(AdministratorInstall, ARefusedPromptLeavesTheOldInstall) {
    for (int status : {126, 127, 1, -1}) {  // dismissed, not authorised, failed, not started
        auto s = steps();
        s.as_administrator = [&](const std::vector<std::string>& command, int input) {
            return platform::run_as_administrator(command, input, [&](const std::vector<std::string>&, int) {
                return platform::CommandResult{status, "Error executing command as another user: Not authorized\n"};
            });
        };
        auto done = run(updater(s), offer(sign(archive, "version:0.1.4")));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, "Failed to move the new app into place") << status;
        expect_old_install_untouched();
    }
}

TEST(Administrator, RunsPkexecWithAnArgvListAndHandsItTheInput) {
    std::vector<std::string> seen;
    int seen_input = -2;
    auto runner = [&](const std::vector<std::string>& argv, int input) {
        seen = argv;
        seen_input = input;
        return platform::CommandResult{0, ""};
    };
    EXPECT_EQ(platform::run_as_administrator({"/bin/mv", "-T", "--", "/a b", "/c;d"}, 7, runner).status, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"/usr/bin/pkexec", "/bin/mv", "-T", "--", "/a b", "/c;d"}));
    EXPECT_EQ(seen_input, 7);
    seen.clear();
    EXPECT_EQ(platform::run_as_administrator({"mv", "/a", "/b"}, -1, runner).status, -1) << "a relative program is not run";
    EXPECT_TRUE(seen.empty());

    auto input = sealed_helper_input("signature", "archive bytes");
    ASSERT_TRUE(input) << input.error().message;
    EXPECT_EQ(::write(*input, "x", 1), -1) << "the sealed input can be changed";
    auto ran = platform::run_and_wait({"/bin/sh", "-c", "cat >/dev/null; echo oops >&2; exit 3"}, *input);
    ::close(*input);
    EXPECT_EQ(ran.status, 3);
    EXPECT_EQ(ran.error_output, "oops\n");
    EXPECT_EQ(platform::run_and_wait({"/nonexistent/program"}).status, -1);
}

TEST(Administrator, TheStepReadsOnlyAWellFormedInputWithinItsLimits) {
    auto read = [](const std::string& bytes, std::uint64_t limit) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fds[1]);
        auto got = read_helper_input(fds[0], limit);
        ::close(fds[0]);
        return got;
    };
    auto good = read(helper_input_header(3, 5) + "sigarch", 100);
    ASSERT_FALSE(good) << "an input that ends early";
    good = read(helper_input_header(3, 5) + "sigarchive", 100);
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ(good->signature, "sig");
    EXPECT_EQ(good->archive, "archi");
    for (const std::string& bad : {std::string("nonsense 3 5\nsigarchi"), std::string("kestrova-update 3\nsig"),
                                   std::string("kestrova-update -3 5\n"), std::string("kestrova-update 3 5x\n"),
                                   helper_input_header(3, 101) + "sig"})
        EXPECT_FALSE(read(bad, 100)) << bad;
    auto huge = read("kestrova-update 3 1125899906842624\nsig", archive_limit);
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().message.find("more than"), std::string::npos) << huge.error().message;
}

// The step reads its input as it arrives: a claim of the largest archive
// allowed with a few bytes behind it fails at their end, having cost the
// few bytes and not the claim.
TEST(Administrator, AClaimedSizeCostsNothingBeforeItsBytesArrive) {
    int in[2], err[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const std::string input = helper_input_header(10, archive_limit) + "signature." + "short";
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    pid_t pid = spawn_in_group({KESTROVA_E2E_APP, std::string(install_helper_argument)}, -1, in[0], err[1]);
    ASSERT_GT(pid, 0);
    ::close(in[0]);
    ::close(err[1]);
    const std::string said = read_to_end(err[0]);
    ::close(err[0]);
    int status = 0;
    struct rusage usage{};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), helper_failed_status) << said;
    EXPECT_NE(said.find("the update ended early"), std::string::npos) << said;
    EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "peak resident KiB of a step handed 15 bytes that claim "
                                            << archive_limit;
}
