// Cameras of the other UDP dialects reached through the ID dispatcher: the lookup's model text
// sends a "902" camera behind a router to the MO_P session (through the relay) and a "906" camera
// to the picture-over-UDP session; pictures reach the cell, PTZ, alarms and talk pass, and the
// stream comes back after the camera restarts while other threads keep calling the dispatcher.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "camsim/cam608.h"
#include "camsim/cam906.h"
#include "camsim/cam_mop.h"
#include "camsim/mjpeg_camera.h"
#include "codec/avi_reader.h"
#include "codec/dib.h"
#include "codec/jpeg.h"
#include "core/encodings.h"
#include "core/settings.h"
#include "core/tools.h"
#include "devices/device_services.h"
#include "devices/device_view.h"
#include "devices/rec_mgr.h"
#include "devices/remote_dev_ipx.h"
#include "devices/video_thread_608.h"
#include "devices/video_thread_608_udp.h"
#include "devices/video_thread_906_udp.h"
#include "devices/video_thread_vilar.h"
#include "devices/video_thread_ipx.h"
#include "platform/date_time.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "support/held_view.h"
#include "support/small_disk.h"
#include "support/stored_device.h"
#include "support/stream_timings.h"
#include "udp_fixture.h"
#include "support/restore.h"
#ifdef KV_DEVDLL925
#include "support/shared_sim.h"
#endif

using namespace udptest;

