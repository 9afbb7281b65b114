// A camera of the 608 protocol over TCP on one loopback port: control ("MO_O"), media ("MO_V")
// and HTTP ("GET ") connections told apart by their first four bytes. Records what the client
// sends; faults make it misbehave the ways real cameras do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace camsim {

struct Cam608Config {
    std::string user = "admin";
    std::string password;
    int width = 320;
    int height = 240;
    int fps = 25;
    bool audio = true;
    int maker = 0;
    int version = 11;
    int pollMs = 50;                 // reply delay of the alarm poll
    std::string appVer = "1.5.0.1";  // get_status.cgi
    uint16_t port = 0;
};

// Fault kinds (until cleared): "password", "password5", "extuser0", "extuser4", "unknown",
// "noise" (3000 bytes of another opcode before each reply), "liepayload", "framelen0",
// "framehuge", "midframe", "wrongmagic", "stallmedia", "closecontrol", "audiofirst", "resize" (352 x 288 from the fourth frame),
// "busy" (takes no connection at all: a client's connect times out; RefusedConnects counts them).
class Cam608 {
public:
    Cam608();
    ~Cam608();
    Cam608(const Cam608&) = delete;
    Cam608& operator=(const Cam608&) = delete;

    bool Start(const Cam608Config& config, std::string* error = nullptr);
    void Stop();
    uint16_t Port() const;
    std::string Address() const;

    void Fault(const std::string& kind);
    void Clear();
    void Alarm(int code);            // the next poll answers this code (once)

    struct Message {
        std::string conn;            // "MO_O" or "MO_V"
        int opcode = 0;
        std::string payload;
    };
    std::vector<Message> Received() const;
    std::vector<std::string> HttpRequests() const;
    int MediaConnections() const;
    int ControlConnections() const;
    uint64_t FramesSent() const;
    int TalkPackets() const;         // well-formed op 3 packets
    int BadTalkPackets() const;      // op 3 with a wrong length or header
    int BadControl() const;          // control messages that did not parse
    int RefusedConnects() const;     // connection attempts dropped while "busy"

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace camsim
