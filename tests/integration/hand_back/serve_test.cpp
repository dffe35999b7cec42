// One connection served over a socket pair, where the test holds the
// browser's end: when the answer goes out relative to the window requests,
// and a browser that takes no answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "hand_back/internal.hpp"
#include "recording_backend.hpp"

namespace {

using namespace std::chrono_literals;
using hand_back::Socket;

struct Connection {
    Socket browser, listener_side;
};

Connection connection() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {Socket(fds[0]), Socket(fds[1])};
}

void send_request(const Socket& browser, std::string_view request) {
    ASSERT_EQ(::send(browser.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
}

bool answer_arrived(int browser) {
    char byte;
    return ::recv(browser, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Notes, at each window request, whether the browser already holds part of
// the answer.
class WatchingBackend : public testing_support::RecordingBackend {
public:
    int browser = -1;
    std::vector<bool> answer_there;

    framework::Result<void> window_request(const std::string& label, framework::WindowRequest request) override {
        answer_there.push_back(answer_arrived(browser));
        return RecordingBackend::window_request(label, std::move(request));
    }
};

TEST(Serve, QueuesEveryWindowRequestBeforeTheAnswerGoesOut) {
    auto backend = std::make_shared<WatchingBackend>();
    backend->add_window("main");
    auto [browser, listener_side] = connection();
    backend->browser = browser.get();
    send_request(browser, "GET /signed-in?a=1 HTTP/1.1\r\n\r\n");

    hand_back::serve(framework::AppHandle(backend), std::move(listener_side));

    EXPECT_EQ(backend->answer_there, (std::vector<bool>{false, false, false, false}));
    EXPECT_TRUE(answer_arrived(browser.get()));
}

TEST(Serve, LeavesABrowserThatTakesNoAnswerAfterTheSendTimeOut) {
    auto backend = std::make_shared<testing_support::RecordingBackend>();
    backend->add_window("main");
    auto [browser, listener_side] = connection();
    send_request(browser, "GET /signed-in?a=1 HTTP/1.1\r\n\r\n");
    // The browser reads nothing: fill the connection until a write would wait.
    const std::string filler(4096, 'x');
    while (::send(listener_side.get(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }

    framework::AppHandle app(backend);
    auto served = std::async(std::launch::async, [&app, socket = std::move(listener_side)]() mutable {
        hand_back::serve(app, std::move(socket), {5000ms, 200ms});
    });
    const bool returned = served.wait_for(60s) == std::future_status::ready;
    browser = Socket();  // lets a write that still waits fail, so that the test ends either way
    EXPECT_TRUE(returned) << "the answer's write waited past its time-out";
    served.wait();
}

// The product's limits: 5 s for the request to arrive and 5 s for the
// answer to go out.
TEST(Serve, TheProductWaitsFiveSecondsEachWay) {
    EXPECT_EQ(hand_back::ListenerLimits{}.receive_timeout, 5s);
    EXPECT_EQ(hand_back::ListenerLimits{}.send_timeout, 5s);
}

}  // namespace
