#pragma once
// A stalling peer on 127.0.0.1 (port 0): it accepts every connection, reads what arrives and never
// answers, holding each connection until it is stopped, so a client meets its own time-outs. Any
// number of connections at once.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace kvtest {

class SilentPeer {
public:
    SilentPeer();
    ~SilentPeer();   // closes every held connection
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    uint16_t Port() const { return port_; }
    std::string Url(const std::string& path) const;
    // Connections accepted so far.
    int Accepted() const { return accepted_; }
    // Closes the held connections and stops accepting (the destructor does it too).
    void Stop();

private:
    void Run();
    kv::TcpListener listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace kvtest
