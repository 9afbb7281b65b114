#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/socket.h"

// A small HTTP server on 127.0.0.1 for the GET helpers.
class LoopbackHttp {
public:
    LoopbackHttp() {
        EXPECT_TRUE(listener_.Listen(0));
        port_ = listener_.Port();
        thread_ = std::thread([this] { Run(); });
    }
    ~LoopbackHttp() {
        stop_ = true;
        thread_.join();
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string LastRequest() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

private:
    void Run() {
        while (!stop_) {
            kv::TcpSocket s = listener_.Accept(50);
            if (!s.IsOpen()) continue;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                long n = s.Recv(buf, sizeof buf, 2000);
                if (n <= 0) break;
                req.append(buf, size_t(n));
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                last_ = req;
            }
            std::string path = req.substr(req.find(' ') + 1);
            path = path.substr(0, path.find(' '));
            if (path == "/slow") {  // answers nothing until the client gives up
                while (!stop_ && s.Recv(buf, sizeof buf, 50) != 0) {
                }
                continue;
            }
            std::string status = "200 OK", body, extra;
            if (path == "/ok") body = "hello";
            else if (path == "/big") body = std::string(600000, 'x');
            else if (path == "/nul") body = std::string("0123456789\0rest", 15);
            else if (path == "/404") status = "404 Not Found", body = "missing page";
            else if (path == "/500") status = "500 Server Error", body = "broken";
            else if (path == "/redirect") status = "302 Found", extra = "Location: /ok\r\n";
            else status = "404 Not Found";
            std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n" + extra + "\r\n" + body;
            s.SendAll(reply, 2000);
        }
    }

    kv::TcpListener listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string last_;
};

