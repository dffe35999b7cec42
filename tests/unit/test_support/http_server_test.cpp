// The tests' loopback HTTP server: what it answers and keeps, a client that
// holds a connection open without sending, and its thread ending with it.
#include "http_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using testing_support::HttpServer;
using testing_support::LoopbackListener;

class Client {
public:
    explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(std::uint16_t(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    // Whether anything (an answer, or the end) comes within `ms`.
    bool answered_within(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    // Everything until the server closes, or what came within 20 s.
    std::string read_to_end() {
        std::string out;
        char buf[4096];
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, 20000) == 1) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, std::size_t(n));
        }
        return out;
    }

private:
    int fd_;
    bool connected_ = false;
};

int port_of(const HttpServer& server) { return std::stoi(server.origin().substr(server.origin().rfind(':') + 1)); }

std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

TEST(HttpServer, ServesThePageOfThePathAndKeepsEveryRequest) {
    HttpServer server(HttpServer::Pages{{"/page", "<p>page</p>"}});
    struct Case {
        const char* what;
        std::string request;
        std::string page;
    } cases[] = {
        {"a page, its query left out", "GET /page?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "<p>page</p>"},
        {"no page: an empty one", "GET /none HTTP/1.1\r\n\r\n", ""},
        {"a body announced in any case", "POST /post HTTP/1.1\r\nCONTENT-LENGTH: 5\r\n\r\nhello", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(port_of(server));
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        std::string response = client.read_to_end();
        EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
        EXPECT_EQ(body_of(response), c.page);
    }
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/page?x=1", "/none", "/post"}));
    EXPECT_TRUE(server.asked_for("/page?x=1"));
    EXPECT_FALSE(server.asked_for("/page"));
    EXPECT_EQ(server.body_of("/post"), "hello");
    EXPECT_EQ(server.body_of("/elsewhere"), std::nullopt);
}

TEST(HttpServer, ABodyInPiecesIsAnsweredOnceItIsWhole) {
    HttpServer server;
    Client client(port_of(server));
    ASSERT_TRUE(client.connected());
    client.send("POST /result HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello");
    // A server that answered now would have taken half the body; one that
    // is slow to would slip through here, but never fails a good one.
    EXPECT_FALSE(client.answered_within(100));
    client.send(" world");
    EXPECT_EQ(body_of(client.read_to_end()), "");
    EXPECT_EQ(server.body_of("/result"), "hello world");
}

TEST(HttpServer, AClientThatSendsNothingHoldsUpNeitherOthersNorTheServersEnd) {
    auto server = std::make_unique<HttpServer>(HttpServer::Pages{{"/page", "ok"}});
    Client silent(port_of(*server));
    ASSERT_TRUE(silent.connected());
    Client other(port_of(*server));
    other.send("GET /page HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(other.read_to_end()), "ok");
    // The silent connection is still open: the server's thread must end
    // anyway, or this never returns.
    server.reset();
}

TEST(HttpServer, ServersOneAfterAnotherOnOneListenerKeepItsOrigin) {
    LoopbackListener listener;
    std::string origin;
    for (const char* page : {"first", "second"}) {
        HttpServer server(listener, HttpServer::Pages{{"/", page}});
        EXPECT_EQ(server.origin(), listener.origin());
        Client client(listener.port());
        ASSERT_TRUE(client.connected());
        client.send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(body_of(client.read_to_end()), page);
        EXPECT_EQ(server.targets(), std::vector<std::string>{"/"}) << "a server keeps only its own requests";
    }
}

}  // namespace
