// LAN search responders of the simulator: one socket per search family (SQ610, IMAGIA and MO_I,
// uiv2, CTP, HDS by broadcast and by multicast, the binary 0x10 0x10 family, the 924 series and the
// kind-4 search), each answering for every simulated device of its family.
//
// By default a responder answers only datagrams from this host's own addresses and sends
// multicast with TTL 0, so a simulator on a desktop never talks to the real LAN; tests that run
// it inside network namespaces of their own allow any peer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace camsim {

struct LanDevice {
    int kind = 0;                    // search kind 0..10 (7 has no search)
    std::string mac;                 // twelve hex digits
    std::string ip;                  // the address the device reports
    std::string mask = "255.255.255.0";
    std::string gateway;
    std::string dns1 = "8.8.8.8";
    std::string dns2;
    uint16_t httpPort = 80;
    std::string name;
    std::string version = "1.2.3";
    std::string serial;              // device ID (HDS, CTP, 924, binary)
    std::string ddnsUser, ddnsPassword, ddnsHost;
    std::string user = "admin";      // the 924 account checked by a network set
    std::string password;
    bool flag302 = false;            // 924: the byte that makes the client ignore the reply
};

struct LanOptions {
    uint32_t bindIp = 0;             // host order; 0 = every interface (namespaces), loopback in tests
    bool anyPeer = false;            // answer any source address (only inside test namespaces)
    uint32_t mcastIface = 0;         // interface address for the HDS group; 0 = by the routes
    int mcastTtl = 0;
    // Family ports; 0 binds a free one (Port() tells which).
    uint16_t sq610 = 4000, imagia = 10000, uicam = 10139, ctp = 7999, hds = 8002, bin = 6801, s924 = 8600,
             dvsnet = 19909;
    uint32_t group = 0xEFFFFFFAu;    // 239.255.255.250
};

struct LanStats {
    int queries = 0;                 // search queries answered
    int ignored = 0;                 // datagrams not answered (foreign source, unknown, malformed)
    int networkSets = 0;             // 924 network sets applied
};

class LanResponder {
public:
    LanResponder();
    ~LanResponder();
    LanResponder(const LanResponder&) = delete;
    LanResponder& operator=(const LanResponder&) = delete;

    bool Start(const LanOptions& options, std::string* error = nullptr);
    void Stop();
    void AddDevice(const LanDevice& device);
    std::vector<LanDevice> Devices() const;
    // The port a family's socket holds ("sq610", "imagia", "uicam", "ctp", "hds", "bin", "924",
    // "dvsnet"); 0 when unknown.
    uint16_t Port(const std::string& family) const;
    LanStats Stats() const;

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace camsim
