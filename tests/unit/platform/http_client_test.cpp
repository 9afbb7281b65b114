#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/event.h"
#include "platform/http_client.h"
#include "platform/socket.h"

namespace {

// A small HTTP/1.1 server on 127.0.0.1 that answers by path, one connection at a time.
class LoopbackServer {
public:
    LoopbackServer() {
        EXPECT_TRUE(listener_.Listen(kv::kLoopback, 0));
        thread_ = std::thread([this] { Run(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        release_.Set();
        thread_.join();
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(listener_.Port()) + path;
    }
    kv::Event& Release() { return release_; }

private:
    void Run() {
        while (!stop_) {
            kv::TcpSocket c = listener_.Accept(50);
            if (c.IsOpen()) Serve(c);
        }
    }

    void Serve(kv::TcpSocket& c) {
        std::string req;
        char buf[4096];
        size_t headerEnd;
        while ((headerEnd = req.find("\r\n\r\n")) == std::string::npos) {
            long n = c.Recv(buf, sizeof buf, 10000);
            if (n <= 0) return;
            req.append(buf, static_cast<size_t>(n));
        }
        std::map<std::string, std::string> headers;
        size_t lineEnd = req.find("\r\n");
        std::string requestLine = req.substr(0, lineEnd);
        for (size_t pos = lineEnd + 2; pos < headerEnd;) {
            size_t e = req.find("\r\n", pos);
            std::string line = req.substr(pos, e - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                headers[name] = line.substr(colon + 2);
            }
            pos = e + 2;
        }
        std::string body = req.substr(headerEnd + 4);
        size_t length = headers.count("content-length") ? std::stoul(headers["content-length"]) : 0;
        while (body.size() < length) {
            long n = c.Recv(buf, sizeof buf, 10000);
            if (n <= 0) return;
            body.append(buf, static_cast<size_t>(n));
        }
        std::string path = requestLine.substr(requestLine.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        int status = 200;
        std::string reply;
        if (path == "/auth") reply = headers["authorization"];
        else if (path == "/big") reply = std::string(5000, 'b');
        else if (path == "/missing") status = 404, reply = "nope";
        else if (path == "/error") status = 500, reply = "err";
        else if (path == "/echo") reply = headers["content-type"] + "\n" + body;
        else if (path == "/header") reply = headers["x-kv"];
        else if (path == "/slow") {
            release_.Wait(kv::kInfinite);
            return;
        } else reply = "hello";
        std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n";
        c.SendAll(head + reply);
    }

    kv::TcpListener listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    kv::Event release_{true, false};
};

TEST(HttpClient, GetStatusesAndHeaders) {
    LoopbackServer server;
    kv::HttpClient http;
    struct Case { const char* path; long status; const char* body; } cases[] = {
        {"/", 200, "hello"}, {"/missing", 404, "nope"}, {"/error", 500, "err"},
    };
    for (auto& c : cases) {
        kv::HttpResult r = http.Get(server.Url(c.path));
        EXPECT_TRUE(r.ok) << c.path << " " << r.error;
        EXPECT_EQ(r.httpStatus, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    http.SetHeader("X-Kv", "value 1");
    EXPECT_EQ(http.Get(server.Url("/header")).body, "value 1");
}

TEST(HttpClient, SendsBasicAuth) {
    LoopbackServer server;
    kv::HttpClient http;
    http.SetBasicAuth("admin", "se:cret");
    EXPECT_EQ(http.Get(server.Url("/auth")).body, "Basic YWRtaW46c2U6Y3JldA==");
}

TEST(HttpClient, PostsBodiesAndForms) {
    LoopbackServer server;
    kv::HttpClient http;
    kv::HttpResult r = http.Post(server.Url("/echo"), "a=1&b=2");
    EXPECT_EQ(r.body, "application/x-www-form-urlencoded\na=1&b=2");
    r = http.PostMultipart(server.Url("/echo"), {{"user", "bob", "", ""}, {"pic", "JPEGDATA", "a.jpg", "image/jpeg"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body.rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_NE(r.body.find("name=\"user\"\r\n\r\nbob"), std::string::npos);
    EXPECT_NE(r.body.find("filename=\"a.jpg\""), std::string::npos);
    EXPECT_NE(r.body.find("JPEGDATA"), std::string::npos);
}

TEST(HttpClient, CapsTheBody) {
    LoopbackServer server;
    kv::HttpOptions o;
    o.maxBodyBytes = 1000;
    kv::HttpClient http(o);
    kv::HttpResult r = http.Get(server.Url("/big"));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.error, "body too large");
    http.Options().maxBodyBytes = 5000;
    EXPECT_EQ(http.Get(server.Url("/big")).body.size(), 5000u);
}

TEST(HttpClient, RefusedAndTimedOut) {
    uint16_t closedPort;
    {
        kv::TcpListener l;
        ASSERT_TRUE(l.Listen(kv::kLoopback, 0));
        closedPort = l.Port();
    }
    kv::HttpClient http;
    kv::HttpResult r = http.Get("http://127.0.0.1:" + std::to_string(closedPort) + "/");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.curlCode, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(r.httpStatus, 0);

    LoopbackServer server;
    http.Options().totalTimeoutMs = 100;
    r = http.Get(server.Url("/slow"));
    server.Release().Set();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.curlCode, CURLE_OPERATION_TIMEDOUT);
}

TEST(HttpClient, OnlyHttpSchemes) {
    kv::HttpClient http;
    kv::HttpResult r = http.Get("file:///etc/passwd");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.body.empty());
}

}  // namespace
