// What the JPEG-over-UDP cameras (MO_P, 906) share: a socket on one loopback port, maybe a
// second port it answers from, a second sender on 127.0.0.2 that stands in for a stranger, a
// stray port of the camera's own address, the fault switch, the picture loop and the serving
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media.h"
#include "platform/socket.h"

namespace camsim {

struct UdpCamera {
    kv::UdpSocket sock, spoofer;
    // A second port the camera answers everything from, as through a router that maps another
    // one (bound by a camera whose configuration asks for it before Start).
    kv::UdpSocket alt;
    // Another port of the camera's address: it answers a login when a fault asks, and serves
    // nothing; what reaches it is kept (StrayHeard).
    kv::UdpSocket stray;
    std::vector<std::string> strayHeard;   // under lock
    // Answers of the camera held back by a fault, sent when due (camera thread only).
    struct Later {
        std::chrono::steady_clock::time_point at;
        kv::SockAddr to;
        std::string data;
    };
    std::vector<Later> later;
    std::thread thread;
    std::atomic<bool> stop{false};
    mutable std::mutex lock;
    std::string fault;
    std::shared_ptr<const MediaLoop> loop;

    ~UdpCamera() { Stop(); }

    std::string Fault() const {
        std::lock_guard<std::mutex> g(lock);
        return fault;
    }
    void SetFault(const std::string& kind) {
        std::lock_guard<std::mutex> g(lock);
        fault = kind;
    }
    // Sends D to To from the camera's port after Ms; SendDue sends what is due.
    void SendLater(const kv::SockAddr& to, const std::string& d, int ms) {
        later.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), to, d});
    }
    void SendDue() {
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < later.size();) {
            if (later[i].at > now) {
                ++i;
                continue;
            }
            SendTo(later[i].to, later[i].data);
            later.erase(later.begin() + static_cast<long>(i));
        }
    }
    // Every datagram that reached the stray port so far.
    std::vector<std::string> StrayHeard() {
        std::lock_guard<std::mutex> g(lock);
        char buf[2048];
        kv::SockAddr from;
        for (long n; (n = stray.RecvFrom(buf, sizeof buf, from, 0)) >= 0;) strayHeard.emplace_back(buf, static_cast<size_t>(n));
        return strayHeard;
    }
    // The socket the camera answers from.
    kv::UdpSocket& Out() { return alt.IsOpen() ? alt : sock; }
    void SendTo(const kv::SockAddr& to, const std::string& d) { Out().SendTo(to, d.data(), d.size()); }
    // One datagram to the camera; with a second port both are read in turn, a short wait each.
    // Second tells which one it came to.
    long Receive(uint8_t* buf, size_t size, kv::SockAddr& from, int timeoutMs, bool& second) {
        second = alt.IsOpen() && !second;
        return (second ? alt : sock).RecvFrom(buf, size, from, alt.IsOpen() ? 5 : timeoutMs);
    }

    // Binds, takes the MJPEG loop of this size and runs Serve on the camera's thread.
    bool Start(uint16_t port, int width, int height, std::function<void()> Serve, std::string* error) {
        loop = GetLoop(VideoCodec::Mjpeg, width, height, 1);
        if (!loop || loop->frames.empty() || !sock.Bind(kv::kLoopback, port) || !spoofer.Bind(0x7F000002u, 0) ||
            !stray.Bind(kv::kLoopback, 0)) {
            if (error) *error = "cannot start";
            return false;
        }
        stop = false;
        thread = std::thread(std::move(Serve));
        return true;
    }
    void Stop() {
        if (!thread.joinable()) return;
        stop = true;
        thread.join();
        sock.Close();
    }
};

}  // namespace camsim
