// One simulated camera: its configuration, scripting state, the stateful parameter store that
// answers the camera messages, its logs, and its fake SD card. Protocol modules drive it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "camsim/camsim.h"
#include "media.h"
#include "wire.h"

namespace camsim {

struct OutMessage {
    int32_t type;
    std::vector<uint8_t> payload;
};

// A session's handle for commands from other threads (drop, alarms, ...).
class SessionLink {
public:
    virtual ~SessionLink() = default;
    enum class Cmd { Drop, Reset, Bye, Message, Fuzz, Match, Replaced };
    virtual void Post(Cmd cmd, int arg = 0, OutMessage msg = {}) = 0;
};

struct SdFile {
    std::string name;
    int64_t start;         // UTC seconds
    int seconds;           // duration
    int32_t size = -1;     // bytes of the packet sequence, computed on first use
};

// One packet of an SD file's sequence.
struct SdPacket {
    bool video;
    size_t loopIndex;      // video: frame in the loop
    int64_t timeMs;        // since the file's start
    uint32_t frameNo;
};

class Camera {
public:
    explicit Camera(const CameraConfig& cfg);

    mutable std::mutex mutex;
    CameraConfig cfg;                       // under mutex
    std::string normId;

    // Scripting, under mutex.
    int gapPending = 0;
    bool stalled = false;
    bool paused = false;
    int audioBlock = 256;
    bool pendingAtP = false;                // the last size change applies at a P frame
    uint64_t sizeVersion = 0;               // bumped on each size change
    int trueW = 0, trueH = 0;
    std::string addressHost;                // directory override
    uint16_t addressPort = 0;
    std::set<int> failSet, noAnswer;
    std::map<int, std::vector<uint8_t>> rawAnswers;   // next answer of a get type, as given (one-shot)

    // Logs, under mutex.
    std::vector<PtzEntry> ptz;
    TalkStats talk;
    std::vector<int16_t> talkPcm;           // everything heard, capped
    double talkSquares = 0;
    uint64_t talkSamples = 0;
    std::vector<SdRequest> sdLog;
    std::vector<MessageLogEntry> msgLog;
    std::atomic<uint64_t> framesSent{0};

    // Sessions, under mutex.
    std::vector<std::weak_ptr<SessionLink>> sessions;
    int liveSessions = 0;

    // Current stream shape (under mutex).
    VideoCodec codec() const { return cfg.video == "mjpeg" ? VideoCodec::Mjpeg : VideoCodec::H264; }
    std::shared_ptr<const MediaLoop> CurrentLoop();     // under mutex
    void LoopSize(int& w, int& h) const;                // under mutex
    // Size code and picture size of stream `index`: 0 the main stream (LoopSize), 1 the sub
    // stream, a second stream of another size (under mutex).
    void StreamShape(int index, uint8_t& code, int& w, int& h) const;

    // The key for a login as `user`; false for an unknown user (a random key is used then). Called
    // without `mutex`: a derivation takes a core for a tenth of a second, seconds on a busy
    // machine, and the directory and the camera's streams do not wait for it.
    bool LoginKey(const std::string& user, kv::p2p::PskKey& key, std::atomic<uint64_t>& derivations);

    // Answers one message from a client. Replies go into `out`. Session-level requests (SD
    // playback, matching) are reported through the flags.
    struct Effects {
        bool sdStart = false;
        std::string sdName;
        int32_t sdPos = 0;
        bool sdStop = false;
        bool matchStart = false;
        bool matchStop = false;
    };
    void HandleMessage(int32_t type, const uint8_t* data, size_t len, std::vector<OutMessage>& out, Effects& fx);
    void HandleTalk(const uint8_t* data, size_t len);

    // Answer payload for a get (empty when the type is not a get).
    std::vector<uint8_t> Param(int type);              // under mutex

    // SD card.
    std::vector<SdFile>& SdFiles();                    // under mutex
    int32_t SdSize(SdFile& f);                         // under mutex
    std::vector<SdPacket> SdPackets(const SdFile& f);  // under mutex
    SdFile* FindSd(const std::string& name);           // under mutex

    std::vector<uint8_t> SensorAlarm(int slot, int event);   // 96-byte record, under mutex
    std::vector<uint8_t> MatchRecord();                      // a new sensor heard while matching

    std::vector<std::shared_ptr<SessionLink>> Links();         // under mutex

private:
    void BuildStore();
    std::vector<uint8_t> DeviceInfo() const;
    std::vector<uint8_t> WifiList() const;
    std::vector<uint8_t> SensorList() const;
    std::vector<uint8_t> DateBlock() const;

    std::mutex keyMutex_;
    std::map<std::string, kv::p2p::PskKey> keys_;   // under mutex
    std::vector<uint8_t> videoBlock_, alarmBlock_, sdBlock_, ptzBlock_, armBlock_, presetBlock_;
    std::map<int, std::vector<uint8_t>> blocks_;   // 7, 15, 16, 17 and the 14/31-36 answers
    std::string text39_;
    int64_t clockOffset_ = 0;
    int32_t zone_ = -28800;
    int32_t ntpOn_ = 0;
    std::string ntpServer_ = "pool.ntp.org";
    struct Sensor {
        uint32_t code = 0;
        int32_t type = 0;
        std::string name;
        int32_t preset = 0;
    };
    std::array<Sensor, 33> sensors_{};
    std::map<int32_t, uint32_t> heard_;   // slot -> code of a sensor heard while matching, until added
    int32_t globalPreset_ = 0;
    std::vector<SdFile> sd_;
    bool sdBuilt_ = false;
};

}  // namespace camsim