namespace {

void ShortTimings() {
    static std::once_flag once;
    std::call_once(once, [] { kvtest::ShortPictureStreamTimings(); });
}

struct Made {
    std::shared_ptr<TRemote_Dev_Base> dev;
    FakeAlarmMgr* alarms = nullptr;
};

// A stored device of this type addressed by its ID. The IPx types look it up by "GES" (TCPMode 1);
// the 638 types (8, 903) take lookup mode 2 from connection mode 2 and ask the ID service over
// HTTP first.
// A Rate above 0 is the device's frame rate ("VRate"); else the device's default.
Made MakeDevice(int type, const std::string& id, const std::string& password, double rate = 0) {
    AppDir();
    Sim();
    ShortTimings();
    GProxyHost = "127.0.0.1";
    GProxyPort = Sim().HttpPort();
    Made m;
    // The types of the 638 class (8, 903, 909, 913) take their lookup mode from connection mode 2.
    const bool class638 = type == 8 || type == 903 || type == 909 || type == 913;
    m.dev = kvtest::MakeStoredDevice(AppDir(), {.Type = type,
                                                .ID = id,
                                                .Address = id,
                                                .Password = password,
                                                .ConnMode = class638 ? 2 : 0,
                                                .Settings = [rate](kv::IniFile& ini) {
                                                    ini.WriteInteger("Global", "TCPMode", 1);
                                                    if (rate > 0) ini.WriteFloat("Global", "VRate", rate);
                                                },
                                                .Factories = Factories()});
    m.alarms = LastAlarmMgr().load();
    return m;
}

// The families a camera can be reached by through the dispatcher: MO_P behind a router (model
// "902", relay only), pictures over UDP (model "906"), 608 over TCP (model "902" in the same LAN),
// MJPEG over HTTP (model "904"), the outside library of type 913 (model "913", the fake library
// streams for it) and a P2P camera of the simulator through the type-925 plug-in (model "909").
enum class Family { Mop, Udp906, Tcp608, Mjpeg, Outside913, P2P };

// The fake outside library of type 913 in the program folder, held for the process: the bindings
// the dispatcher's threads make load this same instance, so the picture and pace set here are the
// ones they get.
class Library913 {
public:
    static Library913& Get() {
        static Library913 lib;
        return lib;
    }
    bool Ok() const { return FHandle != nullptr; }
    // Streams 64 x 48 JPEG pictures, Fps of them a second at most (100 at full rate).
    void Stream(int Fps) {
        std::vector<uint8_t> bgr(64 * 3 * 48, 0x80), jpeg;
        ASSERT_TRUE(kv::EncodeJpeg(bgr.data(), 64, 48, 64 * 3, true, jpeg));
        Fn<void (*)(int, int)>("fake_SetFormat")(64, 48);
        Fn<void (*)(const uint8_t*, int)>("fake_SetFrame")(jpeg.data(), static_cast<int>(jpeg.size()));
        Fn<void (*)(int)>("fake_SetPace")(Fps >= 10 ? 10 : 1000 / Fps);
    }
    void EndSession() { Fn<void (*)()>("fake_EndSession")(); }
    uint64_t Delivered() { return static_cast<uint64_t>(Fn<int (*)()>("fake_Delivered")()); }
    int Count(const char* Name) { return Fn<int (*)(const char*)>("fake_Count")(Name); }

private:
    Library913() : FHandle(dlopen((AppDir() + "913/DevDll_913.so").c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    template <typename F>
    F Fn(const char* Name) {
        return reinterpret_cast<F>(dlsym(FHandle, Name));
    }
    void* FHandle;
};

#ifdef KV_DEVDLL925
// The simulator of P2P cameras (one per process: the P2P library keeps its first server text).
camsim::Simulator& P2PSim() {
    AppDir();
    return kvtest::SharedSim();
}
#endif

// One camera of a family on a fixed loopback port, so that it can be started again there; Fps
// below 10 makes it stream slowly (the 906 camera, whose pictures are asked for one by one, by a
// pause before each chunk).
struct Camera {
    Family kind;
    int fps;
    uint16_t port = 0;
    std::unique_ptr<camsim::CamMop> m;
    std::unique_ptr<camsim::Cam906> u;
    std::unique_ptr<camsim::Cam608> t;
    std::unique_ptr<camsim::MjpegCamera> j;
    std::string p2pId;   // the P2P camera's ID, which the device is stored with as well

    explicit Camera(Family Kind, int Fps = 25) : kind(Kind), fps(Fps) { Start(); }
    ~Camera() {
#ifdef KV_DEVDLL925
        if (!p2pId.empty()) P2PSim().RemoveCamera(p2pId);
#endif
    }
    void Start() {
        switch (kind) {
            case Family::Mop: {
                camsim::CamMopConfig c;
                c.fps = fps;
                c.onlyFromPort = Sim().RelayPort();   // behind a router: only the relay gets through
                Launch(m, c);
                break;
            }
            case Family::Udp906:
                Launch(u, camsim::Cam906Config{});
                if (u && fps < 10) u->Fault("slow 30");
                break;
            case Family::Tcp608: {
                camsim::Cam608Config c;
                c.fps = fps;
                Launch(t, c);
                break;
            }
            case Family::Mjpeg: {
                camsim::MjpegCameraConfig c;
                c.fps = fps;
                Launch(j, c);
                break;
            }
            case Family::Outside913:
                // The library streams whenever a session runs; the camera has no socket here.
                ASSERT_TRUE(Library913::Get().Ok());
                Library913::Get().Stream(fps);
                port = 8913;
                break;
            case Family::P2P:
#ifdef KV_DEVDLL925
                if (p2pId.empty()) {
                    static std::atomic<int> n{0};
                    camsim::CameraConfig c;
                    c.id = "KVFAMP2P" + std::to_string(100000 + n++);   // 14 characters
                    c.password = "cam-pw";
                    c.fps = fps;
                    c.gop = fps;
                    c.sizeCode = 0;
                    ASSERT_TRUE(P2PSim().AddCamera(c));
                    p2pId = c.id;
                    port = P2PSim().Port();
                } else {
                    P2PSim().SetOnline(p2pId, true);
                }
#endif
                break;
        }
    }
    // Starts Cam with the camera password on this camera's port (a free one the first time).
    template <class Cam, class Config>
    void Launch(std::unique_ptr<Cam>& Made, Config C) {
        C.password = "cam-pw";
        C.port = port;
        Made = std::make_unique<Cam>();
        std::string err;
        ASSERT_TRUE(Made->Start(C, &err)) << err;
        port = Made->Port();
    }
    // The camera goes away: the 913 library ends its session as a camera gone would, the P2P
    // camera goes offline and drops its sessions.
    void Stop() {
        if (kind == Family::Outside913) Library913::Get().EndSession();
#ifdef KV_DEVDLL925
        if (kind == Family::P2P && !p2pId.empty()) {
            P2PSim().SetOnline(p2pId, false);
            P2PSim().Drop(p2pId);
        }
#endif
        if (m) m->Stop();
        if (u) u->Stop();
        if (t) t->Stop();
        if (j) j->Stop();
        m.reset();
        u.reset();
        t.reset();
        j.reset();
    }
    const char* Model() const {
        switch (kind) {
            case Family::Udp906: return "906";
            case Family::Mjpeg: return "904";
            case Family::Outside913: return "913";
            case Family::P2P: return "909";
            default: return "902";
        }
    }
    bool RelayOnly() const { return kind == Family::Mop; }
    // Pictures the camera has sent so far, over all its sessions.
    uint64_t Sent() const {
        if (m) return m->FramesSent();
        if (u) return u->PicturesSent();
        if (t) return t->FramesSent();
        if (j) return j->PicturesSent();
        if (kind == Family::Outside913) return Library913::Get().Delivered();
#ifdef KV_DEVDLL925
        if (!p2pId.empty()) return P2PSim().VideoFramesSent(p2pId);
#endif
        return 0;
    }
};

// A device started with a cell attached; at the end of the scope, whatever failed before, the cell
// is detached and the device stopped.
struct Running {
    Made made;
    CellView view;
    Running(int type, const std::string& id, const std::string& password, double rate = 0)
        : made(MakeDevice(type, id, password, rate)) {
        if (!made.dev) return;
        made.dev->AttachView(&view);
        made.dev->Start();
    }
    ~Running() {
        if (!made.dev) return;
        made.dev->DetachView(&view);
        made.dev->Stop();
        made.dev.reset();
    }
};

std::string NextId(const char* prefix) {
    static std::atomic<int> n{0};
    return prefix + std::to_string(1000 + n++);
}

}  // namespace

TEST(IPxFamilies, LookupChoosesTheDialectAndTheCellShowsIt) {
    struct Case {
        int type;
        const char* model;
        bool mop;
    } cases[] = {{902, "902", true}, {906, "906", false}, {8, "902", true}, {903, "906", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.type) + " " + k.model);
        Camera cam(k.mop ? Family::Mop : Family::Udp906);
        const std::string id = NextId(k.mop ? "MOPCAM" : "PICUDP");
        // "902" behind a router: relay mode and no LAN address; "906" answers on its LAN address.
        ASSERT_TRUE(Sim().AddForeignCamera(id, k.model, cam.port, k.mop));
        Running run(k.type, id, "cam-pw");
        auto& made = run.made;
        auto& view = run.view;
        ASSERT_TRUE(made.dev);
        ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= 5; }, 30000));
        EXPECT_EQ(view.width.load(), 320);
        EXPECT_EQ(made.dev->GetVideoCodec(), 2);
        EXPECT_EQ(dynamic_cast<TRemote_Dev_IPx*>(made.dev.get()) != nullptr, k.type > 900 && k.type != 903);
        auto thread = std::dynamic_pointer_cast<TVideoThread_IPx>(made.dev->GetThread());
        ASSERT_TRUE(thread);

        // PTZ: MO_P sends the movement code; the 906 dialect has none and answers True.
        EXPECT_EQ(made.dev->PTZCommand(1, 0, 0, 0, 0), 1);
        if (k.mop) {
            EXPECT_TRUE(WaitUntil([&] { return cam.m->Count(0x12) >= 1; }, 5000));
            ASSERT_TRUE(made.alarms);
            cam.m->Alarm(1);
            EXPECT_TRUE(WaitUntil([&] { return made.alarms->starts.load() >= 1; }, 10000));
            EXPECT_EQ(made.alarms->trigger.load(), 2);
            EXPECT_TRUE(WaitUntil([&] { return cam.m->Count(0x1B) >= 1; }, 5000));
            EXPECT_GT(cam.m->Blocked(), 0u);
            const auto log = Sim().RelayLog();
            EXPECT_NE(std::find(log.begin(), log.end(), "MO_"), log.end());
            EXPECT_NE(std::find(log.begin(), log.end(), "REQ"), log.end());

            // Talk goes on to the MO_P session: its format, the open notice and whole blocks as
            // 186-byte talk packets.
            int block = 0;
            WAVEFORMATEX talk{};
            thread->GetTalkFormat(block, talk);
            EXPECT_EQ(block, 640);
            EXPECT_EQ(talk.wFormatTag, 1);
            EXPECT_TRUE(thread->IsTalking());
            thread->TalkOpen();
            EXPECT_TRUE(WaitUntil([&] { return cam.m->Count(0x0A) >= 1; }, 5000));
            std::vector<uint8_t> pcm(640, 0);
            EXPECT_TRUE(WaitUntil([&] {
                thread->SendTalkData(pcm.data(), 640);
                return cam.m->Count(0x11) >= 3;
            }, 5000));
            for (const auto& d : cam.m->Received()) {
                if (d.cmd == 0x11) {
                    EXPECT_EQ(d.body.size() + 5, 186u);
                }
            }
            thread->TalkClose();
            EXPECT_TRUE(WaitUntil([&] { return cam.m->Count(0x0C) >= 1; }, 5000));
        }

        // Calls from another thread all along while the session ends and a new one replaces it:
        // none may crash, and none may wait for the replacement.
        std::atomic<bool> hammering{true};
        std::atomic<int> calls{0};
        std::thread hammer([&] {
            std::vector<uint8_t> pcm(640, 0);
            const std::string file = AppDir() + "hammer-" + id + ".avi";
            while (hammering.load()) {
                int block = 0;
                WAVEFORMATEX f{};
                thread->GetTalkFormat(block, f);
                thread->TalkOpen();
                thread->SendTalkData(pcm.data(), 640);
                thread->IsTalking();
                thread->TalkClose();
                thread->Snapshot();
                thread->SetDecode(true);
                thread->SwitchStream(0);
                thread->StartRecord(1, file, false, id);
                thread->StopRecord(1);
                ++calls;
            }
        });
        struct Join {
            std::atomic<bool>& on;
            std::thread& t;
            ~Join() {
                on = false;
                if (t.joinable()) t.join();
            }
        } join{hammering, hammer};

        // The camera goes away in the middle of its stream and comes back on the same port.
        cam.Stop();
        ASSERT_TRUE(WaitUntil([&] { return (made.dev->GetErrorBits() & ERRTYPE_VIDEO) != 0; }, 30000));
        cam.Start();
        const int before = view.frames.load();
        EXPECT_TRUE(WaitUntil([&] { return view.frames.load() >= before + 5; }, 30000));
        EXPECT_TRUE(WaitUntil([&] { return made.dev->GetErrorBits() == 0; }, 10000));
        const int done = calls.load();
        EXPECT_TRUE(WaitUntil([&] { return calls.load() >= done + 3; }, 10000)) << "a forwarded call blocks";

        made.dev->DetachView(&view);
        made.dev->Stop();
        made.dev.reset();
    }
    GProxyHost = "";
}

