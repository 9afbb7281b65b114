/*
 * Runs a loopback HTTP server that gives fixed answers by path, for the HTTP GET helper cases. Url
 * builds a path's address and LastRequest returns what the client last sent. The server hands each
 * parsed request, with its connected socket, to Serve.
 */
#pragma once
#include <string>

#include "support/loopback_http.h"

// Answers the GET helpers by path; "/slow" answers nothing until the client gives up.
class LoopbackHttp {
public:
    std::string Url(const std::string& path) const { return server_.Url(path); }
    std::string LastRequest() const { return server_.LastRequest(); }

private:
    void Serve(const kvtest::HttpRequest& req, kv::TcpSocket& s) {
        const std::string& path = req.path;
        if (path == "/slow") {
            char buf[4096];
            // "/slow" never replies: it reads and drops input until Recv returns 0 or the server
            // is stopping.
            while (!server_.Stopping() && s.Recv(buf, sizeof buf, 50) != 0) {
            }
            return;
        }
        std::string status = "200 OK", body, extra;
        if (path == "/ok") body = "hello";
        else if (path == "/big") body = std::string(600000, 'x');
        else if (path == "/nul") body = std::string("0123456789\0rest", 15);
        else if (path == "/404") status = "404 Not Found", body = "missing page";
        else if (path == "/500") status = "500 Server Error", body = "broken";
        else if (path == "/redirect") status = "302 Found", extra = "Location: /ok\r\n";
        else status = "404 Not Found";
        s.SendAll(kvtest::HttpReply(status, body, extra), 2000);
    }

    // The lambda captures this, so the server may not outlive the object; as a member, it is
    // destroyed along with it.
    kvtest::LoopbackHttpServer server_{[this](const kvtest::HttpRequest& req, kv::TcpSocket& s) { Serve(req, s); }};
};
