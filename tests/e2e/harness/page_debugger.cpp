/*
 * Drives a page of the app's web view through the engine's remote inspector. env() points the
 * app's inspector HTTP server at a loopback port, targets() reads that server's HTML list of
 * pages, and attach() opens a WebSocket to the chosen page's socket path, with the handshake and
 * framing written by hand. Each evaluation is a Runtime.evaluate command wrapped in
 * Target.sendMessageToTarget for the page's inner target, whose id note_event keeps current from
 * the events it sees. run() builds on evaluate() to wait for a promise by polling a slot on
 * window. The socket, the unread bytes in buffer_ and the target id form the connection's state,
 * and disconnect() clears all three.
 */
#include "page_debugger.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <regex>

namespace e2e {
namespace {

// A connection to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL makes a closed peer give an error here instead of raising SIGPIPE, whose
        // default would end the test program. A zero or negative return ends the loop as a
        // failure.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads what is there into `into`, waiting until `deadline`; false on
// end of stream, error or time out.
bool read_some(int fd, std::string& into, Clock::time_point deadline) {
    // The time left, in milliseconds, becomes the poll timeout, so repeated calls share one
    // deadline instead of each waiting afresh.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    // One recv takes at most 16384 bytes; callers loop until they have what they need.
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Base64 with '=' padding: a last group of one or two bytes still gives four characters. So "ab"
// (0x61 0x62) gives v = 0x616200 and the output YWI=.
std::string base64(const std::string& bytes) {
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

std::string random_bytes(std::size_t n) {
    // Seeded once from random_device and shared by every call; each byte is the low eight bits of
    // one draw. The bytes feed the handshake key and the frame masks.
    static std::mt19937 generator{std::random_device{}()};
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(generator() & 0xff);
    return out;
}

}  // namespace

PageDebugger::~PageDebugger() { disconnect(); }

Environment PageDebugger::env() const {
    // The app must be launched with this variable for targets() and attach() to find the server on
    // port_.
    return {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port_)}};
}

std::vector<PageDebugger::Target> PageDebugger::targets() const {
    int fd = connect_loopback(port_);
    if (fd < 0) return {};
    std::string page;
    const auto deadline = Clock::now() + 5s;
    // With Connection: close, the loop reads until the server ends the stream or the 5-second
    // deadline passes. If the connection cannot be made, the list is empty.
    if (send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        while (read_some(fd, page, deadline)) {
        }
    ::close(fd);
    // Each page is a row: its URL, then the button that opens the debugger
    // on its socket.
    static const std::regex row(R"re(class="targeturl">([^<]*)</div>.*?'(/socket/[0-9]+/[0-9]+/[A-Za-z]+)')re");
    std::vector<Target> found;
    for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it)
        found.push_back({(*it)[1].str(), (*it)[2].str()});
    return found;
}

bool PageDebugger::attach(const std::string& url_prefix, std::chrono::milliseconds timeout) {
    // Drops any earlier connection first, since buffer_ and target_ belong to a single connection.
    disconnect();
    const auto deadline = Clock::now() + timeout;
    std::optional<Target> target;
    // Reads the page list every 250 ms until some URL starts with url_prefix. When several pages
    // match, the last one listed is taken.
    wait_until([&] {
        for (const auto& t : targets())
            if (t.url.rfind(url_prefix, 0) == 0) target = t;
        return target.has_value();
    }, timeout, 250ms);
    if (!target) {
        error_ = "no page to debug at " + url_prefix;
        return false;
    }
    fd_ = connect_loopback(port_);
    if (fd_ < 0) {
        error_ = "the debugging server does not accept connections";
        return false;
    }
    // Sixteen random bytes, base64-encoded, form the handshake key. The server's answer is checked
    // only for the 101 status.
    const std::string key = base64(random_bytes(16));
    if (!send_all(fd_, "GET " + target->socket_path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                           "\r\nSec-WebSocket-Version: 13\r\n\r\n")) {
        error_ = "the debugging server closed the connection";
        disconnect();
        return false;
    }
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!read_some(fd_, buffer_, deadline)) {
            error_ = "the debugging server did not answer the upgrade";
            disconnect();
            return false;
        }
    const std::string head = buffer_.substr(0, end);
    // Bytes after the blank line already belong to WebSocket frames, so they stay in buffer_ for
    // receive().
    buffer_.erase(0, end + 4);
    if (head.find(" 101 ") == std::string::npos) {
        error_ = "the debugging server refused the upgrade: " + head.substr(0, head.find('\r'));
        disconnect();
        return false;
    }
    // The engine announces the page's inner target, to which evaluations go.
    while (target_.empty()) {
        // Messages that arrive before the announcement only pass through note_event. The loop ends
        // once note_event records a page target, or fails at the attach deadline.
        auto message = receive(deadline);
        if (!message) {
            error_ = "the debugging server announced no page target";
            disconnect();
            return false;
        }
        note_event(nlohmann::json::parse(*message, nullptr, false));
    }
    return true;
}

