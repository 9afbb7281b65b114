// One camsim per test process and the library started against it; a recorder for the three
// procedures of an instance.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "P2PAPI.h"
#include "camsim/camsim.h"

namespace p2ptest {

constexpr const char* kCam = "ABCD123456EFGHI";        // direct, H.264 320 x 180
constexpr const char* kRelayCam = "RLAY123456EFGHI";   // relay mode
constexpr const char* kOfflineCam = "OFFL123456EFGHI";
constexpr const char* kBusyCam = "BUSY12345678901";    // one session at most
constexpr const char* kScratchCam = "SCRT12345678901"; // for tests that break things (one per test process)
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "abc123";
// A session's outcome comes within the deadlines of the fixture's server text: a first attempt
// that runs out (the directory's connect and reply, the camera's connect, the handshake: 20 s),
// its retry 10 s after it began, and the retry's own 20 s; a busy machine's key derivations
// besides.
constexpr int kWaitMs = 60000;

camsim::Simulator& Sim();
// Starts camsim and the library once per process with short time-outs.
void EnsureStarted();
// The server text the library was started with.
const std::string& ServerText();

struct Event {
    enum Kind { Message, Av, Playback } kind;
    int32_t code;               // message type, IsVideo, or 0
    std::vector<uint8_t> data;
    std::thread::id thread;
};

class Recorder {
public:
    static void OnMessage(P2PHandle h, int32_t type, const uint8_t* data, int32_t len, void* user);
    static void OnAv(P2PHandle h, int32_t isVideo, const uint8_t* data, int32_t len, void* user);
    static void OnPlayback(P2PHandle h, int32_t reserved, const uint8_t* data, int32_t len, void* user);

    // Optional hooks, run on the delivering thread after recording.
    std::function<void(P2PHandle, int32_t, const std::vector<uint8_t>&)> onMessage;
    std::function<void(P2PHandle, int32_t, const std::vector<uint8_t>&)> onAv;

    bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred, int ms = kWaitMs);
    std::vector<Event> Events();
    // Status values (message 0) in order, without the attempts that failed before their login
    // and were tried again (4, then 3, then the retry's outcome): a busy machine may let a first
    // handshake time out.
    std::vector<int32_t> Statuses();
    // Every status value in order, the retried attempts' too.
    std::vector<int32_t> AllStatuses();
    // Mode values (message 1) in order.
    std::vector<int32_t> Modes();
    bool WaitStatus(int32_t value, int ms = kWaitMs);
    // The connected session ended: a 4 after a 2. An attempt that failed before its login and was
    // tried again also reports 4, before the session that connected.
    bool WaitDropped(int ms = kWaitMs);
    size_t Count(Event::Kind kind, int32_t code = -1);
    std::vector<uint8_t> LastMessage(int32_t type);

private:
    void Add(Event e);
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// An instance wired to a recorder; destroyed at scope end.
struct Client {
    explicit Client(Recorder& r);
    ~Client();
    void Connect(const char* id, const char* user = kUser, const char* password = kPassword);
    P2PHandle h = 0;
};

// Polls a condition (every few ms) up to a bound.
bool WaitUntil(const std::function<bool()>& pred, int ms = kWaitMs);

int32_t I32(const std::vector<uint8_t>& v, size_t off);

}  // namespace p2ptest
