#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port 0) for the tests of HTTP clients: it reads each
// request whole (head and a Content-Length body) and hands it to the test's handler, one
// connection at a time.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/socket.h"

namespace kvtest {

struct HttpRequest {
    std::string raw;                             // head and body as received
    std::string requestLine;                     // "GET /path HTTP/1.1"
    std::string path;                            // the request target
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// A port free on 127.0.0.1 for a server the test starts itself, below the range the kernel hands
// out to outgoing connections: a port from that range, let go, may become another test's client
// end before the server binds it. 0 when none was found.
uint16_t FreeServerPort();

// A raw exchange with a server on 127.0.0.1: sends `request` as it stands and reads until the
// server closes (each wait up to 10 s, at most maxRead bytes). Empty when it cannot connect.
std::string RawExchange(uint16_t port, const std::string& request, size_t maxRead = 64 << 20);

// "HTTP/1.1 <status>" with Content-Length and "Connection: close"; extraHeaders end in "\r\n".
std::string HttpReply(const std::string& status, const std::string& body, const std::string& extraHeaders = "");

class LoopbackHttpServer {
public:
    // The handler answers on the socket (or holds it, e.g. to test a client's time-out); it runs
    // on the server's thread.
    using Handler = std::function<void(const HttpRequest&, kv::TcpSocket&)>;

    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    uint16_t Port() const { return port_; }
    std::string Url(const std::string& path) const;
    // True once the server is being stopped: a handler that holds a connection lets go then.
    bool Stopping() const { return stop_; }
    // Requests handed to the handler so far.
    int Served() const { return served_; }
    // The last request as received.
    std::string LastRequest() const;
    // Stops accepting and joins the thread (the destructor does it too).
    void Stop();

private:
    void Run();
    bool ReadRequest(kv::TcpSocket& s, HttpRequest& req);

    Handler handler_;
    kv::TcpListener listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    mutable std::mutex mutex_;
    std::string last_;
    std::thread thread_;
};

}  // namespace kvtest