// The dispatcher hands the device's frame rate to the 906 session it starts, which asks its camera
// for pictures no faster (the camera answers each request at once).
TEST(IPxFamilies, The906SessionAsksAtTheDevicesFrameRate) {
    Camera cam(Family::Udp906);
    const std::string id = NextId("PICUDP");
    ASSERT_TRUE(Sim().AddForeignCamera(id, "906", cam.port, false));
    auto asked = [&] {
        size_t n = 0;
        for (const auto& r : cam.u->Requests()) n += r.rfind("GET /image.jpg", 0) == 0;
        return n;
    };
    {
        Running run(906, id, "cam-pw", 12);   // a picture every 83 ms at most
        ASSERT_TRUE(run.made.dev);
        ASSERT_TRUE(WaitUntil([&] { return run.view.frames.load() >= 2; }, 30000));
        const auto start = std::chrono::steady_clock::now();
        const size_t before = asked();
        ASSERT_TRUE(WaitUntil([&] { return run.view.frames.load() >= 12; }, 30000));
        const size_t requests = asked() - before;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LE(requests, static_cast<size_t>(ms.count() * 12 / 1000 + 2)) << ms.count() << " ms";
    }
    GProxyHost = "";
}

// The dispatcher with a family thread inside, for each family: a full-rate stream never starts
// the better-path search; a slow one does, and the path found replaces the family thread (the
// camera is asked for nothing more: one session feeds the device); a rate of 0 stops the family
// thread until a rate comes again; an error of the camera's session brings the stream back: the
// errors the dispatcher takes (MO_P, 906, 608) through a new lookup; the MJPEG and 913 threads
// begin again by themselves and raise none; the P2P thread's errors go straight to the device
// while it connects again itself, and the dispatcher looks nothing up.
namespace {

// What an error of a family's camera session does.
enum class OnError {
    Dispatcher,    // the family thread raises it to the dispatcher, which looks the camera up again
    ThreadAgain,   // the thread begins again by itself and raises nothing
    Device,        // the thread raises it straight to the device and connects again itself
};
struct FamilyKind {
    const char* name;
    Family family;
    int type;
    OnError onError;
};
void PrintTo(const FamilyKind& k, std::ostream* os) { *os << k.name; }

// The timings of every family's rows. They change only while no stream thread runs: the threads of
// earlier tests free themselves and read them until their very end.
struct FamilyTimings {
    bool shortened = (ShortTimings(), true);   // the picture families' short timings come first
    kvtest::Restore<kv::Tunable<int>> rounds{IPxTimings().BetterPathRounds, 5};   // a search chance every second
    kvtest::Restore<std::atomic<int>> errAlarm{GErrAlarmTime, 1};     // the 608 thread's error after 1 s
    // Rates measured over a whole second, as the search reads one sample of them: a short window
    // of a full-rate stream may hold too few pictures on a busy machine.
    kvtest::Restore<kv::Tunable<int>> mopStats{TimingsMop().StatisticsMs, 1000};
    kvtest::Restore<kv::Tunable<int>> udp906Stats{Timings906().StatisticsMs, 1000};
    kvtest::Restore<kv::Tunable<int>> tcp608Stats{Timings608().StatisticsMs, 1000};
    kvtest::Restore<kv::Tunable<int>> mjpegStats{VilarTimings().StatisticsMs, 1000};
    kvtest::Restore<kv::Tunable<int>> outsideStats{OutsideLibTimings().StatisticsMs, 1000};
    // A session ends for want of data only after some seconds: a stall of a loaded machine is no
    // camera gone (its error would restart the search, whose fresh thread has no rate yet).
    kvtest::Restore<kv::Tunable<int>> mopReceive{TimingsMop().ReceiveMs, 400};
    kvtest::Restore<kv::Tunable<int>> udp906Receive{Timings906().ReceiveMs, 400};
    kvtest::Restore<kv::Tunable<int>> tcp608Read{Timings608().ReadMs, 5000};
    kvtest::Restore<kv::Tunable<int>> mjpegRead{VilarTimings().ReadMs, 5000};
    // The P2P thread connects again soon after a camera has gone.
    kvtest::Restore<kv::Tunable<int>> reconnect{StreamTimeouts().ReconnectMs, 300};
};

class FamilyThreadUnderTheDispatcher : public testing::TestWithParam<FamilyKind> {
protected:
    static void SetUpTestSuite() {
        NoStreamThreads();
        Timings() = std::make_unique<FamilyTimings>();
    }
    static void TearDownTestSuite() {
        NoStreamThreads();
        Timings().reset();
    }

private:
    static void NoStreamThreads() {
        TVideoThread_Base::WaitAllEnded(30000);
        kv::ThreadRegistry::JoinAll(30000);
    }
    static std::unique_ptr<FamilyTimings>& Timings() {
        static std::unique_ptr<FamilyTimings> t;
        return t;
    }
};

}  // namespace

