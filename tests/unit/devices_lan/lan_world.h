#pragma once
// Loopback LAN for discovery tests: camsim's responders on 127.0.0.1 (a port of their own per
// family), multicast on the loopback interface with TTL 0, and the client's search pointed at
// them. One camera per search family.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <QCoreApplication>

#include "camsim/lan_responder.h"
#include "devices/discovery/lan_search.h"
#include "support/qt_wait.h"

namespace lantest {

inline camsim::LanDevice Device(int kind) {
    camsim::LanDevice d;
    d.kind = kind;
    char mac[16];
    std::snprintf(mac, sizeof mac, "0200AABBCC%02X", kind);
    d.mac = mac;
    d.ip = "127.0.0.1";
    d.gateway = "127.0.0.1";
    d.httpPort = static_cast<uint16_t>(8000 + kind);
    d.name = "Cam " + std::to_string(kind);
    d.serial = "KVLN" + std::to_string(1000 + kind);
    d.ddnsUser = "user" + std::to_string(kind);
    d.ddnsPassword = "pw&" + std::to_string(kind);
    d.ddnsHost = "host" + std::to_string(kind) + ".example";
    d.password = "secret";
    return d;
}

using kvtest::WaitPumping;

// A responder on loopback and `net`, where a search reaches it (what the tests give the forms).
struct LoopbackLan {
    camsim::LanResponder responder;
    bool ok = false;
    std::string error;
    TLanSearchNet net;

    explicit LoopbackLan(bool oneOfEach = true) {
        camsim::LanOptions o;
        o.bindIp = 0x7F000001u;
        o.mcastIface = 0x7F000001u;
        o.mcastTtl = 0;
        o.sq610 = o.imagia = o.uicam = o.ctp = o.hds = o.bin = o.s924 = o.dvsnet = 0;
        ok = responder.Start(o, &error);
        if (oneOfEach)
            for (int k : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10}) responder.AddDevice(Device(k));
        TLanSearchNet& n = net;
        n.Broadcast = 0x7F000001u;
        n.McastIface = 0x7F000001u;
        n.McastTtl = 0;
        n.PortSq610 = responder.Port("sq610");
        n.PortImagia = responder.Port("imagia");
        n.PortUicam = responder.Port("uicam");
        n.PortCtp = responder.Port("ctp");
        n.PortHds = responder.Port("hds");
        n.PortBin = responder.Port("bin");
        n.Port924 = responder.Port("924");
        n.PortDvsnet = responder.Port("dvsnet");
        n.Local924 = n.LocalSet924 = n.LocalDefault = 0;
        n.From1 = n.From2 = n.From3 = n.From4 = n.From5 = 0;
    }
    ~LoopbackLan() { responder.Stop(); }
};

}  // namespace lantest
