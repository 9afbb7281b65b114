// A picture-over-UDP camera (model "906") on one loopback UDP port: a login request, then one
// JPEG per picture request in 900-byte chunks closed by an end marker; missing chunks are sent
// again on request. Faults make it misbehave the ways real cameras do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace camsim {

struct Cam906Config {
    std::string user = "admin";
    std::string password;
    int width = 320;
    int height = 240;
    int loginAnswerType = 42;        // 4, 42 or 17
    // The camera answers everything from a second port (as through a router that maps another
    // one for the camera's own datagrams); both ports take everything.
    bool answerFromSecond = false;
    uint16_t port = 0;
};

// Fault kinds (until cleared): "password" (no login answer), "gap" (chunk 2 left out, sent on
// request), "gapnoresend", "dropfirst", "lenlie", "noend", "dup", "short", "spoof", "slow N" (N ms
// before each chunk), "zeroflood" (once: 20000 empty chunks at new offsets, no end marker),
// "oversize" (every picture padded to 4 MB, past the 3 MB a client keeps of one; "oversize N": the
// next N pictures only, then it behaves), "stray" (once: the next login is answered from another
// port of the camera's address, which serves nothing, just before the camera's own answer),
// "liar N" (every login is answered from that other port at once and by the camera N ms later).
class Cam906 {
public:
    Cam906();
    ~Cam906();
    Cam906(const Cam906&) = delete;
    Cam906& operator=(const Cam906&) = delete;

    bool Start(const Cam906Config& config, std::string* error = nullptr);
    void Stop();
    uint16_t Port() const;

    void Fault(const std::string& kind);
    void Clear();
    // Texts of the requests received (type 42 and 45), in order; offsets asked for again.
    std::vector<std::string> Requests() const;
    std::vector<uint32_t> Resends() const;
    int Logins() const;
    // The datagrams that reached the other port of the camera's address.
    std::vector<std::string> StrayHeard() const;
    // Picture requests that came to the second port (answerFromSecond).
    int PicturesAskedAtSecond() const;
    uint64_t PicturesSent() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace camsim
