// The 913 camera's own requests on one loopback TCP port, answered without any library: PTZ
// requests ("GET /PTZ up HTTP/1.1" with "Authorization: user:pass") are recorded with their
// arrival time; "GET /2way.a" is answered "OK" and the talk bytes that follow are counted;
// "GET /snapshot.html&res=" answers a JPEG after a Basic check. Requests are kept raw for the
// test API and never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace camsim {

struct Cam913HttpConfig {
    std::string user = "admin";
    std::string password;
    int width = 320;
    int height = 240;
    uint16_t port = 0;
};

// Fault kinds (until cleared): "talkrefuse" (answers "NO"), "snapcut" (closes mid-picture).
class Cam913Http {
public:
    struct PTZRequest {
        std::string head;     // the raw request up to its blank line
        uint64_t tickMs = 0;  // arrival (steady clock)
    };

    Cam913Http();
    ~Cam913Http();
    Cam913Http(const Cam913Http&) = delete;
    Cam913Http& operator=(const Cam913Http&) = delete;

    bool Start(const Cam913HttpConfig& config, std::string* error = nullptr);
    void Stop();
    uint16_t Port() const;

    void Fault(const std::string& kind);
    void Clear();
    std::vector<PTZRequest> PTZRequests() const;
    // Snapshot requests served (with their heads), talk sessions opened and talk bytes received.
    std::vector<std::string> SnapshotRequests() const;
    int TalkSessions() const;
    uint64_t TalkBytes() const;
    std::vector<uint8_t> SamplePicture() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace camsim
