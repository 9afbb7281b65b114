/*
 * Supplies the shared fixture for the P2P tests: one camera simulator, started once per process
 * with five cameras, and the library initialised against its address. A recorder collects what an
 * instance's three callbacks deliver, under a mutex, and wakes tests waiting on a predicate over
 * those events; its query methods filter that list. A client wires one library instance to a
 * recorder and tears it down at scope end. A global test environment deinitialises the library and
 * then stops the simulator after all tests.
 */
#include "p2p_fixture.h"
#include "support/wait.h"

namespace p2ptest {

camsim::Simulator& Sim() {
    // Allocated and never deleted, so the simulator stays valid during static destruction; the
    // environment's tear-down stops it instead.
    static camsim::Simulator* sim = new camsim::Simulator();
    return *sim;
}

class LibraryEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        // The library is shut down while the simulator still runs, then the simulator is stopped.
        P2PAPI_DeInitial();
        Sim().Stop();
    }
};

static std::string gServerText;
const std::string& ServerText() { return gServerText; }

void EnsureStarted() {
    static std::once_flag once;
    // An ASSERT failing inside this lambda only returns from it, and call_once then counts as
    // done, so a failed start is not tried again by later tests.
    std::call_once(once, [] {
        camsim::Options opt;
        opt.testHeaderFill = true;
        std::string error;
        ASSERT_TRUE(Sim().Start(opt, &error)) << error;
        // Each camera gets the shared defaults first; the tweak runs after them, so a per-camera
        // setting overrides a default.
        auto add = [](const char* id, auto tweak) {
            camsim::CameraConfig c;
            c.id = id;
            c.user = kUser;
            c.password = kPassword;
            c.sizeCode = 1;   // 320 x 180: cheap to encode under the sanitizers
            c.sdFiles = 300;
            tweak(c);
            ASSERT_TRUE(Sim().AddCamera(c));
        };
        add(kCam, [](camsim::CameraConfig&) {});
        add(kRelayCam, [](camsim::CameraConfig& c) { c.relay = true; });
        add(kOfflineCam, [](camsim::CameraConfig& c) { c.online = false; });
        add(kBusyCam, [](camsim::CameraConfig& c) { c.maxSessions = 1; });
        add(kScratchCam, [](camsim::CameraConfig&) {});
        // Kept in a global so that ServerText returns exactly the text the library was started
        // with.
        gServerText = Sim().Address() + ";connect_ms=4000;handshake_ms=8000;keepalive_ms=2000";
        ASSERT_EQ(P2PAPI_InitialWithServer(gServerText.c_str()), 0);
    });
}

void Recorder::Add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    // Every waiter re-checks its predicate against the list that now holds the new event.
    cv_.notify_all();
}

void Recorder::OnMessage(P2PHandle h, int32_t type, const uint8_t* data, int32_t len, void* user) {
    auto* r = static_cast<Recorder*>(user);
    // The payload is copied, recorded with the delivering thread's id, and the same copy is passed
    // to the optional hook, which runs after the lock is released.
    std::vector<uint8_t> v(data, data + len);
    r->Add({Event::Message, type, v, std::this_thread::get_id()});
    if (r->onMessage) r->onMessage(h, type, v);
}

void Recorder::OnAv(P2PHandle h, int32_t isVideo, const uint8_t* data, int32_t len, void* user) {
    auto* r = static_cast<Recorder*>(user);
    std::vector<uint8_t> v(data, data + len);
    r->Add({Event::Av, isVideo, v, std::this_thread::get_id()});
    if (r->onAv) r->onAv(h, isVideo, v);
}

void Recorder::OnPlayback(P2PHandle, int32_t, const uint8_t* data, int32_t len, void* user) {
    auto* r = static_cast<Recorder*>(user);
    // Playback events always carry code 0 and have no hook.
    r->Add({Event::Playback, 0, std::vector<uint8_t>(data, data + len), std::this_thread::get_id()});
}

bool Recorder::WaitFor(const std::function<bool(const std::vector<Event>&)>& pred, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs under the mutex; a false return means it still failed when the time ran
    // out.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(events_); });
}

std::vector<Event> Recorder::Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the callers below iterate without holding the lock.
    return events_;
}

