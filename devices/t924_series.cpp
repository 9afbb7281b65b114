/*
 * Runs the LAN search of the 924-series cameras. A process-wide search target, guarded by a mutex
 * and copied at the start of each search, says where the probe goes and how long to listen. Search
 * sends one four-byte probe and returns at once. A detached thread that shares ownership of the
 * socket then receives replies, parses each with ParseSearchReply and hands it to Found. It stops
 * when Found declines, the socket fails, the search runs out of empty waits or the thread is
 * terminated, and then calls Done.
 */
#include "devices/t924_series.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/socket.h"
#include "platform/thread.h"

namespace {
// Guards g_target. Target hands out a copy, so a running search keeps its settings even if
// SetTarget changes them meanwhile.
std::mutex g_lock;
T924SearchTarget g_target;

// Reads a fixed-width, NUL-padded field, clipped to the end of the datagram. For example, Off 124,
// Width 80 and Len 150 read at most 26 bytes. An offset at or past the end gives an empty string.
std::string Text(const uint8_t* Data, size_t Len, size_t Off, size_t Width) {
    if (Off >= Len) return {};
    const size_t n = std::min(Width, Len - Off);
    const char* p = reinterpret_cast<const char*>(Data + Off);
    return std::string(p, strnlen(p, n));
}
}  // namespace

void TT924Series::SetTarget(const T924SearchTarget& Target) {
    std::lock_guard<std::mutex> g(g_lock);
    g_target = Target;
}

T924SearchTarget TT924Series::Target() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_target;
}

bool TT924Series::ParseSearchReply(const uint8_t* Data, size_t Len, TLanDevInfo& Out) {
    // Everything up to the device ID must be there; the later fields are read as far as they came.
    if (!Data || Len < 124 || Data[0] != 'D' || Data[1] != 'H' || Data[2] != 0x01 || Data[3] != 0x08) return false;
    if (Len > 302 && Data[302] == 1) return false;
    TLanDevInfo d;
    d.IP = Text(Data, Len, 4, 16);
    d.Mask = Text(Data, Len, 20, 16);
    d.Gateway = Text(Data, Len, 36, 16);
    d.Dns1 = Text(Data, Len, 52, 16);
    d.Dns2 = Text(Data, Len, 68, 16);
    char mac[18];
    // The MAC bytes 84..89 and the little-endian port in bytes 90..91 lie inside the 124 bytes
    // already checked, so they are read without Text.
    std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", Data[84], Data[85], Data[86], Data[87], Data[88], Data[89]);
    d.MacText = mac;
    d.HttpPort = Data[90] | (Data[91] << 8);
    d.SerialNo = Text(Data, Len, 92, 32);
    d.DevName = Text(Data, Len, 124, 80);
    d.Version = Text(Data, Len, 204, 16);
    d.ExtraText1 = Text(Data, Len, 236, 32);
    d.ExtraText2 = Text(Data, Len, 268, 32);
    // Mode 1 only when byte 301 arrived and is 1. A shorter reply counts as mode 2.
    d.NetMode = Len > 301 && Data[301] == 1 ? 1 : 2;
    d.DdnsHost = Text(Data, Len, 324, 64);
    d.DdnsExtra = Text(Data, Len, 388, 64);
    d.DdnsUser = Text(Data, Len, 452, 32);
    d.DdnsPassword = Text(Data, Len, 484, 32);
    Out = std::move(d);
    return true;
}

int TT924Series::Search(int Port, std::function<bool(const TLanDevInfo&)> Found, std::function<void()> Done) {
    const T924SearchTarget t = Target();
    auto sock = std::make_shared<kv::UdpSocket>();
    kv::SockAddr to;
    // A nonzero target port replaces the caller's. A host that cannot be resolved fails before any
    // socket work.
    if (!kv::ResolveHost(t.Address, t.Port ? t.Port : static_cast<uint16_t>(Port), to)) return -1;
    if (!sock->Bind(0, t.LocalPort) || !sock->SetBroadcast(true)) return -1;
    const uint8_t packet[4] = {'D', 'H', 0x01, 0x01};
    if (!sock->SendTo(to, packet, sizeof packet)) return -1;
    // The lambda holds a shared_ptr to the socket and a copy of the target, so both outlive this
    // call.
    const bool started = kv::RunDetached("lan-search-924", [sock, t, Found = std::move(Found), Done = std::move(Done)](kv::Thread& self) {
        int empty = 0;
        std::vector<uint8_t> buf(2048);
        // Each wait lasts StepMs. With the defaults, 10 waits of 30 ms end the search after about
        // 300 ms without data.
        while (!self.Terminated() && empty < t.Steps) {
            kv::SockAddr from;
            const long n = sock->RecvFrom(buf.data(), buf.size(), from, t.StepMs);
            if (n == -2) {
                ++empty;   // never reset: replies do not lengthen the search
                continue;
            }
            // Any negative result other than the time-out is treated as a socket failure and ends
            // the search.
            if (n < 0) break;
            TLanDevInfo info;
            if (Found && ParseSearchReply(buf.data(), static_cast<size_t>(n), info)) {
                bool more = true;
                // Exceptions from Found and Done are swallowed, so the socket is still closed and
                // Done still runs.
                try {
                    more = Found(info);
                } catch (...) {
                }
                if (!more) break;
            }
        }
        sock->Close();
        if (Done) {
            try {
                Done();
            } catch (...) {
            }
        }
    });
    // If the thread cannot be started, the result is -1 and Done is never called.
    return started ? 0 : -1;
}
