// The plug-in binding: not-supported answers, entry-point choice, and a teardown that never frees
// the library while another thread's call is inside it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <thread>

#include "devices/dev_dll.h"
#include "devices/remote_dev_638.h"
#include "devices/video_thread_hisi.h"
#include "devices_fixture.h"
#include "platform/dyn_lib.h"

using devtest::AppDir;

namespace {
// Counters of the fake plug-in (see tests/fakes/fake_devdll).
enum { C_INIT2, C_UNIT, C_CONNECT, C_DISCONNECT, C_START, C_STOP, C_CLEARCB, C_SETPARAM, C_PTZ2, C_GETSETPARAM };

template <typename Fn>
Fn FakeFn(int type, const char* name) {
    void* h = dlopen(TDevDll::LibraryPath(type).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return nullptr;
    Fn f = reinterpret_cast<Fn>(dlsym(h, name));
    dlclose(h);
    return f;
}

int FakeCount(int type, int which) {
    auto f = FakeFn<int (*)(int)>(type, "fake_Count");
    return f ? f(which) : -1;
}

bool Loaded(int type) {
    void* h = dlopen(TDevDll::LibraryPath(type).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

std::string Cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
}
}  // namespace

TEST(DevDll, MissingLibraryAnswersNotSupported) {
    AppDir();
    const std::string cwd = Cwd();
    TDevDll dll(919);
    EXPECT_FALSE(dll.Loaded());
    EXPECT_FALSE(dll.Init("server"));
    EXPECT_EQ(dll.Connect(0), -1);
    EXPECT_EQ(dll.Start(), -1);
    EXPECT_EQ(dll.PutAuth("u", "p"), -1);
    EXPECT_EQ(dll.PTZ(1, 2, 3, ""), -1);
    EXPECT_EQ(dll.SetTalkData(nullptr, 0), -1);
    EXPECT_EQ(dll.DecodeOneFrame(nullptr, 0, nullptr), -1);
    EXPECT_FALSE(dll.IsNetConnected());
    EXPECT_FALSE(dll.SDFileStop());
    dll.Unit();
    EXPECT_EQ(Cwd(), cwd);
}

TEST(DevDll, MissingEntryPointsAnswerNotSupportedOthersWork) {
    AppDir();
    const std::string cwd = Cwd();
    TDevDll dll(913);   // the minimal fake
    ASSERT_TRUE(dll.Loaded());
    EXPECT_FALSE(dll.Init("")) << "no dev_Init to fall back on";
    EXPECT_TRUE(dll.Init("server"));
    EXPECT_GE(FakeCount(913, C_GETSETPARAM), 2) << "parameter relays set in every case";
    EXPECT_EQ(dll.Connect(0), 0);
    EXPECT_EQ(dll.Start(), 0);
    struct Case { const char* name; int got; } cases[] = {
        {"Stop", dll.Stop()},
        {"DisConnect", dll.DisConnect()},
        {"PutAuth", dll.PutAuth("u", "p")},
        {"PutIP", dll.PutIP("id", "h", 80, 0, 0, 0)},
        {"StartRec", dll.StartRec(0, "/tmp/x.avi", false)},
        {"PTZ", dll.PTZ(14, 1, 0, "")},
        {"TalkOpen", dll.TalkOpen()},
        {"GetParam", dll.GetParam(9985)},
        {"SetWiFi", dll.SetWiFi(nullptr)},
        {"CreateVDecoder", dll.CreateVDecoder()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, -1) << c.name;
    EXPECT_FALSE(dll.IsNetConnected());
    dll.Unit();
    EXPECT_EQ(dll.Handle(), nullptr);
    EXPECT_EQ(FakeCount(913, C_UNIT), 1);
    EXPECT_EQ(Cwd(), cwd) << "binding never changes the current directory";
}

TEST(DevDll, PrefersTheRicherPtzEntryPoint) {
    AppDir();
    TDevDll dll(911);   // the full fake exports dev_PTZ2 but not dev_PTZ
    ASSERT_TRUE(dll.Init("s"));
    EXPECT_EQ(dll.PTZ(14, 2, 0, ""), 7);
    EXPECT_EQ(FakeCount(911, C_PTZ2), 1);
    dll.Unit();
}

// The binding takes alarm type 10001 as the recording notice only from a plug-in that exports
// the optional dev_SendsRecordNotice: ours does, the fakes (full and minimal) do not.
TEST(DevDll, OnlyAPluginThatSaysSoSendsTheRecordingNotice) {
    AppDir();
    struct Case { int type; bool notice; } cases[] = {
#ifdef KV_DEVDLL925
        {925, true},
#endif
        {911, false},
        {913, false},
    };
    for (const auto& c : cases) {
        TDevDll dll(c.type);
        ASSERT_TRUE(dll.Loaded()) << c.type;
        EXPECT_EQ(dll.SendsRecordNotice(), c.notice) << c.type;
    }
}

TEST(StreamThread, TeardownWaitsForACallInsideThePlugin) {
    AppDir();
    // A type-911 device runs the plug-in stream thread against the full fake, addressed directly.
    auto dev = devtest::MakeStoredDevice(911, "blocking", "127.0.0.1", "pw");
    ASSERT_TRUE(dev);
    dev->Start();
    auto thread = std::dynamic_pointer_cast<TVideoThread_Hisi>(dev->GetThread());
    ASSERT_TRUE(thread);
    ASSERT_TRUE(devtest::WaitUntil([&] { return thread->HasBinding() && FakeCount(911, C_START) >= 1; }));
    const int unitsBefore = FakeCount(911, C_UNIT);
    const int clearsBefore = FakeCount(911, C_CLEARCB);
    auto block = FakeFn<void (*)(int)>(911, "fake_Block");
    auto inside = FakeFn<int (*)()>(911, "fake_Inside");
    ASSERT_TRUE(block && inside);
    block(1);
    std::thread caller([&] { thread->SetParam(1, nullptr, 0); });
    ASSERT_TRUE(devtest::WaitUntil([&] { return inside() == 1; }));

    // Stop clears the callbacks once itself (StopVideo); the thread clears them again as its
    // teardown begins.
    dev->Stop();   // returns at once; the thread ends on its own
    std::weak_ptr<TVideoThread_Base> weak = thread;
    thread.reset();
    ASSERT_TRUE(devtest::WaitUntil([&] { return FakeCount(911, C_CLEARCB) >= clearsBefore + 2; }));
    // Teardown has begun and is waiting for the call: nothing is freed under it.
    EXPECT_EQ(FakeCount(911, C_UNIT), unitsBefore);
    EXPECT_TRUE(Loaded(911));

    block(0);
    caller.join();
    ASSERT_TRUE(TVideoThread_Base::WaitAllEnded(30000));
    EXPECT_FALSE(Loaded(911)) << "the library goes after the thread left it";
    EXPECT_TRUE(devtest::WaitUntil([&] { return weak.expired(); }));
}
