// Many browsers at once: 200 connections opened together, a third of them
// silent, every one answered in turn and the process carrying on. The silent
// ones close their side at once, so that the receive limit is long enough
// for a client on a loaded machine to send its request in time (the limit
// itself has a test of its own).
#include <atomic>
#include <thread>

#include "loopback_client.hpp"

namespace {

TEST_F(HandBackListener, TwoHundredSimultaneousConnectionsAreAllAnswered) {
    start({std::chrono::seconds(10), std::chrono::seconds(10)});
    constexpr int clients = 200;

    std::vector<std::string> status(clients);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (!go) std::this_thread::yield();
            try {
                auto socket = loopback_client::connect_to(port);
                if (i % 3 != 0) {
                    auto request = "GET /signed-in?client=" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
                    loopback_client::send_bytes(socket, request);
                } else {
                    ::shutdown(socket.get(), SHUT_WR);
                }
                status[i] = loopback_client::status_line(loopback_client::read_to_end(socket));
            } catch (const std::exception& e) {
                status[i] = e.what();
            }
        });
    }
    while (ready < clients) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();

    int accepted = 0;
    for (int i = 0; i < clients; ++i) {
        EXPECT_EQ(status[i], i % 3 == 0 ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") << "client " << i;
        if (i % 3 != 0) ++accepted;
    }
    EXPECT_EQ(evaluated_scripts().size(), static_cast<std::size_t>(accepted));

    // The listener goes on serving afterwards.
    auto after = loopback_client::round_trip(port, "GET /signed-in?after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(loopback_client::status_line(after), "HTTP/1.1 200 OK");
}

}  // namespace