TEST_P(FamilyThreadUnderTheDispatcher, Rows) {
    // Counted, not copied: a copy of the whole log every few milliseconds would hold up the relay,
    // which every datagram of a relayed stream passes.
    auto count = [](const char* tag) { return Sim().RelayCount(tag); };
    const FamilyKind& f = GetParam();
    // The P2P thread counts a camera gone after some seconds without a picture, counted from its
    // connect call: its first picture comes only after the session's key exchange, seconds on a
    // loaded machine, so the program's own time holds until the camera stops in the error row.
    const bool p2p = f.family == Family::P2P;
    kvtest::Restore<std::atomic<int>> errAlarm(GErrAlarmTime, p2p ? 60 : 1);
    for (const char* row : {"full-rate round", "switch to a better path", "rate 0", "inner error"}) {
        SCOPED_TRACE(std::string(f.name) + ": " + row);
        const std::string k = row;
        const bool slow = k == "switch to a better path";
        Camera cam(f.family, slow ? 4 : 25);
        if (testing::Test::HasFatalFailure()) return;
        const std::string id = cam.p2pId.empty() ? NextId("FAM") : cam.p2pId;
        ASSERT_TRUE(Sim().AddForeignCamera(id, cam.Model(), cam.port, cam.RelayOnly()));
        Running run(f.type, id, "cam-pw");
        auto& made = run.made;
        auto& view = run.view;
        ASSERT_TRUE(made.dev);
        ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= 3; }, 30000));
        auto thread = std::dynamic_pointer_cast<TVideoThread_IPx>(made.dev->GetThread());
        ASSERT_TRUE(thread);
        EXPECT_EQ(thread->GetPathLevel(), 0);
        // The camera has stopped sending: no picture more than one in flight over a while.
        auto quiet = [&] {
            uint64_t sent = cam.Sent();
            for (int i = 0; i < 20; ++i) {
                const bool grew = WaitUntil([&] { return cam.Sent() > sent + 1; }, 1500);
                if (!grew) return true;
                sent = cam.Sent();
            }
            return false;
        };
        if (k == "full-rate round") {
            // The thread measures the pictures that reach it through the plug-in: a loaded
            // ThreadSanitizer build may never carry ten P2P pictures a second, and then every
            // search is right and this round has nothing to hold against the thread. It says so.
            const int shown = view.frames.load();
            if (!WaitUntil([&] { return thread->GetMeasuredFrameRate() >= 10; }, 30000)) {
                ASSERT_GT(view.frames.load(), shown) << "the stream stopped";
                std::cout << f.name << ": the thread measured " << thread->GetMeasuredFrameRate()
                          << " pictures a second after 30 s, too few for a full-rate round\n";
            }
            // Several search chances pass while the family thread streams at full rate: none
            // starts a search. A machine too busy to take the pictures as they come slows the rate
            // the thread measures, and a search is right then. The thread publishes the rate it
            // decides on just before (and keeps it through the search and a round after it), so
            // every search the relay counts follows a rate below 10 that the test saw since the
            // search counted before it, however late a busy relay counts it.
            using Steady = std::chrono::steady_clock;
            auto searches = count("SWC");
            bool lowSince = false;   // a rate below 10 seen since the last search counted
            const auto end = Steady::now() + std::chrono::seconds(4);
            while (Steady::now() < end) {
                if (thread->GetMeasuredFrameRate() < 10) lowSince = true;
                const auto now = count("SWC");
                if (now > searches) {
                    if (thread->GetMeasuredFrameRate() < 10) lowSince = true;
                    EXPECT_TRUE(lowSince) << "a search at full rate";
                    lowSince = false;
                }
                searches = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (k == "switch to a better path") {
            // A path to an own-protocol camera through another client, offered once the family
            // thread streams; the family's slow rate lets the search run.
            camsim::UdpCameraConfig pc;
            pc.password = "cam-pw";
            const std::string pathCam = AddCamera(pc);
            struct NoPaths {
                ~NoPaths() { Sim().SetPathReply(""); }
            } noPaths;
            ASSERT_TRUE(WaitUntil([&] { return thread->GetMeasuredFrameRate() > 0; }, 10000));
            const auto swu = count("SWU");
            Sim().SetPathReply("GWE" + Record({"peer-" + id, "127.0.0.1", "", "0",
                                               std::to_string(Sim().CameraPort(pathCam)), "0", "5", "1", "0", "1"}));
            ASSERT_TRUE(WaitUntil([&] { return count("SWU") > swu; }, 20000));
            Sim().SetPathReply("");
            EXPECT_EQ(thread->GetPathLevel(), 1);
            EXPECT_TRUE(WaitUntil([&] { return Sim().VideoFramesSent(pathCam) >= 10; }, 20000));
            const int at = view.frames.load();
            EXPECT_TRUE(WaitUntil([&] { return view.frames.load() >= at + 10; }, 20000));
            // One session feeds the device: the path's, and the family camera has gone quiet.
            EXPECT_EQ(Sim().Clients(pathCam), 1);
            EXPECT_TRUE(quiet()) << "the family thread still streams beside the path";
            EXPECT_EQ(Sim().Clients(pathCam), 1);
        } else if (k == "rate 0") {
            thread->SetFrameRate(0);
            EXPECT_EQ(thread->GetConnectState(), 3);
            EXPECT_TRUE(WaitUntil([&] { return thread->GetMeasuredFrameRate() == 0; }, 5000));
            // The family thread is gone: the camera is asked for no more pictures.
            EXPECT_TRUE(quiet());
            EXPECT_EQ(thread->GetConnectState(), 3);
            thread->SetFrameRate(25);
            const int at = view.frames.load();
            EXPECT_TRUE(WaitUntil([&] { return view.frames.load() >= at + 5; }, 30000));
        } else {
            const auto lookups = count("GES");
            const int sessions913 = Library913::Get().Count("dev_Connect");
            const int bindings913 = Library913::Get().Count("dev_Init");
            // The short time now also ends attempts begun while the camera was away, which wait
            // for it no longer; the camera's keys are known by then, so the next one is quick.
            if (p2p) GErrAlarmTime = 5;
            cam.Stop();
            if (f.onError == OnError::Dispatcher) {
                ASSERT_TRUE(WaitUntil([&] { return (made.dev->GetErrorBits() & ERRTYPE_VIDEO) != 0; }, 30000));
                // The dispatcher took the error: it looks the camera up again.
                EXPECT_TRUE(WaitUntil([&] { return count("GES") > lookups; }, 10000));
            } else if (f.family == Family::Outside913) {
                // The library's session call returned; the thread begins a new one on the same
                // binding, and the pictures go on.
                EXPECT_TRUE(WaitUntil([&] { return Library913::Get().Count("dev_Connect") > sessions913; }, 10000));
                EXPECT_EQ(Library913::Get().Count("dev_Init"), bindings913) << "the family thread was replaced";
                EXPECT_EQ(made.dev->GetErrorBits(), 0);
            } else if (f.onError == OnError::Device) {
                ASSERT_TRUE(WaitUntil([&] { return (made.dev->GetErrorBits() & ERRTYPE_VIDEO) != 0; }, 30000));
                // The error went past the dispatcher: the family thread stays and no lookup
                // follows while it tries again.
                EXPECT_FALSE(WaitUntil([&] { return count("GES") > lookups; }, 2000)) << "the dispatcher searched again";
            } else {
                // The thread raises no error: the pictures stop while it tries again.
                ASSERT_TRUE(WaitUntil([&] {
                    const int seen = view.frames.load();
                    return !WaitUntil([&] { return view.frames.load() > seen; }, 500);
                }, 10000));
            }
            cam.Start();
            const int at = view.frames.load();
            EXPECT_TRUE(WaitUntil([&] { return view.frames.load() >= at + 5; }, 30000));
            EXPECT_TRUE(WaitUntil([&] { return made.dev->GetErrorBits() == 0; }, 10000));
            if (f.onError != OnError::Dispatcher) {
                EXPECT_EQ(count("GES"), lookups) << "the family thread's own retry went through the dispatcher";
            }
        }
    }
    GProxyHost = "";
}

