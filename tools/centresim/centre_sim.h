// Local alarm centre for tests and the demo: takes "ALS" registrations and "ECH" keep-alives on
// its UDP port and pushes "ALR" alarms from that same socket to every endpoint holding an ID.
// A second socket sends spoofed datagrams so tests can check the client refuses them.
#pragma once

#include "platform/socket.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace centresim {

struct Endpoint {
    std::set<std::string> ids;          // as registered
    int als = 0, ech = 0;
    std::vector<size_t> idsPerAls;
    std::string sequence;               // 'A' per ALS, 'E' per ECH, in arrival order
    std::chrono::steady_clock::time_point lastSeen;
};

class CentreSim {
public:
    // port 0 picks a free one; ip in host order.
    explicit CentreSim(uint16_t port = 0, uint32_t ip = kv::kLoopback);
    ~CentreSim();
    bool Start();
    void Stop();
    uint16_t Port() const { return port_; }

    // Sends "ALR" type 0x05 value 0x05 id to every endpoint holding the ID (ignoring case);
    // answers how many got it.
    int Push(const std::string& id, int type, int value);
    // Any bytes from the centre's socket, or from a second socket (spoofing), to an endpoint.
    bool SendRaw(const kv::SockAddr& to, const std::string& bytes, bool fromOtherSocket = false);

    std::map<std::string, Endpoint> Endpoints() const;   // by "ip:port"
    int TotalAls() const;
    int TotalEch() const;
    void Reset();

private:
    void Loop();

    uint16_t port_;
    uint32_t ip_;
    kv::UdpSocket sock_, other_;
    mutable std::mutex lock_;
    std::map<std::string, Endpoint> eps_;
    std::map<std::string, kv::SockAddr> addrs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace centresim
