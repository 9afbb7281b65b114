// A camera of the MO_P protocol over UDP on one loopback port: login, stream request, JPEG
// pictures in numbered fragments, IMA ADPCM audio and alarm notices. Records what the client
// sends; faults make it misbehave the ways real cameras do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace camsim {

struct CamMopConfig {
    std::string user = "admin";
    std::string password;
    int width = 320;
    int height = 240;
    int fps = 25;
    bool audio = true;
    int frag = 1000;
    uint32_t stamp0 = 0;
    uint16_t port = 0;
    // Non-zero: only datagrams from this loopback port (the relay's) reach the camera, as for a
    // camera behind a router that only the relay gets through.
    uint16_t onlyFromPort = 0;
    // The camera answers everything from a second port (as through a router that maps another
    // one); both ports take everything.
    bool answerFromSecond = false;
};

// Fault kinds (until cleared): "password", "nostream", "nostream01", "dropfrag0", "dropfrag2",
// "dup", "late", "reorder", "badcount", "shortvideo", "shortaudio", "jump", "wrap", "spoof",
// "silence", "big" (once: a 2000-byte fragment before the answer to the stream request), "restart"
// (once: half a frame, then frame ids from 0 again), "slow N" (N ms before each fragment), "stray"
// (once: the next login is answered from another port of the camera's address, which serves
// nothing, just before the camera's own answer), "liar N" (every login is answered from that other
// port at once and by the camera N ms later).
class CamMop {
public:
    CamMop();
    ~CamMop();
    CamMop(const CamMop&) = delete;
    CamMop& operator=(const CamMop&) = delete;

    bool Start(const CamMopConfig& config, std::string* error = nullptr);
    void Stop();
    uint16_t Port() const;

    void Fault(const std::string& kind);
    void Clear();
    void Alarm(int n);               // a 0x1A notice with this byte
    // Commands received (byte 4) with their bodies (from byte 5), in order.
    struct Datagram {
        int cmd = 0;
        std::string body;
    };
    std::vector<Datagram> Received() const;
    int Count(int cmd) const;
    uint64_t FramesSent() const;
    uint64_t Blocked() const;        // datagrams that did not come from onlyFromPort
    // The datagrams that reached the other port of the camera's address.
    std::vector<std::string> StrayHeard() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace camsim
