// Talk-back to a 913 camera (the fake library streams, the camera's own talk request goes to a
// peer that takes the connection and never answers): the UI thread, which starts and stops the
// talk, never waits for the camera.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "codec/jpeg.h"
#include "core/auth_data.h"
#include "core/encodings.h"
#include "core/settings.h"
#include "device_dialogs/to_audio_638.h"
#include "devices/remote_dev_base.h"
#include "media/audio_backend.h"
#include "support/fake_audio_backend.h"
#include "support/restore.h"
#include "outside_fixture.h"
#include "platform/ini_file.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "support/ui_turns.h"

using namespace outsidetest;

namespace {

// Takes every connection and holds it without a word.
class SilentPeer {
public:
    SilentPeer() {
        ok_ = listener_.Listen(0);
        thread_ = std::thread([this] {
            while (!stop_) {
                kv::TcpSocket s = listener_.Accept(50);
                if (s.IsOpen()) {
                    held_.push_back(std::move(s));
                    ++accepted_;
                }
            }
        });
    }
    ~SilentPeer() { Stop(); }
    // Closes the held connections: each client sees its connection end.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        held_.clear();
        listener_.Close();
    }
    bool Ok() const { return ok_; }
    uint16_t Port() const { return listener_.Port(); }
    int Accepted() const { return accepted_; }

private:
    kv::TcpListener listener_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<kv::TcpSocket> held_;   // the peer's thread only
    std::thread thread_;
};

bool UiWait(const std::function<bool()>& pred, int boundMs = 20000) {
    return Wait([&] {
        QCoreApplication::processEvents();
        return pred();
    }, boundMs);
}

}  // namespace

TEST(OutsideTalk, TalkToA913CameraThatNeverAnswersNeverStallsTheUiThread) {
    AppDir(true);
    LoadGlobalSettings(2);
    GCurUserRights = -1;
    MainWindow main;
    Fake f913(TDevDLL_913::LibraryPath());
    ASSERT_TRUE(f913.Ok());
    f913.Get<void (*)(int, int)>("fake_SetFormat")(80, 64);
    {
        std::vector<uint8_t> bgr(80 * 3 * 64, 90), jpeg;
        ASSERT_TRUE(kv::EncodeJpeg(bgr.data(), 80, 64, 80 * 3, true, jpeg));
        f913.Get<void (*)(const uint8_t*, int)>("fake_SetFrame")(jpeg.data(), static_cast<int>(jpeg.size()));
    }
    SilentPeer camera;
    ASSERT_TRUE(camera.Ok());
    const std::string address = "127.0.0.1:" + std::to_string(camera.Port());
    auto dev = outsidetest::MakeDevice(true, 15, address, "talk-silent");
    ASSERT_TRUE(dev);
    dev->Start();
    ASSERT_TRUE(UiWait([&] { return dev->IsConnected(); })) << "the fake library connects";

    auto audio = std::make_shared<kv::FakeAudioBackend>();
    kv::SetAudioBackend(audio);
    // The reply is awaited as long as the camera holds the request: only the test lets it go.
    kvtest::Restore talkReply{OutsideLibTimings().TalkReplyMs, 10 * 60 * 1000};
    {
        TToAudio_638 talk;
        kvtest::UiTurnsWhileHeld turns([&] { return camera.Accepted() >= 1; }, [&] { camera.Stop(); });
        ASSERT_TRUE(talk.StartTalk(dev.get()));
        EXPECT_EQ(audio->OpenInputs(), 1) << "the microphone is open";
        EXPECT_TRUE(UiWait([&] { return camera.Accepted() >= 1; })) << "the talk request reached the camera";
        EXPECT_TRUE(turns.KeepsTurning()) << "the UI thread waited for the camera: " << turns.Report();
        EXPECT_FALSE(talk.IsTalking());
        talk.StopTalk();
        EXPECT_TRUE(turns.KeepsTurning()) << "stopping waited for the camera: " << turns.Report();
        turns.Release();
    }
    kv::SetAudioBackend(nullptr);
    dev->Stop();
    dev.reset();
    // The talk-back thread sees the camera go away and ends; the reply time goes back once it has.
    kv::ThreadRegistry::JoinAll(10000);
}
