/*
 * Answers the SystemQueries calls on Linux from /proc and from the PulseAudio server. A list size
 * or list read connects, or keeps an earlier connection, then asks for the capture streams and the
 * sources in one wait and folds them into a snapshot holding one object per process id, where that
 * process id is also the object id. The per-object queries only look into the latest snapshot
 * under the same mutex, so an id absent from it gets unknown_object. A size query followed by a
 * read share one snapshot. The exported responsibility function at the end maps WebKit helper
 * children of this process to this process.
 */
#include "platform/linux_system.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

// Gives "/proc/<pid>/<leaf>".
std::string proc_path(std::int32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// Reads at most `limit` bytes of a file; nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
    // A file longer than `limit` is cut to exactly `limit` bytes: with limit 64, a first read of
    // 4096 bytes yields 64.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() >= limit) {
            out.resize(limit);
            break;
        }
    }
    ::close(fd);
    return out;
}

// The whole text must be a positive decimal that fits in 32 bits: "12a", "", "0" and "-3" all give
// nothing.
std::optional<std::int32_t> parse_pid(std::string_view text) {
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> read_short_name(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    // The newline is dropped first, then at most 16 bytes are kept.
    auto text = read_file(proc_path(pid, "comm"), 64);
    if (!text) return std::nullopt;
    if (!text->empty() && text->back() == '\n') text->pop_back();
    if (text->size() > 16) text->resize(16);
    return text;
}

std::optional<std::int32_t> parent_pid(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    auto stat = read_file(proc_path(pid, "stat"), 4096);
    if (!stat) return std::nullopt;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    auto close = stat->rfind(')');
    // After the last ')' there must be room for a space, the state letter and another space: for
    // "1 (a) S 0", ')' is at 4 and 4 + 4 ≤ 9.
    if (close == std::string::npos || close + 4 > stat->size()) return std::nullopt;
    std::string_view rest(*stat);
    rest.remove_prefix(close + 2);                     // state letter first
    auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // Skips the state letter and its space, leaving the parent id first.
    rest.remove_prefix(space + 1);
    auto end = rest.find(' ');
    // With no further space, npos makes substr take the rest.
    return parse_pid(rest.substr(0, end));
}

// Holds for an executable named WebKit…Process, such as WebKitWebProcess, in a directory starting
// with webkit2gtk- or webkitgtk-; the " (deleted)" suffix, which the kernel adds once the file on
// disk was replaced, is removed first.
bool is_webkit_helper(std::int32_t pid) {
    if (pid <= 0) return false;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(proc_path(pid, "exe"), ec);
    if (ec) return false;
    std::string name = exe.filename().string();
    if (constexpr std::string_view deleted = " (deleted)"; name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    std::string dir = exe.parent_path().filename().string();
    return name.starts_with("WebKit") && name.ends_with("Process") &&
           (dir.starts_with("webkit2gtk-") || dir.starts_with("webkitgtk-"));
}

std::optional<std::string> flatpak_app_id(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    // Read through the process's root directory, so this is the sandbox's own info file.
    auto info = read_file(proc_path(pid, "root/.flatpak-info"), 64 * 1024);
    if (!info) return std::nullopt;
    bool in_application = false;
    std::string_view rest(*info);
    while (!rest.empty()) {
        auto eol = rest.find('\n');
        auto line = rest.substr(0, eol);
        // A last line without a newline uses up the rest.
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        // Every section header resets the flag, so only name= lines under [Application] count; the
        // first one wins and an empty name gives nothing.
        if (line.starts_with('[')) {
            in_application = line == "[Application]";
        } else if (in_application && line.starts_with("name=")) {
            auto id = line.substr(5);
            if (id.empty()) return std::nullopt;
            return std::string(id);
        }
    }
    return std::nullopt;
}

// ---- the audio server ------------------------------------------------------------

namespace {

// One per process id seen in the capture streams of a snapshot.
struct ProcessObject {
    std::int32_t pid = 0;
    bool running_input = false;
    std::optional<std::string> stream_app_id;
    // The bundle identifier, looked up on first demand.
    bool bundle_id_known = false;
    std::optional<std::string> bundle_id;
};

// One per capture stream that names a process id.
struct StreamRow {
    std::uint32_t source = PA_INVALID_INDEX;
    bool corked = false;
    std::int32_t pid = 0;
    std::optional<std::string> app_id;
};

// What one fetch collects; the callbacks fill it while the main loop runs.
struct Fetch {
    std::vector<StreamRow> streams;
    std::unordered_map<std::uint32_t, bool> source_is_monitor;
    // One per list operation; each callback counts down at its end-of-list call, so 0 means both
    // lists are complete.
    int pending = 2;
    bool failed = false;
};

void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* fetch = static_cast<Fetch*>(data);
    if (eol != 0) {
        // A negative end-of-list value is the server reporting an error for that list.
        if (eol < 0) fetch->failed = true;
        --fetch->pending;
        return;
    }
    const char* pid_text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    auto pid = pid_text ? parse_pid(pid_text) : std::nullopt;
    if (!pid) return;  // a stream that names no process stands for no process object
    StreamRow row;
    row.source = info->source;
    row.corked = info->corked != 0;
    row.pid = *pid;
    if (const char* id = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_ID); id && *id) row.app_id = id;
    fetch->streams.push_back(std::move(row));
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* fetch = static_cast<Fetch*>(data);
    if (eol != 0) {
        if (eol < 0) fetch->failed = true;
        --fetch->pending;
        return;
    }
    // A monitor source repeats a sink's playback, so a stream from it is not microphone input.
    fetch->source_is_monitor[info->index] = info->monitor_of_sink != PA_INVALID_INDEX;
}

}  // namespace

