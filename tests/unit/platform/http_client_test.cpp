/*
 * Runs an HTTP client against a loopback server whose answer depends on the request path. Paths
 * give plain replies, error statuses, an echo of the request's Authorization, Content-Type or X-Kv
 * header, a 5000-byte body, or a connection held open until the test sets an event. Tests cover
 * status and body, basic auth, form and multipart posts, and a body cap that can be raised through
 * Options(). A refused connection, a total timeout and refusal of non-HTTP schemes are tested too.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/event.h"
#include "platform/http_client.h"
#include "platform/socket.h"
#include "support/loopback_http.h"

namespace {

// Answers by path, one connection at a time; "/slow" holds the connection until released.
class LoopbackServer {
public:
    // The event is set before the members are destroyed, so a handler blocked on /slow returns
    // before server_, declared last, is torn down.
    ~LoopbackServer() { release_.Set(); }
    std::string Url(const std::string& path) const { return server_.Url(path); }
    kv::Event& Release() { return release_; }

private:
    void Serve(const kvtest::HttpRequest& req, kv::TcpSocket& c) {
        // A missing header gives an empty string, so the reply body is simply empty.
        auto header = [&](const char* name) {
            auto it = req.headers.find(name);
            return it == req.headers.end() ? std::string() : it->second;
        };
        const std::string& path = req.path;
        int status = 200;
        std::string reply;
        if (path == "/auth") reply = header("authorization");
        else if (path == "/big") reply = std::string(5000, 'b');
        else if (path == "/missing") status = 404, reply = "nope";
        else if (path == "/error") status = 500, reply = "err";
        else if (path == "/echo") reply = header("content-type") + "\n" + req.body;
        else if (path == "/header") reply = header("x-kv");
        else if (path == "/slow") {
            // /slow sends nothing: it waits for the event and returns without a reply, so only the
            // client's own timeout ends the request.
            release_.Wait(kv::kInfinite);
            return;
        } else reply = "hello";
        // Each reply that is sent carries the chosen status with the reason "X" and a text/plain
        // Content-Type.
        c.SendAll(kvtest::HttpReply(std::to_string(status) + " X", reply, "Content-Type: text/plain\r\n"));
    }

    kv::Event release_{true, false};
    kvtest::LoopbackHttpServer server_{[this](const kvtest::HttpRequest& req, kv::TcpSocket& c) { Serve(req, c); }};
};

TEST(HttpClient, GetStatusesAndHeaders) {
    LoopbackServer server;
    kv::HttpClient http;
    struct Case { const char* path; long status; const char* body; } cases[] = {
        {"/", 200, "hello"}, {"/missing", 404, "nope"}, {"/error", 500, "err"},
    };
    for (auto& c : cases) {
        kv::HttpResult r = http.Get(server.Url(c.path));
        // A 404 or 500 answer still counts as ok, since a response came back; httpStatus carries
        // the code.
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
    // The server echoes the Authorization header, so the body is exactly the header the client
    // built from the user and the password, colon included.
    EXPECT_EQ(http.Get(server.Url("/auth")).body, "Basic YWRtaW46c2U6Y3JldA==");
}

TEST(HttpClient, PostsBodiesAndForms) {
    LoopbackServer server;
    kv::HttpClient http;
    kv::HttpResult r = http.Post(server.Url("/echo"), "a=1&b=2");
    // A plain Post defaults to the form content type; /echo returns the type, a newline, then the
    // body.
    EXPECT_EQ(r.body, "application/x-www-form-urlencoded\na=1&b=2");
    // Each part is name, value, file name and type; the first has no file name and the second
    // does, and the body must start with the multipart type and its boundary.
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
    // Over the cap the request fails with no partial body; a cap of exactly 5000 lets all 5000
    // bytes through.
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.error, "body too large");
    http.Options().maxBodyBytes = 5000;
    EXPECT_EQ(http.Get(server.Url("/big")).body.size(), 5000u);
}

TEST(HttpClient, RefusedAndTimedOut) {
    // Binds a listener on a free port and closes it, leaving a port where the connect is refused.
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
    // Set only after Get has returned, so the 100 ms total timeout is what ended the request;
    // setting it lets the server's handler finish.
    server.Release().Set();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.curlCode, CURLE_OPERATION_TIMEDOUT);
}

TEST(HttpClient, OnlyHttpSchemes) {
    kv::HttpClient http;
    // A file URL is not fetched: the result fails and the body stays empty.
    kv::HttpResult r = http.Get("file:///etc/passwd");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.body.empty());
}

}  // namespace