std::optional<nlohmann::json> PageDebugger::run(const std::string& script, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The script becomes the body of an async function, so it may await and return. The wrapping
    // evaluation returns at once, and the settled value or error is written later to a numbered
    // slot on window. Each run has its own slot, so runs never read each other's results.
    const std::string slot = "window.__kestrovaE2eRuns[" + std::to_string(++next_run_) + "]";
    auto started = evaluate("(() => { window.__kestrovaE2eRuns = window.__kestrovaE2eRuns || {};\n"
                            "(async () => {\n" + script + "\n})().then(\n"
                            "  (value) => { " + slot + " = {ok: true, value: value === undefined ? null : value}; },\n"
                            "  (error) => { " + slot + " = {ok: false, error: String(error)}; });\n"
                            "return true; })()",
                            deadline);
    if (!started || *started != true) return std::nullopt;
    std::optional<nlohmann::json> outcome;
    // Polls the slot every 100 ms. While the slot is unset, JSON.stringify gives "null", which
    // leaves outcome empty, so polling goes on until the slot holds an ok/value or ok/error
    // object, or the deadline passes.
    wait_until([&] {
        auto text = evaluate("JSON.stringify(" + slot + " ?? null)", deadline);
        if (text && text->is_string()) {
            auto parsed = nlohmann::json::parse(text->get<std::string>(), nullptr, false);
            if (!parsed.is_null() && !parsed.is_discarded()) outcome = parsed;
        }
        return outcome.has_value() || Clock::now() >= deadline;
    }, timeout, 100ms);
    return outcome;
}

std::optional<nlohmann::json> PageDebugger::evaluate(const std::string& expression, Clock::time_point deadline) {
    if (fd_ < 0) {
        error_ = "not attached to a page";
        return std::nullopt;
    }
    // The same id goes on both the outer and the inner command. The outer command's own reply is
    // passed over; the answer is the inner reply carried by a Target.dispatchMessageFromTarget
    // event with that id.
    const int id = ++next_id_;
    const nlohmann::json inner = {{"id", id},
                                  {"method", "Runtime.evaluate"},
                                  {"params", {{"expression", expression}, {"returnByValue", true}}}};
    const nlohmann::json outer = {{"id", id},
                                  {"method", "Target.sendMessageToTarget"},
                                  {"params", {{"targetId", target_}, {"message", inner.dump()}}}};
    if (!send_text(outer.dump())) return std::nullopt;
    // Every message read while waiting goes through note_event, so target changes during an
    // evaluation are not lost. Messages that do not parse are skipped.
    while (auto message = receive(deadline)) {
        auto parsed = nlohmann::json::parse(*message, nullptr, false);
        if (parsed.is_discarded()) continue;
        note_event(parsed);
        if (parsed.value("method", "") != "Target.dispatchMessageFromTarget") continue;
        auto answer = nlohmann::json::parse(parsed["params"].value("message", ""), nullptr, false);
        if (answer.is_discarded() || answer.value("id", 0) != id) continue;
        if (answer.contains("error")) {
            error_ = answer["error"].dump();
            return std::nullopt;
        }
        const auto& result = answer["result"];
        if (result.value("wasThrown", false)) {
            error_ = result["result"].dump();
            return std::nullopt;
        }
        // With returnByValue, the result carries the value itself. A result without a value, such
        // as undefined, becomes JSON null.
        return result["result"].contains("value") ? result["result"]["value"] : nlohmann::json(nullptr);
    }
    error_ = "the page did not answer in time";
    return std::nullopt;
}

