#pragma once
// A gateway that answers SSDP searches on 127.0.0.1 (a UDP port of its own): it counts every
// M-SEARCH and answers each with a location on its own small HTTP server, whose description is
// whatever the test sets (by default one that names no usable service).
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "support/loopback_http.h"

namespace kvtest {

class SsdpResponder {
public:
    SsdpResponder();
    ~SsdpResponder();
    SsdpResponder(const SsdpResponder&) = delete;
    SsdpResponder& operator=(const SsdpResponder&) = delete;

    uint16_t Port() const { return port_; }          // where the searches go
    int Searches() const { return searches_; }       // M-SEARCH datagrams received
    // Usable: the description names a WANIPConnection service whose control address accepts
    // every action; otherwise it names nothing a client can use.
    void SetUsable(bool usable) { usable_ = usable; }
    int Mappings() const { return mappings_; }       // AddPortMapping actions answered

private:
    void Run();

    kv::UdpSocket sock_;
    uint16_t port_ = 0;
    std::atomic<int> searches_{0};
    std::atomic<bool> stop_{false}, usable_{false};
    std::atomic<int> mappings_{0};
    LoopbackHttpServer http_;
    std::thread thread_;
};

}  // namespace kvtest
