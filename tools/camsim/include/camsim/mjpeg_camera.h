// An MJPEG camera on its own loopback HTTP port: any GET starts a multipart stream of JPEG
// pictures; faults make the stream misbehave the ways real cameras do. Requests are logged raw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace camsim {

struct MjpegCameraConfig {
    std::string user = "admin";
    std::string password;
    bool auth = true;                // check Basic (the Base64 text with or without a trailing "=")
    int width = 320;
    int height = 240;
    int fps = 25;
    std::string vendor;              // "vid=WORD" in the head when set
    std::string alarmField;          // "alarm=" + 2 fillers + this 6-character value in each part
    bool chunked = false;            // Transfer-Encoding: chunked
    bool bare = false;               // pictures back to back, no boundary or part headers
    uint16_t port = 0;
};

// Fault kinds (until cleared): "401a", "401b", "401c", "splithead", "spliteoi", "twoinone",
// "huge", "alarmcut", "midpic", "closeafterhead", "stall" (after the head, or mid-stream from the
// next picture on), "badjpeg", "ffrun" (once: a start marker and 8 MiB of 0xFF bytes).
class MjpegCamera {
public:
    MjpegCamera();
    ~MjpegCamera();
    MjpegCamera(const MjpegCamera&) = delete;
    MjpegCamera& operator=(const MjpegCamera&) = delete;

    bool Start(const MjpegCameraConfig& config, std::string* error = nullptr);
    void Stop();
    uint16_t Port() const;
    std::string Address() const;     // "127.0.0.1:PORT"

    void Fault(const std::string& kind);
    void Clear();
    // Raw request heads, in order.
    std::vector<std::string> Requests() const;
    int Connections() const;
    // Pictures fully written (faulty parts not counted).
    uint64_t PicturesSent() const;
    // The JPEG the stream sends (the first of the loop), for comparisons.
    std::vector<uint8_t> SamplePicture() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace camsim
