#pragma once
// What camsim's TCP camera modules share inside: the accept loop, the stop flag every connection
// watches, the fault switch (a kind holds until cleared) and the loop of JPEG pictures they send.
// A module's Impl derives from it and adds its own records under the same lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "media.h"
#include "tcp_server.h"

namespace camsim {

struct TcpCamera {
    TcpServer server;
    std::atomic<bool> stop{false};
    mutable std::mutex lock;                  // the fault and the module's records
    std::string fault;
    std::shared_ptr<const MediaLoop> loop;    // MJPEG pictures of the configured size

    std::string Fault() const;
    void SetFault(const std::string& Kind);
    // Sleeps Ms, or until At, against the deadline in steps of at most 5 ms; returns early when
    // the camera stops.
    void Sleep(int Ms);
    void SleepUntil(std::chrono::steady_clock::time_point At);
    // Waits for the next picture's time on a fixed schedule from Next (IntervalMs apart), so the
    // time spent sending and late wake-ups do not lower the camera's rate.
    void Pace(std::chrono::steady_clock::time_point& Next, int IntervalMs);
    // Loads the pictures and serves every connection with Serve on a thread of its own.
    bool Start(uint16_t Port, int Width, int Height, TcpServer::Serve Serve, std::string* Error);
    // Ends every connection's loop, then joins them.
    void Stop();
    uint16_t Port() const { return server.Port(); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(server.Port()); }
};

// Reads into Head up to the blank line that ends a request head, until 16 KiB came or Stop is
// set; a quiet 200 ms waits again. False when the peer closed or failed first.
bool ReadRequestHead(kv::TcpSocket& S, std::string& Head, const std::atomic<bool>& Stop);

}  // namespace camsim
