// Camera simulator: a directory and N simulated cameras on one loopback port, driven in-process by
// tests or through the `camsim` command line and its line-based control port.
//
// The first byte of a connection picks the service: 'Q' a plain directory lookup, 0x16 a TLS
// camera session. Every camera streams real H.264 (or MJPEG) and IMA ADPCM audio, keeps a stateful
// parameter store, logs PTZ and talk, and serves a fake SD card.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace camsim {

struct WifiEntry {
    std::string ssid;
    int32_t at128 = 0;   // the three integers a scan entry carries at 128, 196 and 200
    int32_t at196 = 0;
    int32_t at200 = 0;
};

struct CameraConfig {
    std::string id;                  // 14-15 characters for demo and test cameras
    std::string user = "admin";
    std::string password;
    bool online = true;
    bool relay = false;              // mode 1 in the lookup reply and the welcome
    std::string video = "h264";      // "h264" or "mjpeg"
    std::string picture = "scene";   // "scene": natural moving content at a camera's bit rate; "bars"
    uint8_t marker = 0x80;           // codec marker of the frame header
    uint8_t sizeCode = 0;            // size code of the frame header
    int fps = 25;
    int gop = 25;
    int subSizeCode = -1;            // size code of the sub stream (index 1); -1: a smaller table size
    bool audio = true;
    // The device information record (firmware version, capability word, second and third texts);
    // ApplyModel fills them for a known camera model.
    std::string version = "3.5.10.2";
    int32_t flags = 0;
    std::string text2;
    std::string text3;
    int sensors = 2;                 // sensor slots in use (of 33)
    int sdFiles = 300;
    uint8_t sdAudioType = 6;         // frame type of the sound packets of SD-card playback
    std::vector<WifiEntry> wifi;     // empty: two default networks
    int maxSessions = 0;             // 0 = unlimited; more gives "busy"
    int loginDelayMs = 0;
    int encodeDelayMs = 0;           // a slow encoder: each stream and each new size starts this much later
};

struct PtzEntry {
    int64_t timeMs;                  // wall clock, ms since the epoch
    int32_t type;                    // 3 or 6
    int32_t a;
    int32_t b;                       // 0 for message 3
};

struct TalkStats {
    uint64_t blocks = 0;
    uint64_t bytes = 0;              // ADPCM bytes received
    double rms = 0;                  // over every decoded sample
    std::vector<int16_t> lastPcm;    // the last few decoded blocks (8 kHz mono)
};

struct SdRequest {
    std::string name;
    int32_t position;                // -1 for a stop (message 48)
};

struct MessageLogEntry {
    int32_t type;
    int32_t len;
};

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;               // 0 binds a free port
    bool control = false;            // open the line-based control port
    uint16_t controlPort = 0;
    bool testHeaderFill = false;     // fill the unused first 4 header bytes with 0xA5
    int keepaliveMs = 5000;          // PING interval of the camera side
};

class Simulator {
public:
    Simulator();
    ~Simulator();                    // stops everything
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    bool Start(const Options& options, std::string* error = nullptr);
    void Stop();
    uint16_t Port() const;
    uint16_t ControlPort() const;
    std::string Address() const;     // "127.0.0.1:PORT", usable as a server text

    // Adds or replaces a camera; sessions of a replaced camera are closed.
    bool AddCamera(const CameraConfig& config);
    bool RemoveCamera(const std::string& id);      // the directory then answers "unknown ID"
    // Loads "[cam.ID]" sections of an INI file; `ids` gets the ID of each camera added, in order.
    bool LoadConfig(const std::string& path, std::string* error = nullptr, std::vector<std::string>* ids = nullptr);

    // One control command as on the control port ("online ID", "gap ID 5", ...); returns the reply
    // text, which starts with "ERR" on failure.
    std::string Command(const std::string& line);

    // Scripting (each returns false for an unknown ID).
    bool SetOnline(const std::string& id, bool online);
    bool SetRelay(const std::string& id, bool relay);
    bool SetPassword(const std::string& id, const std::string& password);
    bool SetMaxSessions(const std::string& id, int n);
    bool SetLoginDelay(const std::string& id, int ms);
    bool SetEncodeDelay(const std::string& id, int ms);
    // The directory sends clients of this camera to host:port instead (an unreachable or false
    // camera); an empty host restores the simulator's own address.
    bool SetAddress(const std::string& id, const std::string& host, uint16_t port);
    bool Drop(const std::string& id);              // FIN on every session
    bool Reset(const std::string& id);             // RST on every session
    bool Stall(const std::string& id, bool on = true);   // send nothing, answer no PING
    bool Bye(const std::string& id, int reason);   // BYE with that reason, then close
    bool Gap(const std::string& id, int frames);   // skip that many frame numbers
    bool SetSize(const std::string& id, int code, int marker = -1, bool atPFrame = false);
    bool SetTrueSize(const std::string& id, int width, int height);   // 0,0 = the code's size
    bool Pause(const std::string& id, bool on = true);                // no frames, session kept
    bool SetAudioBlock(const std::string& id, int bytes);
    bool AlarmMotion(const std::string& id);
    bool AlarmInput(const std::string& id);
    bool AlarmSensor(const std::string& id, int slot, int event = 1);
    bool Match(const std::string& id);
    bool FailSet(const std::string& id, int type);
    bool NoAnswer(const std::string& id, int type);
    bool Fuzz(const std::string& id);
    // The next answer to get message `type` is these bytes as they stand (bad counts, short
    // records); later answers come from the store again.
    bool RawAnswer(const std::string& id, int type, const std::vector<uint8_t>& payload);

    // Observation.
    std::vector<PtzEntry> PtzLog(const std::string& id) const;
    TalkStats Talk(const std::string& id) const;
    bool TalkWav(const std::string& id, const std::string& path) const;
    std::vector<SdRequest> SdLog(const std::string& id) const;
    std::vector<MessageLogEntry> MessageLog(const std::string& id) const;   // received messages
    // The current payload the camera would answer for a message type (2, 13, 20, 22, 37, 38, 52,
    // 55, 57, ...); empty for a type it does not answer.
    std::vector<uint8_t> Param(const std::string& id, int type) const;
    std::string Password(const std::string& id) const;
    int SessionCount(const std::string& id) const;
    uint64_t VideoFramesSent(const std::string& id) const;
    uint64_t KeyDerivations() const;               // PBKDF2 runs on the camera side

    // Records every byte that camera sessions receive and the directory reads, for wire checks.
    void SetCapture(bool on);
    std::vector<uint8_t> Captured() const;

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

// The device information of a camera model, as that model's cameras report it: "S5" (series 5:
// sensors matched by the camera, resolution switching only, a second firmware text) and "S57"
// (series 57: fixed sensors, quality levels and HD, no second text). False for another name.
bool ApplyModel(const std::string& model, CameraConfig& config);

// Size of a picture by frame type, marker and size code (the tables the plug-in uses);
// false when the size comes from the SPS.
bool TableSize(int frameType, int marker, int sizeCode, int* width, int* height);

// Encodes "host:port" into the 84-letter server text.
std::string EncodeServerText(const std::string& plain);

}  // namespace camsim