// The mutex guards the connection and the snapshot; the two counters are atomic so they can be
// read without it.
struct LinuxSystem::Impl {
    std::chrono::milliseconds timeout;
    std::mutex mutex;
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::vector<ProcessObject> snapshot;
    bool snapshot_unread = false;  // taken by a size query, not yet read
    std::atomic<std::uint64_t> round_trips{0};
    std::atomic<std::uint64_t> connections{0};

    ~Impl() { disconnect(); }

    void disconnect() {
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        if (loop) {
            pa_mainloop_free(loop);
            loop = nullptr;
        }
    }

    // Runs the main loop on this thread until `done` holds; false when the
    // deadline passes first or the loop fails.
    bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
        while (!done()) {
            // The time left becomes the poll timeout in microseconds; each pass does one prepare,
            // poll and dispatch step.
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
            if (pa_mainloop_poll(loop) < 0) return false;
            if (pa_mainloop_dispatch(loop) < 0) return false;
        }
        return true;
    }

    Status connect() {
        // Counted before the attempt, so failed attempts count too.
        ++connections;
        loop = pa_mainloop_new();
        if (!loop) return status::server_unreachable;
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Kestrova meeting detection");
        context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), nullptr, props);
        pa_proplist_free(props);
        // PA_CONTEXT_NOAUTOSPAWN: when no server runs, none is started and the attempt fails.
        if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            disconnect();
            return status::server_unreachable;
        }
        // Failure states also end the wait, so a refused connection does not wait out the
        // deadline.
        auto settled = [&] {
            auto state = pa_context_get_state(context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        };
        if (!run_until(settled, std::chrono::steady_clock::now() + timeout)) {
            disconnect();
            return status::timed_out;
        }
        if (pa_context_get_state(context) != PA_CONTEXT_READY) {
            disconnect();
            return status::server_unreachable;
        }
        return status::ok;
    }

    Status ensure_connected() {
        // Take in what happened since the last poll (a server that went
        // away shows up here) without waiting.
        if (loop) pa_mainloop_iterate(loop, 0, nullptr);
        if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return status::ok;
        disconnect();
        return connect();
    }

    // Takes a fresh snapshot of the capture streams: two operations, issued
    // together and answered in one wait.
    Status fetch() {
        // Only a connection that was already ready gets one retry; a fresh connection that fails
        // is not tried twice.
        bool reused = context && pa_context_get_state(context) == PA_CONTEXT_READY;
        Status result = fetch_once();
        // A kept connection whose server went away may only show it now:
        // connect afresh and ask once more.
        if (result == status::server_unreachable && reused) result = fetch_once();
        return result;
    }

    Status fetch_once() {
        // Cleared first, so after a failed fetch the snapshot is empty and every per-object query
        // answers unknown_object.
        snapshot.clear();
        snapshot_unread = false;
        if (auto s = ensure_connected(); s != status::ok) return s;
        Fetch fetch;
        pa_operation* outputs = pa_context_get_source_output_info_list(context, on_source_output, &fetch);
        // The sources are only asked for once the stream list was issued; round_trips counts the
        // operations actually issued.
        pa_operation* sources = outputs ? pa_context_get_source_info_list(context, on_source, &fetch) : nullptr;
        if (outputs) ++round_trips;
        if (sources) ++round_trips;
        Status result = status::ok;
        if (!outputs || !sources) {
            result = status::server_error;
        } else {
            bool answered = run_until(
                [&] { return fetch.pending == 0 || pa_context_get_state(context) != PA_CONTEXT_READY; },
                std::chrono::steady_clock::now() + timeout);
            if (!answered) result = status::timed_out;
            else if (fetch.pending != 0) result = status::server_unreachable;
            else if (fetch.failed) result = status::server_error;
        }
        for (pa_operation* op : {outputs, sources}) {
            if (!op) continue;
            // Cancelled so no callback can later write into `fetch`, which ends with this call.
            if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        if (result != status::ok) {
            // Whatever state the connection is in, start afresh next time.
            if (result != status::server_error) disconnect();
            return result;
        }
        // Streams of one process merge into one object in first-seen order: it is running input
        // when any of its streams is uncorked on a non-monitor source, and a source missing from
        // the list counts as not a microphone. A process with only a corked microphone stream and
        // an uncorked monitor stream stays at false. The first application id seen is kept.
        for (const auto& stream : fetch.streams) {
            auto it = std::find_if(snapshot.begin(), snapshot.end(), [&](const auto& p) { return p.pid == stream.pid; });
            if (it == snapshot.end()) {
                snapshot.push_back({stream.pid, false, std::nullopt, false, std::nullopt});
                it = snapshot.end() - 1;
            }
            auto source = fetch.source_is_monitor.find(stream.source);
            bool from_microphone = source != fetch.source_is_monitor.end() && !source->second;
            if (!stream.corked && from_microphone) it->running_input = true;
            if (!it->stream_app_id && stream.app_id) it->stream_app_id = stream.app_id;
        }
        snapshot_unread = true;
        return status::ok;
    }

    // Linear search, since the object id is the process id.
    ProcessObject* find(AudioObjectId id) {
        for (auto& p : snapshot)
            if (static_cast<AudioObjectId>(p.pid) == id) return &p;
        return nullptr;
    }

    // The stream's application id wins over the Flatpak id; the lookup runs once per snapshot
    // object and its outcome, even nothing, is kept until the next fetch.
    const std::optional<std::string>& bundle_id(ProcessObject& p) {
        if (!p.bundle_id_known) {
            p.bundle_id = p.stream_app_id ? p.stream_app_id : flatpak_app_id(p.pid);
            p.bundle_id_known = true;
        }
        return p.bundle_id;
    }
};