INSTANTIATE_TEST_SUITE_P(IPxFamilies, FamilyThreadUnderTheDispatcher,
                         testing::Values(FamilyKind{"MOP", Family::Mop, 902, OnError::Dispatcher},
                                         FamilyKind{"UDP906", Family::Udp906, 906, OnError::Dispatcher},
                                         FamilyKind{"TCP608", Family::Tcp608, 902, OnError::Dispatcher},
                                         FamilyKind{"MJPEG", Family::Mjpeg, 904, OnError::ThreadAgain},
                                         FamilyKind{"Outside913", Family::Outside913, 913, OnError::ThreadAgain}
#ifdef KV_DEVDLL925
                                         ,
                                         FamilyKind{"P2P", Family::P2P, 909, OnError::Device}
#endif
                                         ),
                         [](const testing::TestParamInfo<FamilyKind>& i) { return std::string(i.param.name); });

// A cell that draws slowly keeps no UI call waiting, in either device class: the IPx class's own
// decoding of the dialects' pictures and the 638 class's JPEG pictures from the 913 library.
TEST(IPxFamilies, TheUiThreadNeverWaitsBehindACellsPicture) {
    struct Case {
        const char* name;
        Family family;
        int type;
    } cases[] = {
        {"MO_P into the IPx class", Family::Mop, 902},
        {"MJPEG over HTTP into the IPx class", Family::Mjpeg, 904},
        {"the 913 library into the 638 class", Family::Outside913, 913},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Camera cam(c.family);
        if (testing::Test::HasFatalFailure()) return;
        const std::string id = NextId("HELD");
        ASSERT_TRUE(Sim().AddForeignCamera(id, cam.Model(), cam.port, cam.RelayOnly()));
        Made made = MakeDevice(c.type, id, "cam-pw");
        ASSERT_TRUE(made.dev);
        kvtest::HeldView held;
        CellView other;
        made.dev->AttachView(&held);
        made.dev->Start();
        kvtest::ExpectUiNeverWaitsBehindAPicture(*made.dev, held, other);
        made.dev->DetachView(&held);
        made.dev->Stop();
        made.dev.reset();
    }
    GProxyHost = "";
}

