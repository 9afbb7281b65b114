// A stand-in P2P library linked into the test binary for frame-level cases a real camera never
// sends (short headers, lying lengths, exact message sizes). It records what the plug-in code
// calls and lets a test play the library's procedures on its own thread.
#pragma once

#include "P2PAPI.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace fakep2p {

struct Sent {
    int32_t type;
    std::vector<uint8_t> data;
};

struct State {
    std::mutex m;
    P2P_AVDataProc av = nullptr;
    P2P_MessageProc msg = nullptr;
    P2P_PlaybackProc pb = nullptr;
    void* avUser = nullptr;
    void* msgUser = nullptr;
    void* pbUser = nullptr;
    std::vector<Sent> sent;
    std::vector<std::string> calls;     // "StartVideo 1", "Connect ID", ...
};

State& Get();
void Reset();
// Plays the library: a message or a packet to the registered procedure.
void Message(int32_t type, const std::vector<uint8_t>& payload);
void Packet(const std::vector<uint8_t>& packet, bool video = true);

}  // namespace fakep2p
