// What the JPEG-over-UDP cameras (MO_P, 906) share: a socket on one loopback port, a second
// sender on 127.0.0.2 that stands in for a stranger, the fault switch, the picture loop and the
// serving thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media.h"
#include "platform/socket.h"

namespace camsim {

struct UdpCamera {
    kv::UdpSocket sock, spoofer;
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
    void SendTo(const kv::SockAddr& to, const std::string& d) { sock.SendTo(to, d.data(), d.size()); }

    // Binds, takes the MJPEG loop of this size and runs Serve on the camera's thread.
    bool Start(uint16_t port, int width, int height, std::function<void()> Serve, std::string* error) {
        loop = GetLoop(VideoCodec::Mjpeg, width, height, 1);
        if (!loop || loop->frames.empty() || !sock.Bind(kv::kLoopback, port) || !spoofer.Bind(0x7F000002u, 0)) {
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