// A recording that the dispatcher writes itself (the picture families' JPEG pictures, stored as
// they come) plays the way the cell showed the camera: upright unless the device turns its
// picture, and turned when it does. Checked against what the players read from the file.
TEST(IPxFamilies, OwnRecordingsPlayTheWayTheCellShowedThePicture) {
    for (const bool turned : {false, true}) {
        SCOPED_TRACE(turned ? "turned device" : "upright device");
        Camera cam(Family::Mjpeg);
        if (testing::Test::HasFatalFailure()) return;
        const std::string id = NextId("RECJPG");
        ASSERT_TRUE(Sim().AddForeignCamera(id, cam.Model(), cam.port, cam.RelayOnly()));
        Running run(8, id, "cam-pw");
        ASSERT_TRUE(run.made.dev);
        ASSERT_FALSE(run.made.dev->GetTurnImage()) << "a new device of this class shows the picture as sent";
        run.made.dev->SetTurnImage(turned);
        ASSERT_TRUE(WaitUntil([&] { return run.view.frames.load() >= 3; }, 30000));
        auto* mgr = dynamic_cast<TRec_Mgr*>(run.made.dev->GetRecMgr(false));
        ASSERT_NE(mgr, nullptr);
        const std::string file = AppDir() + id + ".avi";
        mgr->SetOnGetFileName([file](TRemote_Dev_Base&, const std::string&, std::string& name) { name = file; });
        mgr->StartRecord();
        ASSERT_TRUE(mgr->IsRecording());
        const int at = run.view.frames.load();
        ASSERT_TRUE(WaitUntil([&] { return run.view.frames.load() >= at + 10; }, 30000));
        mgr->StopRecord(true);

        TAviReader reader;
        ASSERT_TRUE(reader.Open(file, 2)) << file;
        EXPECT_EQ(reader.VideoKind(), 2) << "stored as JPEG pictures";
        std::string text;
        ASSERT_TRUE(reader.ReadNextPicture(text, false));
        EXPECT_EQ(reader.PlanesTurned(), turned) << "the player would show it " << (reader.PlanesTurned() ? "turned" : "upright");
        // The 24-bit picture the snapshot tools take turns the same way: the stored JPEG decoded
        // upright, turned only for the turned device.
        const kv::BitmapInfoHeader out = reader.GetOutputFormat();
        const int w = out.biWidth, h = std::abs(out.biHeight);
        const uint8_t* bits = reader.GetFrameBuffer();
        ASSERT_NE(bits, nullptr);
        std::vector<uint8_t> jpg(reader.File().VideoSampleSize(reader.VideoPosition()));
        ASSERT_GT(reader.File().ReadVideo(reader.VideoPosition(), jpg.data(), jpg.size()), 0);
        std::vector<uint8_t> expected(kv::DibStride(w) * size_t(h));
        ASSERT_TRUE(DecodeJpegToDib(jpg.data(), int(jpg.size()), expected.data(), expected.size(), !turned));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bits)) << "the picture is shown the other way round";
    }
    GProxyHost = "";
}

