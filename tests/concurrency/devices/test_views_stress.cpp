// Cells attach and detach while four cameras stream through the plug-in: no call reaches a cell
// after it was detached, snapshots stay whole, and stopping leaves no handler running.
#include <gtest/gtest.h>

#include <thread>

#include "devices/remote_dev_638.h"
#include "devices_fixture.h"

using devtest::TestView;
using devtest::WaitUntil;

TEST(DeviceViewsStress, AttachDetachWhileFourCamerasStream) {
    constexpr int kDevices = 4;
    // The cells outlive the devices, also when an assertion ends the test early.
    std::vector<std::unique_ptr<TestView>> views;   // two per device
    std::vector<std::shared_ptr<TRemote_Dev_Base>> devs;
    for (int i = 0; i < kDevices; ++i) {
        const std::string id = "KVSTRESS000000" + std::to_string(i);
        devtest::AddCamera(id, "pw");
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
