// End to end: a camera's motion alarm hands its pictures to an FTP server that takes the bytes of
// the first one and never answers; the user closes the main window while that picture is in hand
// and the others wait in its queue. The close does not wait on the server: by the time the window
// is closed no delivery thread runs, each picture is in the device's log of the day as not sent,
// and the program ends with no thread of its own left while its globals go.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <QTest>

#include "alarms/alarm_mgr.h"
#include "alarms/ftp_thread.h"
#include "app/frm_main.h"
#include "core/encodings.h"
#include "core/lang.h"
#include "devices/remote_dev_base.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "support/process.h"
#include "support/restore.h"
#include "support/user_actions.h"

#include "../common/e2e_world.h"

namespace fs = std::filesystem;

namespace {

const char* const kCam = "KVE2EDELIVER01";

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The pictures of the device's alarm folders, by name.
std::vector<std::string> AlarmPictures(const std::string& data) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& f : fs::recursive_directory_iterator(fs::path(data) / "alarm" / kCam, ec))
        if (f.path().extension() == ".jpg") out.push_back(f.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(EndToEndAlarmDelivery, ClosingWhileAServerHoldsAnUploadLogsEveryPictureAsNotSent) {
    // The server's own time-outs are far beyond the test's waits: only the close can end its exchange.
    kvtest::Restore<TFtpOptions> ftpTimes(FtpOptions(), TFtpOptions{600000, 600});
    e2e::World w;
    ASSERT_NO_FATAL_FAILURE(w.Start());
    ASSERT_NO_FATAL_FAILURE(w.AccountWithCamera(kCam, "Hall"));
    const std::string ftpOut = w.dir + "ftp-stall/";
    fs::create_directories(ftpOut);
    kvtest::PeerProcess ftp;
    ASSERT_TRUE(ftp.Start("ftp_peer.py", {ftpOut, "up", "pw", "--stall-upload"}));

    // Motion alarms all week take three pictures and upload every picture; an alarm ends 2 s
    // after its last trigger.
    std::ostringstream ini;
    ini << "[Global]\r\nEnable=1\r\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A31A26?2\r\n"
        << "[AO_SavePic]\r\nInterval=0\r\nNum=3\r\n"
        << "[AO_FTP]\r\nEnable=1\r\nFile=1\r\nFtpHost=127.0.0.1\r\nFtpUser=up\r\nFtpPwd=" << EncryptToBase64("pw")
        << "\r\nFtpPath=base\r\nFtpPort=" << ftp.Port() << "\r\nFtpPassive=1\r\n";
    ASSERT_NO_FATAL_FAILURE(w.AddDeviceRow(kCam, "Hall", ini.str()));
    w.LoadProgramSettings();

    bool shown = false;
    w.Run([&](TfrmMain& form) {
        shown = true;
        ASSERT_EQ(form.Devices().size(), 1u);
        auto dev = form.Devices()[0];
        kvtest::Click(form.btnConnectAll);
        TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 3; }, w.CameraConnectBoundMs())) << "no live picture";

        ASSERT_TRUE(w.cams.AlarmMotion(kCam));
        ASSERT_TRUE(QTest::qWaitFor([&] { return dev->GetAlarmMgr()->IsAlarming(); }, 30000)) << "no alarm";
        // The main timer ends the alarm; its pictures go to the server, which takes the first one's
        // bytes and holds it while the others wait in the queue.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dev->GetAlarmMgr()->IsAlarming(); }, 30000)) << "never ended";
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(ftpOut + "1.stored"); }, 30000)) << "nothing uploaded";
        const std::vector<std::string> pictures = AlarmPictures(w.data);
        ASSERT_GE(pictures.size(), 2u) << "one picture in hand, the others queued";
        EXPECT_EQ(TFTPThread::ActiveServers(), 1u) << "the server's worker still holds the first picture";
        dev.reset();

        kvtest::CloseAsUser(&form);
        ASSERT_TRUE(form.Closed());
        // Right at the close, before the databases and the texts go: no delivery thread is left
        // and each picture is in the device's log of the day, read back from disk, as not sent.
        EXPECT_EQ(TFTPThread::ActiveServers(), 0u);
        const std::string log = ReadFile(kv::EventLog::DayFilePath(kCam, kv::Now()));
        // Each named with its alarm's folder ("2026-12-15 10.00.00/001.jpg"): every alarm has a 001.jpg.
        for (const std::string& name : pictures) {
            const std::string fail = GetResString("IDS_LOG_FTPFAIL") + " ";
            const std::string line = "/" + name + " " + GetResString("IDS_LOG_NOTSENT");
            const size_t at = log.find(line);
            const size_t start = at == std::string::npos ? at : log.rfind('\n', at);
            EXPECT_TRUE(at != std::string::npos && log.substr(start + 1, at - start).find(fail) != std::string::npos)
                << fail << "..." << line << " in:\n" << log;
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(ftpOut + "1.closed"); }, 30000)) << "the login was left open";
    });
    EXPECT_TRUE(shown) << "the automatic login";
    // The program's end joined every thread of its own before it freed its globals.
    EXPECT_EQ(kv::ThreadRegistry::Running(), 0u);
}