// Edition 105 takes the camera's account from the ID service before it starts the family thread
// of a device addressed by its ID.
TEST(IPxFamilies, Edition105TakesTheAccountFromTheIdService) {
    camsim::Cam608 cam;
    camsim::Cam608Config cfg;
    cfg.user = "owner";
    cfg.password = "cam-secret";
    ASSERT_TRUE(cam.Start(cfg));
    const std::string id = NextId("ACC608C");
    ASSERT_TRUE(Sim().AddForeignCamera(id, "902", cam.Port(), false));
    Sim().SetRemoteAccount(id, "1x\x05y\x05" + TTools::EncryptBase64("owner", kv::cipher::kNameServiceKey) + "\x05" +
                                   TTools::EncryptBase64("cam-secret", kv::cipher::kNameServiceKey));
    kvtest::Restore<std::atomic<int>> edition(GVerType, 105);
    {
        Running run(902, id, "stored-wrong");
        ASSERT_TRUE(run.made.dev);
        EXPECT_TRUE(WaitUntil([&] { return run.view.frames.load() >= 3; }, 30000));
    }
    bool asked = false;
    for (const auto& r : Sim().HttpLog()) asked = asked || r == "GET /api/getremote2.asp?id=" + id + " HTTP/1.1";
    EXPECT_TRUE(asked);
    GProxyHost = "";
}

// The recordings these devices write themselves, on a small disk of the test's own: the IPx
// device's own writer (a camera of the own UDP protocol) and the dispatcher's for a picture family
// (a 638-class device on an MJPEG camera). While the disk stays full the tries say nothing in the
// camera's log: the stop is said once, and once a file holds its first picture again, the resume
// once. A file the disk refused part of grows no more when room comes back.
namespace {

struct OwnWriterCase {
    const char* name;
    int type;
    bool ipxCamera;   // the own UDP protocol's camera; else an MJPEG camera through the dispatcher
};

void PrintTo(const OwnWriterCase& c, std::ostream* os) { *os << c.name; }

using kvtest::CountOf;
using kvtest::ReadText;

class OwnWriterOnASmallDisk : public ::testing::TestWithParam<OwnWriterCase> {};

}  // namespace

