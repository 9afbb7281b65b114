// A device that frames and sound are handed to by the test, and a program folder per test.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <mutex>
#include <vector>

#include "core/auth_data.h"
#include "core/settings.h"
#include "devices/rec_mgr.h"
#include "devices/remote_dev_base.h"
#include "support/fake_audio_backend.h"

class FakeAlarmMgr : public TAlarmMgrIntf {
public:
    // The assignment yields true, so each start both sets the flag and reports success.
    bool StartAlarm(int, const TAlarmInfo&, kv::TDateTime) override { return alarming = true; }
    void EndAlarm() override { alarming = false; }
    void AlarmTimer(int) override {}
    bool IsAlarming() const override { return alarming; }
    bool IsSnapshotting() const override { return false; }
    void SetAlarmEnabled(bool e) override { enabled = e; }
    bool GetAlarmEnabled() const override { return enabled; }
    bool HasSchedule() const override { return scheduled; }
    bool FindActiveEntry(int, int) override { return true; }
    TRecMgrIntf* GetRecMgr() override { return nullptr; }
    bool alarming = false, enabled = true, scheduled = true;
};

// Device with no connection of its own: the test pushes frames and sound through the same view
// callbacks a real device uses. Start and Stop only flip FStarted.
class FakeDevice : public TRemote_Dev_Base {
public:
    explicit FakeDevice(const std::string& id, bool withAlarms = false) : TRemote_Dev_Base(id, 0, 922, nullptr, nullptr) {
        FinishCreate(nullptr);
        SetName(id);
        // Without withAlarms, FAlarmMgr stays empty, so Alarm() returns null.
        if (withAlarms) FAlarmMgr = std::make_unique<FakeAlarmMgr>();
        SetLogHook([](const std::string&) {});
    }
    bool Start() override { FStarted = true; return true; }
    bool Stop() override { FStarted = false; return true; }
    void SetConnected(bool c) { FConnState = c ? CONNSTATE_CONNECTED : CONNSTATE_IDLE; }
    void SetFormats(const BITMAPINFOHEADER& v, const WAVEFORMATEX& a) {
        // FLock guards the formats and last. It is recursive, so GetFrameBuffer can lock it again
        // when reached from inside Deliver on the same thread.
        std::lock_guard<std::recursive_mutex> g(FLock);
        FVideoFormat = v;
        FAudioFormat = a;
    }
    int PTZCommand(int Command, int Speed, int, uint8_t, int) override {
        // Commands are recorded as (command, speed) under ptzLock; readers of ptz should hold it
        // too.
        std::lock_guard<std::mutex> g(ptzLock);
        ptz.push_back({Command, Speed});
        return 0;
    }
    std::shared_ptr<const TDevPicture> GetFrameBuffer(bool) override {
        std::lock_guard<std::recursive_mutex> g(FLock);
        return last;
    }
    // The device's frame path: device lock, views list, each cell.
    void Deliver(const std::shared_ptr<const TDevPicture>& pic, kv::TDateTime t) {
        std::lock_guard<std::recursive_mutex> g(FLock);
        // last is replaced before the views run, so a view that asks GetFrameBuffer sees the new
        // picture. pic must not be null, because its Bits are read.
        last = pic;
        ForEachView([&](TDeviceView* v) {
            // Only views that show video or are full-screen get the frame.
            if (v->IsVideoVisible() || v->IsFullScreen()) v->ShowFrame(pic->Bits.data(), pic->Bits.size(), pic->Header, t);
        });
    }
    void Sound(const std::vector<uint8_t>& pcm) {
        // The format is read once per call, and only selected views play the sound.
        const WAVEFORMATEX af = GetAudioFormat();
        ForEachView([&](TDeviceView* v) {
            if (v->IsSelected()) v->PlayAudio(pcm.data(), pcm.size(), af);
        });
    }
    FakeAlarmMgr* Alarm() { return static_cast<FakeAlarmMgr*>(FAlarmMgr.get()); }
    void AddRecMgr() { FRecMgr = std::make_unique<TRec_Mgr>(*this, false, 0); }

    std::mutex ptzLock;
    std::vector<std::pair<int, int>> ptz;
    std::shared_ptr<const TDevPicture> last;
};

// A 24-bit bottom-up picture of one colour.
inline std::shared_ptr<TDevPicture> SolidPicture(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    auto p = std::make_shared<TDevPicture>();
    p->Header.biSize = 40;
    p->Header.biWidth = w;
    p->Header.biHeight = h;
    p->Header.biPlanes = 1;
    p->Header.biBitCount = 24;
    // Rows are padded to a multiple of 4 bytes: w=5 gives 15 bytes, rounded up to 16. The padding
    // bytes stay zero from the assign below.
    const int stride = ((w * 3) + 3) & ~3;
    p->Header.biSizeImage = static_cast<uint32_t>(stride * h);
    p->Bits.assign(static_cast<size_t>(stride) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &p->Bits[static_cast<size_t>(y) * stride + x * 3];
            // Pixels are stored in blue, green, red order.
            px[0] = b;
            px[1] = g;
            px[2] = r;
        }
    return p;
}

// 8 kHz mono 16-bit PCM: 2 bytes per sample frame, so 8000 × 2 = 16000 bytes per second.
inline WAVEFORMATEX Pcm8k() {
    WAVEFORMATEX f{};
    f.wFormatTag = 1;
    f.nChannels = 1;
    f.nSamplesPerSec = 8000;
    f.wBitsPerSample = 16;
    f.nBlockAlign = 2;
    f.nAvgBytesPerSec = 16000;
    return f;
}

// Base fixture: each test gets a fresh temporary program folder, opens its options ini, loads
// global settings and installs the fake audio backend. TearDown removes the backend again.
class WallTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        InitProgramPaths(dir.path().toStdString() + "/", "Korvelin2");
        OpenOptionIni();
        LoadGlobalSettings(2);
        GCurUserRights = -1;
        kv::SetAudioBackend(audio);
    }
    void TearDown() override { kv::SetAudioBackend(nullptr); }
    QTemporaryDir dir;
    // The backend is created with the fixture, so SetUp can install it and tests can inspect it.
    std::shared_ptr<kv::FakeAudioBackend> audio = std::make_shared<kv::FakeAudioBackend>();
};