std::vector<int32_t> Recorder::AllStatuses() {
    std::vector<int32_t> out;
    for (const Event& e : Events())
        if (e.kind == Event::Message && e.code == 0 && e.data.size() == 4) out.push_back(I32(e.data, 0));
    return out;
}

std::vector<int32_t> Recorder::Statuses() {
    std::vector<int32_t> all = AllStatuses(), out;
    for (size_t i = 0; i < all.size(); ++i) {
        // A 4 followed by a 3 is a retried attempt and both are skipped, but only when a value
        // follows them: {3, 4, 3, 2, 4} gives {3, 2, 4}, while a trailing 4, 3 is kept.
        if (all[i] == 4 && i + 2 < all.size() && all[i + 1] == 3) {
            ++i;
            continue;
        }
        out.push_back(all[i]);
    }
    return out;
}

std::vector<int32_t> Recorder::Modes() {
    std::vector<int32_t> out;
    for (const Event& e : Events())
        if (e.kind == Event::Message && e.code == 1 && e.data.size() == 4) out.push_back(I32(e.data, 0));
    return out;
}

// True once any recorded status equals the value, including one recorded before the call.
bool Recorder::WaitStatus(int32_t value, int ms) {
    return WaitFor(
        [value](const std::vector<Event>& ev) {
            for (const Event& e : ev)
                if (e.kind == Event::Message && e.code == 0 && e.data.size() == 4 && I32(e.data, 0) == value) return true;
            return false;
        },
        ms);
}

bool Recorder::WaitDropped(int ms) {
    return WaitFor(
        [](const std::vector<Event>& ev) {
            bool connected = false;
            for (const Event& e : ev) {
                if (e.kind != Event::Message || e.code != 0 || e.data.size() != 4) continue;
                const int32_t s = I32(e.data, 0);
                // A 4 counts only after a 2 has been seen: {3, 4, 3, 2} is not a drop, {3, 2, 4}
                // is.
                if (s == 2) connected = true;
                else if (s == 4 && connected) return true;
            }
            return false;
        },
        ms);
}

size_t Recorder::Count(Event::Kind kind, int32_t code) {
    size_t n = 0;
    for (const Event& e : Events())
        if (e.kind == kind && (code < 0 || e.code == code)) ++n;
    return n;
}

// Gives the payload of the last message of this type, or an empty vector if there was none.
std::vector<uint8_t> Recorder::LastMessage(int32_t type) {
    std::vector<uint8_t> out;
    for (const Event& e : Events())
        if (e.kind == Event::Message && e.code == type) out = e.data;
    return out;
}

Client::Client(Recorder& r) {
    // The library must be initialised before an instance is created; the recorder is the
    // callbacks' user pointer, so it has to outlive the client.
    EnsureStarted();
    EXPECT_EQ(P2PAPI_CreateInstance(&h), 0);
    P2PAPI_SetAVDataCallBack(h, &Recorder::OnAv, &r);
    P2PAPI_SetMessageCallBack(h, &Recorder::OnMessage, &r);
    P2PAPI_SetPlaybackAVDataCallBack(h, &Recorder::OnPlayback, &r);
}

Client::~Client() {
    // A handle still 0 means there is nothing to close.
    if (!h) return;
    P2PAPI_SetAVDataCallBack(h, nullptr, nullptr);
    P2PAPI_SetMessageCallBack(h, nullptr, nullptr);
    P2PAPI_SetPlaybackAVDataCallBack(h, nullptr, nullptr);
    P2PAPI_Close(h);
    P2PAPI_DestroyInstance(h);
}

void Client::Connect(const char* id, const char* user, const char* password) {
    // A failed ASSERT here returns only from Connect, not from the calling test.
    ASSERT_EQ(P2PAPI_Connect(h, id, user, password, 29), 0);
}

bool WaitUntil(const std::function<bool()>& pred, int ms) { return kvtest::WaitUntil(pred, ms); }

int32_t I32(const std::vector<uint8_t>& v, size_t off) {
    // A read that would run past the end yields 0; memcpy reads the four bytes in host byte order
    // at any alignment.
    if (off + 4 > v.size()) return 0;
    int32_t x;
    std::memcpy(&x, v.data() + off, 4);
    return x;
}

}  // namespace p2ptest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new p2ptest::LibraryEnvironment());
    return RUN_ALL_TESTS();
}
