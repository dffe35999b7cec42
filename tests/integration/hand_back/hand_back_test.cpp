// The hand-back listener over real loopback sockets: which requests are
// accepted, what window "main" is asked to do, the exact answers, and
// connections that are silent, cut, reset or simultaneous.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "framework/base/tasks.hpp"
#include "loopback_client.hpp"

namespace {

using framework::WindowRequest;
using loopback_client::connect_to;
using loopback_client::round_trip;
using loopback_client::read_to_end;
using loopback_client::send_bytes;
using loopback_client::status_line;

// A receive limit that a client on a loaded machine meets for a request it
// sends right after connecting; silent clients wait it out.
constexpr hand_back::ListenerLimits quick{std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)};

std::string app_link_script(const std::string& url_literal) {
    return "window.dispatchEvent(new CustomEvent('kestrova:app-link',{detail:{url:" + url_literal + "}}))";
}

const std::string headers_200 =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 587\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Connection: close\r\n"
    "\r\n";

const std::string response_404 =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 0\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Connection: close\r\n"
    "\r\n";

struct RequestCase {
    const char* name;
    std::string request;
    // The app-link URL as the JSON string literal the page script carries;
    // empty when the request is refused.
    std::string url_literal;
};

using HandBackRequests = HandBackListener;

TEST_F(HandBackRequests, AcceptsOnlySignedInReturnsAndHandsTheTargetThrough) {
    start(quick);
    const std::vector<RequestCase> cases = {
        {"browser request with headers",
         "GET /signed-in?a=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n",
         R"("http://127.0.0.1/signed-in?a=1")"},
        {"empty query", "GET /signed-in? HTTP/1.1\r\n\r\n", R"("http://127.0.0.1/signed-in?")"},
        {"fragment", "GET /signed-in?x#frag HTTP/1.1\r\n\r\n", R"("http://127.0.0.1/signed-in?x#frag")"},
        {"percent-escapes unchanged", "GET /signed-in?code=a%20b%2F&state=%E2%9C%93 HTTP/1.1\r\n\r\n",
         R"("http://127.0.0.1/signed-in?code=a%20b%2F&state=%E2%9C%93")"},
        {"non-ASCII unchanged", "GET /signed-in?name=Zo\xC3\xAB HTTP/1.1\r\n\r\n",
         "\"http://127.0.0.1/signed-in?name=Zo\xC3\xAB\""},
        {"invalid UTF-8 as U+FFFD", "GET /signed-in?a\xFF" "b\xE2\x82 HTTP/1.1\r\n\r\n",
         "\"http://127.0.0.1/signed-in?a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
        {"quote and backslash escaped", "GET /signed-in?q=\"a\\b\"</script> HTTP/1.1\r\n\r\n",
         R"("http://127.0.0.1/signed-in?q=\"a\\b\"</script>")"},
        {"bare LF line end", "GET /signed-in?x HTTP/1.1\nHost: a\n\n", R"("http://127.0.0.1/signed-in?x")"},
        {"no version", "GET /signed-in?x", R"("http://127.0.0.1/signed-in?x")"},
        {"tab before the version", "GET /signed-in?x\tHTTP/1.1\r\n\r\n", R"("http://127.0.0.1/signed-in?x\tHTTP/1.1")"},
        {"CR without LF at the end", "GET /signed-in?x\r", R"("http://127.0.0.1/signed-in?x\r")"},
        {"lone CR inside the line", "GET /signed-in?a\rb HTTP/1.1\r\n\r\n", R"("http://127.0.0.1/signed-in?a\rb")"},
        {"missing ?", "GET /signed-in HTTP/1.1\r\n\r\n", ""},
        {"slash in place of ?", "GET /signed-in/ HTTP/1.1\r\n\r\n", ""},
        {"# in place of ?", "GET /signed-in#x HTTP/1.1\r\n\r\n", ""},
        {"capital S", "GET /Signed-in?x HTTP/1.1\r\n\r\n", ""},
        {"lower-case method", "get /signed-in?x HTTP/1.1\r\n\r\n", ""},
        {"HEAD", "HEAD /signed-in?x HTTP/1.1\r\n\r\n", ""},
        {"POST", "POST /signed-in?x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
        {"two spaces after GET", "GET  /signed-in?x HTTP/1.1\r\n\r\n", ""},
        {"space before GET", " GET /signed-in?x HTTP/1.1\r\n\r\n", ""},
        {"tab after GET", "GET\t/signed-in?x HTTP/1.1\r\n\r\n", ""},
        {"absolute-form target", "GET http://127.0.0.1:8123/signed-in?x HTTP/1.1\r\n\r\n", ""},
        {"leading empty line", "\r\nGET /signed-in?x HTTP/1.1\r\n\r\n", ""},
        {"target on the second line", "GET\r\n/signed-in?x HTTP/1.1\r\n\r\n", ""},
        {"other path", "GET /favicon.ico HTTP/1.1\r\n\r\n", ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = backend->requests().size();
        auto response = round_trip(port, c.request);
        auto requests = backend->requests();
        std::vector<testing_support::RecordedRequest> made(requests.begin() + static_cast<std::ptrdiff_t>(before),
                                                           requests.end());
        if (c.url_literal.empty()) {
            EXPECT_EQ(response, response_404);
            EXPECT_TRUE(made.empty());
        } else {
            EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
            ASSERT_EQ(made.size(), 4u);
            EXPECT_EQ(made[3].kind, WindowRequest::Kind::eval);
            EXPECT_EQ(made[3].text, app_link_script(c.url_literal));
        }
    }
}

TEST_F(HandBackRequests, AcceptedReturnBringsMainForwardThenDispatchesAppLink) {
    start(quick);

    auto response = round_trip(port, "GET /signed-in?a=1&b=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    // The requests are queued before the answer is written.
    auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].kind, WindowRequest::Kind::unminimize);
    EXPECT_EQ(requests[1].kind, WindowRequest::Kind::show);
    EXPECT_EQ(requests[2].kind, WindowRequest::Kind::set_focus);
    EXPECT_EQ(requests[3].kind, WindowRequest::Kind::eval);
    EXPECT_EQ(requests[3].text,
              "window.dispatchEvent(new CustomEvent('kestrova:app-link',{detail:{url:"
              "\"http://127.0.0.1/signed-in?a=1&b=2\"}}))");
    for (const auto& r : requests) EXPECT_EQ(r.label, "main");
}

TEST_F(HandBackRequests, AnswersAreExactlyTheSignedInPageAndAnEmpty404) {
    start(quick);
    const std::vector<std::pair<std::size_t, std::string>> page_pieces = {
        {37, R"(<!doctype html><html lang="en"><head>)"},
        {22, R"(<meta charset="utf-8">)"},
        {68, R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"},
        {23, "<title>Kestrova</title>"},
        {7, "<style>"},
        {246, "body{margin:0;min-height:100vh;box-sizing:border-box;display:flex;align-items:center;"
              "justify-content:center;padding:24px;background:#f8fafc;color:#0f172a;font-family:-apple-system,"
              "BlinkMacSystemFont,\"Segoe UI\",Roboto,sans-serif;text-align:center}"},
        {36, "h1{font-size:1.25rem;margin:0 0 8px}"},
        {25, "p{margin:0;color:#475569}"},
        {15, "</style></head>"},
        {108, "<body><main><h1>You're signed in to the Kestrova app</h1><p>You can close this tab.</p></main>"
              "</body></html>"},
    };
    std::string page;
    for (const auto& [length, piece] : page_pieces) {
        EXPECT_EQ(piece.size(), length) << piece;
        page += piece;
    }

    auto accepted = round_trip(port, "GET /signed-in?x HTTP/1.1\r\n\r\n");
    auto refused = round_trip(port, "GET / HTTP/1.1\r\n\r\n");

    EXPECT_EQ(accepted.size(), 741u);
    EXPECT_EQ(accepted, headers_200 + page);
    EXPECT_EQ(refused.size(), 159u);
    EXPECT_EQ(refused, response_404);
}

TEST_F(HandBackRequests, WithoutMainWindowTheReturnIsStillAnsweredWithThePage) {
    backend->remove_window("main");
    start(quick);

    auto response = round_trip(port, "GET /signed-in?a=1 HTTP/1.1\r\n\r\n");

    EXPECT_EQ(response.size(), 741u);
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    EXPECT_TRUE(backend->requests().empty());
}

TEST_F(HandBackRequests, OnlyTheFirstReceiveCounts) {
    start(quick);
    struct CutCase {
        std::string first, rest;
        std::string url_literal;  // empty: refused
    };
    const std::vector<CutCase> cases = {
        {"GET /signed-in?co", "de=1 HTTP/1.1\r\n\r\n", R"("http://127.0.0.1/signed-in?co")"},
        {"GET /signed-in", "?x HTTP/1.1\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        auto before = evaluated_scripts().size();
        auto client = connect_to(port);
        send_bytes(client, c.first);
        // The answer comes without the rest of the request, which is sent
        // only after it and never looked at.
        auto response = read_to_end(client);
        send_bytes(client, c.rest);

        auto scripts = evaluated_scripts();
        if (c.url_literal.empty()) {
            EXPECT_EQ(response, response_404);
            EXPECT_EQ(scripts.size(), before);
        } else {
            EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
            ASSERT_EQ(scripts.size(), before + 1);
            EXPECT_EQ(scripts.back(), app_link_script(c.url_literal));
        }
    }
}

TEST_F(HandBackRequests, RequestIsCutAfter4096BytesAndACutCharacterBecomesReplacement) {
    start(quick);
    const std::string head = "GET /signed-in?state=";
    // 'e' with acute accent (two bytes) straddles the 4096-byte edge.
    std::string query_text(4096 - head.size() - 1, 'a');
    std::string request = head + query_text + "\xC3\xA9" + "tail HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(static_cast<unsigned char>(request[4095]), 0xC3);

    auto response = round_trip(port, request);

    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    auto scripts = evaluated_scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], app_link_script("\"http://127.0.0.1/signed-in?state=" + query_text + "\xEF\xBF\xBD\""));
}

TEST_F(HandBackRequests, SilentClientIsAnswered404AfterTheReceiveTimeout) {
    start(quick);

    auto client = connect_to(port);
    auto response = read_to_end(client);

    EXPECT_EQ(response, response_404);
    EXPECT_TRUE(backend->requests().empty());
}

TEST_F(HandBackRequests, ClientThatLeavesBeforeTheAnswerDoesNotDisturbTheNext) {
    // The answer to a reset connection fails to go out; were that write to
    // raise SIGPIPE, it would end this test's process.
    start(quick);
    const std::vector<std::string> leaving_requests = {"", "GET /signed-in?gone HTTP/1.1\r\n\r\n"};
    for (const auto& request : leaving_requests) {
        SCOPED_TRACE(request);
        auto client = connect_to(port);
        send_bytes(client, request);
        loopback_client::reset_connection(std::move(client));
    }

    auto response = round_trip(port, "GET /signed-in?next=1 HTTP/1.1\r\n\r\n");

    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    auto scripts = evaluated_scripts();
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts.back(), app_link_script(R"("http://127.0.0.1/signed-in?next=1")"));
}

TEST_F(HandBackRequests, SimultaneousClientsAreAnsweredOneAfterAnother) {
    start({std::chrono::milliseconds(1500), std::chrono::milliseconds(1000)});

    auto silent = connect_to(port);
    auto second = connect_to(port);
    send_bytes(second, "GET /signed-in?second HTTP/1.1\r\n\r\n");
    auto second_response = read_to_end(second);

    // The silent client, accepted first, holds the listener until its
    // receive time-out; its answer is already there when the second one's is.
    pollfd ready{silent.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 1);
    EXPECT_EQ(read_to_end(silent), response_404);
    EXPECT_EQ(status_line(second_response), "HTTP/1.1 200 OK");
    EXPECT_EQ(evaluated_scripts(), std::vector<std::string>{app_link_script(R"("http://127.0.0.1/signed-in?second")")});
}

TEST_F(HandBackRequests, ReturnUrlNamesTheListenersLoopbackPort) {
    auto url = hand_back::listen(app, quick);

    ASSERT_TRUE(url.has_value());
    EXPECT_TRUE(std::regex_match(*url, std::regex(R"(http://127\.0\.0\.1:[1-9][0-9]*/signed-in)"))) << *url;
    auto response = round_trip(loopback_client::port_of(*url), "GET /signed-in?x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
}

TEST_F(HandBackRequests, AStopWakesTheListenerAndTheConnectionItServesAndClosesThePort) {
    // Receive time-out of an hour: only the stop can end this wait.
    start({std::chrono::hours(1), std::chrono::milliseconds(1000)});
    auto silent = connect_to(port);

    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(framework::stop_threads(std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << "a wait outlasted the stop";
    EXPECT_THROW(connect_to(port), std::runtime_error) << "the listener still takes connections after its thread ended";
}

// The socket descriptors open in this process.
std::vector<int> open_sockets() {
    std::vector<int> found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return found;
    while (dirent* entry = ::readdir(dir)) {
        char target[64] = {};
        auto path = std::string("/proc/self/fd/") + entry->d_name;
        bool linked = ::readlink(path.c_str(), target, sizeof target - 1) > 0;
        if (linked && std::string_view(target).starts_with("socket:")) {
            found.push_back(std::atoi(entry->d_name));
        }
    }
    ::closedir(dir);
    return found;
}

TEST_F(HandBackRequests, ListenerAndConnectionsAreNotInheritedByChildProcesses) {
    start({std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)});

    // While the listener waits for this silent client, the accepted
    // connection is open beside the listening socket and the client's one.
    auto before = open_sockets().size();
    auto client = connect_to(port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (open_sockets().size() < before + 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto sockets = open_sockets();
    EXPECT_EQ(sockets.size(), before + 2);
    for (int fd : sockets) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;

    send_bytes(client, "GET /signed-in?x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(read_to_end(client)), "HTTP/1.1 200 OK");
}

// While it lives, the process may open no descriptor below `limit`, and
// every descriptor below it is in use: opening one more fails with EMFILE.
// (A listener blocked in accept already holds the number its next
// connection gets, so the limit must lie at or below that number.)
class DescriptorsExhausted {
public:
    explicit DescriptorsExhausted(int limit) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(std::min(limit, lowest_free()));
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        int fd = ::dup(STDERR_FILENO);
        error_ = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
    }
    ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    // What an attempt to open one more descriptor failed with (0: it did not fail).
    int error() const { return error_; }

private:
    static int lowest_free() {
        int fd = ::dup(STDERR_FILENO);
        ::close(fd);
        return fd;
    }
    rlimit saved_{};
    int error_ = 0;
};

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST_F(HandBackRequests, OutOfDescriptorsTheListenerWaitsAndAnswersOnceTheyAreBack) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks need descriptors of their own, which this
    // case takes away from the whole process; the plain build runs it.
    GTEST_SKIP() << "needs a process whose runtime opens no descriptors";
#endif
    start({std::chrono::milliseconds(10000), std::chrono::milliseconds(1000), std::chrono::milliseconds(20)});
    // Both clients' sockets are made while descriptors are still free.
    auto first = loopback_client::client_socket();
    auto second = loopback_client::client_socket();
    auto sorted_sockets = [] {
        auto fds = open_sockets();
        std::sort(fds.begin(), fds.end());
        return fds;
    };
    const auto before = sorted_sockets();
    loopback_client::connect_client(first, port);
    // The listener takes the first connection and waits for its request.
    std::vector<int> accepted;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (accepted.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto now = sorted_sockets();
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(accepted));
    }
    ASSERT_EQ(accepted.size(), 1u) << "the first connection was not accepted";
    {
        // Once the first connection is answered and closed, its number is
        // above the limit: every later accept fails until the limit is back.
        DescriptorsExhausted exhausted(accepted.front());
        ASSERT_EQ(exhausted.error(), EMFILE);
        send_bytes(first, "GET /signed-in?first HTTP/1.1\r\n\r\n");
        EXPECT_EQ(status_line(read_to_end(first)), "HTTP/1.1 200 OK");
        loopback_client::connect_client(second, port);
        send_bytes(second, "GET /signed-in?after-exhaustion HTTP/1.1\r\n\r\n");
        // For a second every accept fails. A listener that retried at once
        // would spend about that second on a core; one that waits between
        // tries spends next to nothing. (A busy machine can only make a
        // spinning listener look cheaper, never a waiting one dearer.)
        const double cpu_before = cpu_seconds();
        pollfd readable{second.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&readable, 1, 1000), 0) << "answered without a descriptor to answer on";
        EXPECT_LT(cpu_seconds() - cpu_before, 0.3) << "the listener spun while it could not accept";
    }
    EXPECT_EQ(status_line(read_to_end(second)), "HTTP/1.1 200 OK");
    EXPECT_EQ(evaluated_scripts(), (std::vector<std::string>{app_link_script(R"("http://127.0.0.1/signed-in?first")"),
                                                             app_link_script(R"("http://127.0.0.1/signed-in?after-exhaustion")")}));
}

}  // namespace
