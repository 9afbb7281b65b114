// Cameras of the other UDP dialects reached through the ID dispatcher: the lookup's model text
// sends a "902" camera behind a router to the MO_P session (through the relay) and a "906" camera
// to the picture-over-UDP session; pictures reach the cell, PTZ, alarms and talk pass, and the
// stream comes back after the camera restarts while other threads keep calling the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "camsim/cam608.h"
#include "camsim/cam906.h"
#include "camsim/cam_mop.h"
#include "core/encodings.h"
#include "core/settings.h"
#include "core/tools.h"
#include "devices/device_services.h"
#include "devices/device_view.h"
#include "devices/rec_mgr.h"
#include "devices/remote_dev_ipx.h"
#include "devices/video_thread_906_udp.h"
#include "devices/video_thread_608_udp.h"
#include "devices/video_thread_ipx.h"
#include "support/stored_device.h"
#include "support/stream_timings.h"
#include "udp_fixture.h"
#include "support/restore.h"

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
Made MakeDevice(int type, const std::string& id, const std::string& password) {
    AppDir();
    Sim();
    ShortTimings();
    GProxyHost = "127.0.0.1";
    InstallFactories();
    GProxyPort = Sim().HttpPort();
    Made m;
    m.dev = kvtest::MakeStoredDevice(AppDir(), {.Type = type,
                                                .ID = id,
                                                .Address = id,
                                                .Password = password,
                                                .ConnMode = type == 8 || type == 903 ? 2 : 0,
                                                .Settings = [](kv::IniFile& ini) { ini.WriteInteger("Global", "TCPMode", 1); }});
    m.alarms = LastAlarmMgr().load();
    return m;
}

// One camera of either dialect on a fixed loopback port, so that it can be started again there.
struct Camera {
    bool mop;
    uint16_t port = 0;
    std::unique_ptr<camsim::CamMop> m;
    std::unique_ptr<camsim::Cam906> u;

    explicit Camera(bool Mop) : mop(Mop) { Start(); }
    void Start() {
        std::string err;
        if (mop) {
            camsim::CamMopConfig c;
            c.password = "cam-pw";
            c.port = port;
            c.onlyFromPort = Sim().RelayPort();   // behind a router: only the relay gets through
            m = std::make_unique<camsim::CamMop>();
            ASSERT_TRUE(m->Start(c, &err)) << err;
            port = m->Port();
        } else {
            camsim::Cam906Config c;
            c.password = "cam-pw";
            c.port = port;
            u = std::make_unique<camsim::Cam906>();
            ASSERT_TRUE(u->Start(c, &err)) << err;
            port = u->Port();
        }
    }
    void Stop() {
        if (m) m->Stop();
        if (u) u->Stop();
        m.reset();
        u.reset();
    }
};

// A device started with a cell attached; at the end of the scope, whatever failed before, the cell
// is detached and the device stopped.
struct Running {
    Made made;
    CellView view;
    Running(int type, const std::string& id, const std::string& password) : made(MakeDevice(type, id, password)) {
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
        Camera cam(k.mop);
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

// The dispatcher with a family thread inside (the 906 dialect): a full-rate stream never starts
// the better-path search, a rate of 0 stops the family thread until a rate comes again, and an
// inner error ends it for a new search that brings the stream back.
TEST(IPxFamilies, FamilyThreadUnderTheDispatcher) {
    kvtest::Restore<int> rounds(IPxTimings().BetterPathRounds, 5);   // a search chance every second
    for (const char* row : {"full-rate round", "rate 0", "inner error"}) {
        SCOPED_TRACE(row);
        const std::string k = row;
        Camera cam(false);
        const std::string id = NextId("FAMUDP");
        ASSERT_TRUE(Sim().AddForeignCamera(id, "906", cam.port, false));
        Running run(906, id, "cam-pw");
        auto& made = run.made;
        auto& view = run.view;
        ASSERT_TRUE(made.dev);
        ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= 5; }, 30000));
        auto thread = std::dynamic_pointer_cast<TVideoThread_IPx>(made.dev->GetThread());
        ASSERT_TRUE(thread);
        if (k == "full-rate round") {
            ASSERT_TRUE(WaitUntil([&] { return thread->GetMeasuredFrameRate() >= 10; }, 10000));
            auto swc = [] {
                const auto log = Sim().RelayLog();
                return std::count(log.begin(), log.end(), "SWC");
            };
            const auto before = swc();
            // Several search chances pass while the family thread streams at full rate.
            EXPECT_FALSE(WaitUntil([&] { return swc() > before; }, 4000));
        } else if (k == "rate 0") {
            thread->SetFrameRate(0);
            EXPECT_TRUE(WaitUntil([&] { return thread->GetMeasuredFrameRate() == 0; }, 5000));
            // The family thread is gone: the camera is asked for no more pictures.
            const uint64_t sent = cam.u->PicturesSent();
            EXPECT_FALSE(WaitUntil([&] { return cam.u->PicturesSent() > sent + 1; }, 1500));
            thread->SetFrameRate(25);
            const int at = view.frames.load();
            EXPECT_TRUE(WaitUntil([&] { return view.frames.load() >= at + 5; }, 30000));
        } else {
            cam.Stop();
            ASSERT_TRUE(WaitUntil([&] { return (made.dev->GetErrorBits() & ERRTYPE_VIDEO) != 0; }, 30000));
            cam.Start();
            const int at = view.frames.load();
            EXPECT_TRUE(WaitUntil([&] { return view.frames.load() >= at + 5; }, 30000));
        }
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
