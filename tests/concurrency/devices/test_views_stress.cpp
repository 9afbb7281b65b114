// Cells attach and detach while four cameras stream through the plug-in: no call reaches a cell
// after it was detached, snapshots stay whole, and stopping leaves no handler running. A cell that
// draws slowly never keeps the UI thread waiting for the device.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <thread>

#include "devices/dev_dll.h"
#include "devices/remote_dev_638.h"
#include "devices_fixture.h"
#include "support/held_view.h"

using devtest::TestView;
using devtest::WaitUntil;

TEST(DeviceViews, TheUiThreadNeverWaitsBehindACellsPicture) {
    // The plug-in's planes (a P2P camera of the simulator) and the 24-bit pictures of a plug-in
    // that gives no planes (the fake of type 912).
    struct Case {
        const char* name;
        int type;
    } cases[] = {{"planes", 922}, {"24-bit pictures", 912}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* fake = nullptr;
        std::string id = "KVHELDVIEW000" + std::to_string(c.type % 10);
        if (c.type == 912) {
            devtest::AppDir();
            fake = dlopen(TDevDll::LibraryPath(912).c_str(), RTLD_NOW | RTLD_LOCAL);
            ASSERT_TRUE(fake) << dlerror();
            reinterpret_cast<void (*)(int, int, int, int, int)>(dlsym(fake, "fake_SetStream"))(64, 48, 20, 0, 0);
        } else {
            devtest::AddCamera(id, "pw");
        }
        auto dev = devtest::MakeStoredDevice(c.type, "held-" + std::to_string(c.type), c.type == 912 ? "127.0.0.1" : id, "pw");
        ASSERT_TRUE(dev);
        kvtest::HeldView held;
        TestView other;
        dev->AttachView(&held);
        dev->Start();
        kvtest::ExpectUiNeverWaitsBehindAPicture(*dev, held, other);
        dev->DetachView(&held);
        dev->Stop();
        dev.reset();
        EXPECT_TRUE(TVideoThread_Base::WaitAllEnded(60000));
        if (fake) {
            reinterpret_cast<void (*)(int, int, int, int, int)>(dlsym(fake, "fake_SetStream"))(0, 0, 0, 0, 0);
            dlclose(fake);
        }
    }
}

// A cell bound to its device again from inside a pass over the views (a settings dialog closed
// with OK re-binds every cell) detaches and attaches itself: the pass calls each cell once and
// ends. The cells stop re-binding after a few calls, so that a pass that came back to them ends.
TEST(DeviceViews, ACellBoundAgainFromInsideAPassIsCalledOnce) {
    auto dev = devtest::MakeStoredDevice(922, "rebound", "KVREBOUND00001", "pw");
    ASSERT_TRUE(dev);
    struct Rebinding : TestView {
        TRemote_Dev_Base* device = nullptr;
        int calls = 0;
        void UpdateView() override {
            if (++calls > 5) return;
            device->DetachView(this);
            device->AttachView(this);
        }
    } first, second;
    first.device = second.device = dev.get();
    dev->AttachView(&first);
    dev->AttachView(&second);
    dev->UpdateViews();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(dev->ViewCount(), 2);
    dev->UpdateViews();
    EXPECT_EQ(first.calls, 2);
    EXPECT_EQ(second.calls, 2);
    dev->DetachView(&first);
    dev->DetachView(&second);
    EXPECT_EQ(dev->ViewCount(), 0);
}

// The rounds below are the test's work; the cameras stream while they run. Small pictures at a
// low rate keep what the streams cost each second small, so a test that a busy machine stretches
// does not also make the devices decode and convert more pictures the longer it takes: each
// picture a device shows is converted once, however often the UI side reads it.
TEST(DeviceViewsStress, AttachDetachWhileFourCamerasStream) {
    constexpr int kDevices = 4;
    // The cells outlive the devices, also when an assertion ends the test early.
    std::vector<std::unique_ptr<TestView>> views;   // two per device
    std::vector<std::shared_ptr<TRemote_Dev_Base>> devs;
    for (int i = 0; i < kDevices; ++i) {
        const std::string id = "KVSTRESS000000" + std::to_string(i);
        camsim::CameraConfig c;
        c.id = id;
        c.password = "pw";
        c.sizeCode = 1;   // 320 x 180
        c.fps = 5;
        c.gop = 5;
        c.audio = false;
        ASSERT_TRUE(devtest::Sim().AddCamera(c));
        devs.push_back(devtest::MakeStoredDevice(922, "stress-" + std::to_string(i), id, "pw"));
        ASSERT_TRUE(devs.back());
        views.push_back(std::make_unique<TestView>());
        views.push_back(std::make_unique<TestView>());
    }
    for (int i = 0; i < kDevices; ++i) {
        devs[i]->AttachView(views[2 * i].get());
        devs[i]->Start();
    }
    for (int i = 0; i < kDevices; ++i)
        ASSERT_TRUE(WaitUntil([&] { return views[2 * i]->frames.load() >= 2; })) << "device " << i;

    std::atomic<bool> stop{false};
    auto toggler = [&](int which) {
        for (int round = 0; round < 150 && !stop; ++round) {
            for (int i = 0; i < kDevices; ++i) {
                TestView* v = views[2 * i + which].get();
                v->detached = false;
                devs[i]->AttachView(v);
                std::this_thread::yield();
                devs[i]->DetachView(v);
                v->detached = true;
            }
        }
    };
    std::thread t0(toggler, 1);
    std::thread t1([&] {
        for (int round = 0; round < 300 && !stop; ++round) {
            for (auto& d : devs) {
                d->SetTurnImage(round % 2 == 0);
                if (auto pic = d->GetFrameBuffer(false)) {
                    volatile uint8_t sink = pic->Bits.empty() ? 0 : pic->Bits.back();
                    (void)sink;
                }
            }
            std::this_thread::yield();
        }
    });
    t0.join();
    t1.join();
    for (int i = 0; i < kDevices; ++i) {
        devs[i]->DetachView(views[2 * i].get());
        views[2 * i]->detached = true;
        devs[i]->Stop();
    }
    EXPECT_TRUE(TVideoThread_Base::WaitAllEnded(60000));
    devs.clear();
    for (auto& v : views) EXPECT_EQ(v->violations.load(), 0);
}
