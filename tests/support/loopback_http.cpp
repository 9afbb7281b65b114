/*
 * Runs a single-threaded HTTP server on a loopback port for client tests, plus two client-side
 * helpers. The constructor listens on port 0, records the port the listener got and only then
 * starts the thread running Run. Run accepts connections one at a time and reads each request
 * whole through ReadRequest. It then stores the raw text under mutex_ for LastRequest, calls the
 * handler and counts it in served_. Stop sets stop_ and joins the thread, and the destructor calls
 * Stop. RawExchange and FreeServerPort do not use the server.
 */
#include "support/loopback_http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>

namespace kvtest {

namespace {
// Bound on each single receive while a request is read; a client silent for 10 s makes ReadRequest
// give up on that connection.
constexpr int kRecvMs = 10000;
}

std::string HttpReply(const std::string& status, const std::string& body, const std::string& extraHeaders) {
    // Example: status "200 OK" with body "hi" gives "HTTP/1.1 200 OK\r\nContent-Length:
    // 2\r\nConnection: close\r\n\r\nhi". extraHeaders sits before the blank line, so it must end
    // in "\r\n" itself.
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           extraHeaders + "\r\n" + body;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    EXPECT_TRUE(listener_.Listen(0));
    port_ = listener_.Port();
    thread_ = std::thread([this] { Run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

void LoopbackHttpServer::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string LoopbackHttpServer::LastRequest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

void LoopbackHttpServer::Run() {
    while (!stop_) {
        // The 50 ms accept wait lets the loop notice stop_ soon after Stop; a handler that holds
        // its connection delays this until it returns.
        kv::TcpSocket s = listener_.Accept(50);
        if (!s.IsOpen()) continue;
        HttpRequest req;
        // A request cut short, timed out or with an unparsable Content-Length is dropped: the
        // handler is not called and served_ is not counted.
        if (!ReadRequest(s, req)) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last_ = req.raw;
        }
        handler_(req, s);
        ++served_;
    }
}

bool LoopbackHttpServer::ReadRequest(kv::TcpSocket& s, HttpRequest& req) {
    std::string& raw = req.raw;
    char buf[4096];
    size_t headerEnd;
    // Reads until the blank line after the head; any body bytes that arrived with it stay in raw.
    while ((headerEnd = raw.find("\r\n\r\n")) == std::string::npos) {
        const long n = s.Recv(buf, sizeof buf, kRecvMs);
        if (n <= 0) return false;
        raw.append(buf, static_cast<size_t>(n));
    }
    const size_t lineEnd = raw.find("\r\n");
    req.requestLine = raw.substr(0, lineEnd);
    // Each header line is split at its first colon, the name lower-cased and leading spaces of the
    // value skipped. Lines without a colon are ignored, and a repeated name keeps its last value.
    for (size_t pos = lineEnd + 2; pos < headerEnd;) {
        const size_t e = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, e - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            req.headers[name] = line.substr(v);
        }
        pos = e + 2;
    }
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        try {
            length = std::stoul(it->second);
        } catch (...) {
            return false;
        }
    }
    // Example: headerEnd 40 and raw of 50 bytes means 6 body bytes so far; with Content-Length 10
    // it reads more. Extra bytes past the length stay in body.
    while (raw.size() - (headerEnd + 4) < length) {
        const long n = s.Recv(buf, sizeof buf, kRecvMs);
        if (n <= 0) return false;
        raw.append(buf, static_cast<size_t>(n));
    }
    req.body = raw.substr(headerEnd + 4);
    const size_t sp = req.requestLine.find(' ');
    // The second word of the request line, e.g. "GET /a?b HTTP/1.1" gives "/a?b"; empty when the
    // line has no space.
    req.path = sp == std::string::npos ? std::string() : req.requestLine.substr(sp + 1);
    req.path = req.path.substr(0, req.path.find(' '));
    return true;
}

std::string RawExchange(uint16_t port, const std::string& request, size_t maxRead) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    // Bounds each recv below to 10 s; a timeout makes recv return -1 and ends the read loop.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return {};
    }
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
        // Checked after appending, so the result can exceed maxRead by up to one buffer.
        if (out.size() >= maxRead) break;
    }
    close(fd);
    return out;
}

uint16_t FreeServerPort() {
    int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // When the file cannot be read, low keeps 32768.
    range >> low;
    low = std::clamp(low, 2048, 65536);
    // Spread over the free span so tests running side by side rarely try the same port.
    std::mt19937 pick(std::random_device{}());
    // Picks below the kernel's outgoing range, e.g. low 32768 gives 1024..32767.
    std::uniform_int_distribution<int> any(1024, low - 1);
    for (int tries = 0; tries < 200; ++tries) {
        const uint16_t port = static_cast<uint16_t>(any(pick));
        kv::TcpListener l;
        // A port counts as free when it binds on loopback at that moment; after 200 failed picks
        // the answer is 0.
        if (l.Listen(kv::kLoopback, port)) return port;
    }
    return 0;
}

}  // namespace kvtest