void PageDebugger::note_event(const nlohmann::json& message) {
    if (!message.is_object()) return;
    const auto method = message.value("method", "");
    // A new target of type page replaces target_. A committed provisional target supplies the new
    // id, or leaves the old one if the field is missing.
    if (method == "Target.targetCreated") {
        const auto& info = message["params"]["targetInfo"];
        if (info.value("type", "") == "page") target_ = info.value("targetId", "");
    } else if (method == "Target.didCommitProvisionalTarget") {
        target_ = message["params"].value("newTargetId", target_);
    }
}

bool PageDebugger::send_text(const std::string& text) {
    // A client's frames are masked (RFC 6455): one final text frame.
    std::string frame(1, static_cast<char>(0x81));
    // Lengths below 126 go in the second byte, lengths up to 65535 in two more bytes, and larger
    // ones in eight, big-endian, with the mask bit set. A 200-byte text gives 0x81, 0xFE, 0x00,
    // 0xC8, then the four mask bytes and the masked payload.
    if (text.size() < 126) {
        frame += static_cast<char>(0x80 | text.size());
    } else if (text.size() < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(text.size() >> 8);
        frame += static_cast<char>(text.size() & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((text.size() >> shift) & 0xff);
    }
    const std::string mask = random_bytes(4);
    frame += mask;
    // Byte i of the text is XORed with mask byte i mod 4.
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    if (send_all(fd_, frame)) return true;
    error_ = "the debugging server closed the connection";
    return false;
}

std::optional<std::string> PageDebugger::receive(Clock::time_point deadline) {
    std::string message;
    for (;;) {
        // need() reads into buffer_ until it holds n bytes or the deadline passes, so a frame
        // split over several reads is put back together. Bytes of any following frame stay in
        // buffer_.
        auto need = [&](std::size_t n) {
            while (buffer_.size() < n)
                if (!read_some(fd_, buffer_, deadline)) return false;
            return true;
        };
        if (!need(2)) return std::nullopt;
        const auto b0 = static_cast<unsigned char>(buffer_[0]), b1 = static_cast<unsigned char>(buffer_[1]);
        std::size_t header = 2;
        std::uint64_t length = b1 & 0x7f;
        // 126 and 127 mean the real length follows in 2 or 8 big-endian bytes, and the header
        // grows by those bytes.
        if (length == 126 || length == 127) {
            const std::size_t bytes = length == 126 ? 2 : 8;
            if (!need(2 + bytes)) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[2 + i]);
            header += bytes;
        }
        if (!need(header + length)) return std::nullopt;
        const std::string payload = buffer_.substr(header, length);
        buffer_.erase(0, header + length);
        const unsigned opcode = b0 & 0x0f;
        // A close frame ends the connection's use, and no message is returned.
        if (opcode == 0x8) {
            error_ = "the debugging server closed the connection";
            return std::nullopt;
        }
        if (opcode == 0x9) {  // ping: answer with a pong of the same payload
            std::string pong(1, static_cast<char>(0x8a));
            pong += static_cast<char>(0x80 | payload.size());
            const std::string mask = random_bytes(4);
            pong += mask;
            for (std::size_t i = 0; i < payload.size(); ++i) pong += static_cast<char>(payload[i] ^ mask[i % 4]);
            send_all(fd_, pong);
            continue;
        }
        // Only continuation (0) and text (1) frames add to the message; other opcodes are passed
        // over. The message is complete once a frame's FIN bit (0x80 of the first byte) is set.
        if (opcode != 0x0 && opcode != 0x1) continue;
        message += payload;
        if (b0 & 0x80) return message;
    }
}

// Leaves the object ready for another attach(); the destructor calls it too.
void PageDebugger::disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    target_.clear();
}

}  // namespace e2e