LinuxSystem::LinuxSystem(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
    // Every connect wait and every fetch wait gets this whole timeout, so one call with a retry
    // can wait several times over.
    impl_->timeout = timeout;
}

LinuxSystem::~LinuxSystem() = default;

Answer<std::uint32_t> LinuxSystem::process_list_size() {
    std::lock_guard lock(impl_->mutex);
    if (auto s = impl_->fetch(); s != status::ok) return {s, 0};
    // The size in bytes: object count times sizeof(AudioObjectId).
    return {status::ok, static_cast<std::uint32_t>(impl_->snapshot.size() * sizeof(AudioObjectId))};
}

Status LinuxSystem::read_process_list(std::span<AudioObjectId> ids) {
    std::lock_guard lock(impl_->mutex);
    // A read right after a size query reads the snapshot that the size was
    // taken from, so that both agree.
    if (!impl_->snapshot_unread) {
        // A read without a preceding size query takes a new snapshot.
        if (auto s = impl_->fetch(); s != status::ok) return s;
    }
    // Cleared so that the next read takes a new snapshot.
    impl_->snapshot_unread = false;
    // Fills as many slots as both sides have; extra slots keep their contents.
    for (std::size_t i = 0; i < ids.size() && i < impl_->snapshot.size(); ++i)
        ids[i] = static_cast<AudioObjectId>(impl_->snapshot[i].pid);
    return status::ok;
}

Answer<std::int32_t> LinuxSystem::process_pid(AudioObjectId id) {
    std::lock_guard lock(impl_->mutex);
    auto* p = impl_->find(id);
    if (!p) return {status::unknown_object, 0};
    return {status::ok, p->pid};
}

Answer<std::uint32_t> LinuxSystem::process_is_running_input(AudioObjectId id) {
    std::lock_guard lock(impl_->mutex);
    auto* p = impl_->find(id);
    if (!p) return {status::unknown_object, 0};
    return {status::ok, p->running_input ? 1u : 0u};
}

Answer<std::uint32_t> LinuxSystem::process_bundle_id_size(AudioObjectId id) {
    std::lock_guard lock(impl_->mutex);
    auto* p = impl_->find(id);
    if (!p) return {status::unknown_object, 0};
    // Nonzero, the size of a pointer, exactly when an id is found; 0 means none.
    return {status::ok, impl_->bundle_id(*p) ? std::uint32_t{sizeof(void*)} : 0u};
}

Answer<std::optional<std::string>> LinuxSystem::process_bundle_id(AudioObjectId id) {
    std::lock_guard lock(impl_->mutex);
    auto* p = impl_->find(id);
    if (!p) return {status::unknown_object, std::nullopt};
    return {status::ok, impl_->bundle_id(*p)};
}

// No lock is needed: this reads /proc directly and touches no snapshot.
std::optional<std::string> LinuxSystem::short_process_name(std::int32_t pid) { return read_short_name(pid); }

ResponsibleFunction LinuxSystem::find_responsible_function() {
    // Looks the name up among globally visible symbols; null when none is found.
    return reinterpret_cast<ResponsibleFunction>(::dlsym(RTLD_DEFAULT, responsible_function_name));
}

// Atomic loads, so neither counter needs the mutex.
std::uint64_t LinuxSystem::round_trips() const { return impl_->round_trips.load(); }
std::uint64_t LinuxSystem::connections() const { return impl_->connections.load(); }

}  // namespace platform

// Kept in this file so that every program that uses the Linux backend links it.
extern "C" __attribute__((visibility("default"))) pid_t responsibility_get_pid_responsible_for_pid(pid_t pid) {
    // Only a direct child of this process that is a WebKit helper maps to this process; every
    // other pid, including this process's own and values ≤ 0, is returned unchanged.
    pid_t self = ::getpid();
    if (pid > 0 && pid != self && platform::parent_pid(pid) == self && platform::is_webkit_helper(pid)) return self;
    return pid;
}