TEST_P(OwnWriterOnASmallDisk, SaysTheStopAndTheResumeOnceAndLeavesNoHoles) {
    const OwnWriterCase& c = GetParam();
    kvtest::SmallDisk disk(8 << 20);
    if (!disk.Ok()) GTEST_SKIP() << disk.Error();
    std::unique_ptr<Camera> mjpeg;
    std::string id;
    if (c.ipxCamera) {
        camsim::UdpCameraConfig cfg;
        cfg.codec = 2;
        cfg.infLength = 157;
        cfg.password = "cam-pw";
        id = AddCamera(cfg);
    } else {
        mjpeg = std::make_unique<Camera>(Family::Mjpeg);
        if (testing::Test::HasFatalFailure()) return;
        id = NextId("RECFULL");
        ASSERT_TRUE(Sim().AddForeignCamera(id, mjpeg->Model(), mjpeg->port, mjpeg->RelayOnly()));
    }
    // The recorder as the program makes it, its storage folder the small disk; a failed file is
    // tried again soon, and every try asks for its folder.
    std::atomic<int> tries{0};
    TRec_Mgr::Options ro;
    ro.FailedRetryMs = 200;
    ro.SaveFolder = [&](std::string& folder) {
        ++tries;
        folder = disk.Path();
        return true;
    };
    auto factories = std::make_shared<TDeviceFactories>(*Factories());
    factories->CreateRecMgr = [ro](TRemote_Dev_Base& d, const kv::IniFile* ini) { return CreateDeviceRecMgr(d, ini, ro); };
    AppDir();
    ShortTimings();
    GProxyHost = "127.0.0.1";
    GProxyPort = Sim().HttpPort();
    const bool class638 = c.type == 8;
    Made made;
    made.dev = kvtest::MakeStoredDevice(AppDir(), {.Type = c.type,
                                                   .ID = id,
                                                   .Address = id,
                                                   .Password = "cam-pw",
                                                   .ConnMode = class638 ? 2 : 0,
                                                   .Settings = [](kv::IniFile& ini) { ini.WriteInteger("Global", "TCPMode", 1); },
                                                   .Factories = factories});
    ASSERT_TRUE(made.dev);
    CellView view;
    made.dev->AttachView(&view);
    made.dev->Start();
    struct Stop {
        std::shared_ptr<TRemote_Dev_Base>& d;
        CellView& v;
        ~Stop() {
            d->DetachView(&v);
            d->Stop();
            GProxyHost = "";
        }
    } stop{made.dev, view};
    ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= 3; }, 30000)) << "no pictures";
    auto* mgr = dynamic_cast<TRec_Mgr*>(made.dev->GetRecMgr(false));
    ASSERT_NE(mgr, nullptr);
    const std::string log = kv::EventLog::DayFilePath(made.dev->GetID(), kv::Now());
    std::string safe;
    made.dev->GetSafeID(safe);
    const std::string camDir = disk.File("video/" + safe + "/");
    // The main timer of the program ticks the device.
    auto ticking = [&](const std::function<bool()>& until) {
        return WaitUntil([&] {
            made.dev->Tick(500);
            return until();
        }, 60000);
    };
    auto files = [&] {
        std::vector<std::string> out;
        for (const auto& day : kv::ListDir(camDir, false, true))
            for (const auto& n : kv::ListDir(camDir + day + "/", true, false)) out.push_back(camDir + day + "/" + n);
        return out;
    };

    // Full from the start: the start is said, then the stop with its reason, then nothing while
    // the tries go on.
    const std::string other = disk.File("other-program.dat");
    ASSERT_GT(disk.Fill(other), 0u);
    mgr->SetRecType(1);
    int atFailure = -1;
    ASSERT_TRUE(ticking([&] {
        if (atFailure < 0 && CountOf(ReadText(log), "IDS_REC_DISKFULL:") > 0) atFailure = tries;
        return atFailure >= 0 && tries - atFailure >= 3;
    })) << ReadText(log);
    EXPECT_EQ(mgr->GetWriteError(), ENOSPC);
    std::string text = ReadText(log);
    EXPECT_EQ(CountOf(text, "IDS_REC_DISKFULL:"), 1) << text;
    EXPECT_EQ(CountOf(text, "IDS_LOG_STARTREC"), 1) << text;
    EXPECT_EQ(CountOf(text, "IDS_LOG_STOPREC"), 0) << text;
    EXPECT_EQ(files(), std::vector<std::string>{}) << "a file without a picture is no recording";

    // Room comes back: the next file holds pictures, which is said once.
    std::filesystem::remove(other);
    ASSERT_TRUE(ticking([&] { return CountOf(ReadText(log), "IDS_LOG_RECRESUMED:") == 1; })) << ReadText(log);
    const std::string resumed = mgr->GetFileName();
    EXPECT_NE(ReadText(log).find("IDS_LOG_RECRESUMED:" + made.dev->GetName() + ", " + resumed), std::string::npos)
        << ReadText(log);
    EXPECT_EQ(mgr->GetWriteError(), 0);

    // The disk fills while that file is written: its growth ends there, said once; the file keeps
    // what the disk took and grows no more when room comes back.
    ASSERT_GT(disk.Fill(other), 0u);
    ASSERT_TRUE(ticking([&] { return CountOf(ReadText(log), "IDS_REC_DISKFULL:") == 2; })) << ReadText(log);
    ASSERT_TRUE(ticking([&] { return mgr->GetFileName() != resumed; }));
    std::error_code ec;
    const auto failedSize = std::filesystem::file_size(resumed, ec);
    ASSERT_FALSE(ec) << "the file the disk took pictures of stays: " << resumed;
    const int triesAtFull = tries;
    ASSERT_TRUE(ticking([&] { return tries - triesAtFull >= 3; }));
    std::filesystem::remove(other);
    ASSERT_TRUE(ticking([&] { return CountOf(ReadText(log), "IDS_LOG_RECRESUMED:") == 2; })) << ReadText(log);
    const int at = view.frames.load();
    ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= at + 10; }, 30000));
    EXPECT_EQ(std::filesystem::file_size(resumed, ec), failedSize) << "written on after the refused write";
    text = ReadText(log);
    EXPECT_EQ(CountOf(text, "IDS_REC_DISKFULL:"), 2) << text;
    EXPECT_EQ(CountOf(text, "IDS_LOG_STARTREC"), 1) << text;
    EXPECT_EQ(CountOf(text, "IDS_LOG_STOPREC"), 0) << text;
    mgr->SetRecType(0);
}

INSTANTIATE_TEST_SUITE_P(IPxFamilies, OwnWriterOnASmallDisk,
                         ::testing::Values(OwnWriterCase{"IPxDeviceWriter", 905, true},
                                           OwnWriterCase{"DispatcherWriter", 8, false}),
                         [](const ::testing::TestParamInfo<OwnWriterCase>& info) { return std::string(info.param.name); });
