// One alarm of a simulated camera delivers through every channel to its real peer: mail to
// aiosmtpd, upload to pyftpdlib, URL and web SMS to the loopback server, SMS and a phone call to
// the modem simulator, the program run, the sound played, the preset sent to the camera. A dead
// peer gives a logged failure while the other channels still deliver.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "alarms/call_app_thread.h"
#include "alarms/email_send_thread.h"
#include "alarms/ftp_thread.h"
#include "alarms/gsmfunc2.h"
#include "alarms/play_snd_thread.h"
#include "alarms/sms_send_thread.h"
#include "alarms_fixture.h"
#include "channel_peers.h"
#include "core/edition.h"
#include "core/encodings.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/tools.h"
#include "alarms/alarm_channel_texts.h"
#include "platform/log.h"
#include "platform/serial_port.h"
#include "support/loopback_http.h"

#ifdef KV_HAVE_CAMSIM
#include "camsim/camsim.h"
#include "live_camera.h"

using almtest::ReadAll;
using almtest::WaitUntil;

namespace {

namespace fs = std::filesystem;

// The HTTP peer of the URL and web SMS channels: records each request target.
struct HttpRecorder {
    // Guards paths, because the server's handler can record a request while the test thread runs
    // Find.
    std::mutex m;
    std::vector<std::string> paths;
    // Each request has its target recorded before it gets "200 OK" with body "1", so every HTTP
    // channel sees a successful reply.
    kvtest::LoopbackHttpServer server{[this](const kvtest::HttpRequest& r, kv::TcpSocket& s) {
        {
            std::lock_guard<std::mutex> g(m);
            paths.push_back(r.path);
        }
        const std::string reply = kvtest::HttpReply("200 OK", "1");
        s.SendAll(reply.data(), reply.size());
    }};
    // rfind at position 0 is a prefix test, so Find returns the first recorded target that starts
    // with the prefix, or an empty string, which callers poll on until it changes.
    std::string Find(const std::string& prefix) {
        std::lock_guard<std::mutex> g(m);
        for (const auto& p : paths)
            if (p.rfind(prefix, 0) == 0) return p;
        return {};
    }
};

// Mails fail soon on a server that does not answer.
TMailOptions FastMail() {
    // The shorter connect timeout and low-speed limit let mail to a peer that never answers fail
    // inside the tests' waits.
    TMailOptions o;
    o.ConnectTimeoutMs = 3000;
    o.LowSpeedTimeSec = 2;
    return o;
}

// Builds a live camera with default recording options, sub size code -1 and the fast mail options.
struct ChannelCamera : almtest::LiveCamera {
    ChannelCamera(const std::string& camId, const std::string& id, const std::string& ini)
        : LiveCamera(camId, id, ini, {}, -1, FastMail()) {}
    // Connects, raises one motion alarm, waits for the pictures and ends the alarm.
    void RunOneAlarm(const std::string& camId, int pictures) {
        ASSERT_TRUE(dev);
        TAlarm_Mgr* mgr = Alarms();
        ASSERT_TRUE(mgr);
        dev->Start();
        // Besides the connection, this waits for a frame buffer, so the alarm's pictures have a
        // frame to take.
        ASSERT_TRUE(WaitUntil([&] { return dev->IsConnected() && dev->GetFrameBuffer(false) != nullptr; }));
        ASSERT_TRUE(almtest::Sim().AlarmMotion(camId));
        ASSERT_TRUE(WaitUntil([&] { return mgr->IsAlarming(); }));
        const std::string folder = mgr->GetAlarmFolder();
        ASSERT_FALSE(folder.empty());
        ASSERT_TRUE(WaitUntil([&] {
            int n = 0;
            // A seven-character name ending in ".jpg", such as "001.jpg", counts as one picture;
            // the bool adds 0 or 1.
            for (const auto& f : almtest::FilesIn(folder)) n += f.size() == 7 && f.substr(3) == ".jpg";
            return n >= pictures;
        }));
        // Advancing the fake clock by 5 s lets the next Tick end the alarm, and the assert
        // confirms that it ended.
        clock.AdvanceMs(5000);
        dev->Tick(500);
        ASSERT_FALSE(mgr->IsAlarming());
    }
};

// The edition options the channels read, for the length of a test.
struct Edition {
    // The edition file turns SMS use on and points appsite at the loopback server, so web SMS
    // requests arrive there; the Preset alarm item is also switched on.
    explicit Edition(const std::string& appsite) {
        EXPECT_TRUE(kv::WriteEditionFile(almtest::AppDir() + "oemopt.dat",
                                         {{"usesms", "1"}, {"appsite", appsite}, {"title", "Korvelin2"}}));
        GOptionIni->WriteBool("AlarmItem", "Preset", true);
    }
    // Removes both settings, so later tests see the default edition options.
    ~Edition() {
        kv::RemoveFile(almtest::AppDir() + "oemopt.dat");
        GOptionIni->DeleteKey("AlarmItem", "Preset");
    }
};

struct FastChannels {
    FastChannels() {
        // Rooting the event log under the app folder gives the dead-peer test a day file it can
        // read.
        kv::EventLog::SetRoot(almtest::AppDir() + "log/");
        FtpOptions().ConnectTimeoutMs = 3000;
        FtpOptions().LowSpeedTimeSec = 2;
        // The modem answers at once; these bound only a hang, and a loaded machine may take a
        // second to schedule the simulator.
        ModemTimeouts().CommandMs = 5000;
        ModemTimeouts().DialMs = 8000;
        ModemTimeouts().SendMs = 8000;
        CallAppOptions().RetryDelayMs = 20;
        SmsOptions().RetryDelayMs = 20;
    }
    ~FastChannels() {
        // The option structs are global, so resetting them to default-constructed values keeps the
        // short timeouts and retry delays from reaching later tests.
        FtpOptions() = TFtpOptions{};
        ModemTimeouts() = TModemTimeouts{};
        CallAppOptions() = TCallAppOptions{};
        SmsOptions() = TSmsOptions{};
    }
};


}  // namespace

TEST(LiveChannels, OneCameraAlarmDeliversThroughEveryChannel) {
    FastChannels fast;
    almtest::SoundPump sound;
    HttpRecorder http;
    // The Edition needs the HTTP server's port, so the recorder is built first.
    Edition edition("http://127.0.0.1:" + std::to_string(http.server.Port()));

    const std::string smtpOut = almtest::NewDir("live-smtp");
    almtest::PeerProcess smtp;
    // The peer's user and password match the Account and Pwd of the AO_Email section, so the
    // mail's login must succeed.
    ASSERT_TRUE(smtp.Start("smtp_peer.py", {"plain", smtpOut, "--user", "alarm", "--password", "s3cret"}));
    const std::string ftpHome = almtest::NewDir("live-ftp");
    // FtpPath=base is relative to the FTP home, so the folder must exist before the upload, which
    // goes into a per-alarm subfolder.
    fs::create_directories(ftpHome + "base");
    almtest::PeerProcess ftp;
    ASSERT_TRUE(ftp.Start("ftp_peer.py", {ftpHome, "up", "pw"}));
    // Two modem simulators, one for the GSM SMS port and one for the phone line, each with its own
    // device.
    almtest::ModemPeer gsm, phone;
    ASSERT_TRUE(gsm.Ok() && phone.Ok());

    const std::string progDir = almtest::NewDir("live-prog");
    const std::string script = progDir + "record-args.sh";
    // The script writes each argument on its own line to a temporary file and then renames it, so
    // argv.txt appears only once it is complete.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/argv.tmp\"\n"
                             "mv \"$(dirname \"$0\")/argv.tmp\" \"$(dirname \"$0\")/argv.txt\"\n";
    ::chmod(script.c_str(), 0755);
    const std::string wav = progDir + "tone.wav";
    almtest::WriteToneWav(wav, 100);

    std::ostringstream ini;
    // The passwords are stored encrypted, as the program reads them, and AppParam carries a quoted
    // argument plus shell syntax that must reach the script untouched.
    ini << "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A31A14A26A25A24A21A20A27A32A35?2\n"
        << "[AO_SavePic]\nInterval=0\nNum=2\n"
        << "[AO_Email]\nEnable=1\nAttachment=1\nsmtpself=1\nSMTP=127.0.0.1\nPort=" << smtp.Port()
        << "\nSSL=0\nAuthType=1\nSender=Alarm <alarm@example.com>\nEmail=ops@example.com\nAccount=alarm\nPwd="
        << EncryptToBase64("s3cret") << "\n"
        << "[AO_FTP]\nEnable=1\nFile=1\nFtpHost=127.0.0.1\nFtpUser=up\nFtpPwd=" << EncryptToBase64("pw")
        << "\nFtpPath=base\nFtpPort=" << ftp.Port() << "\nFtpPassive=1\n"
        << "[AO_CallUrl]\nEnable=1\nUrl=http://127.0.0.1:" << http.server.Port() << "/hook.php?k=1\n"
        << "[AO_CallApp]\nEnable=1\nAppPath=" << script << "\nAppParam=\"a b\" $(touch X)\n"
        << "[AO_Snd]\nEnable=1\nSndFileForm=0\nSound=" << wav << "\n"
        << "[AO_SMS]\nEnable=1\nTel=13800000000\nPwd=" << TTools::EncryptBase64("p+w", kv::kSmsChannelKey)
        << "\nDestTel=555\n"
        << "[AO_Phone]\nEnable=1\nLine=" << phone.Device() << "\nPhone=+49 30 1234-56\n"
        << "[AO_SMSModem]\nEnable=1\nGSMCom=" << gsm.Device() << "\nDestTel=+4915112345678\n"
        << "[AO_Preset]\nEnable=1\nPos=3\n";
    {
        // The camera lives in its own scope, so it is torn down before the peers and option guards
        // declared above it.
        ChannelCamera cam("KVALMCHN000001", "live-chan", ini.str());
        ASSERT_NO_FATAL_FAILURE(cam.RunOneAlarm("KVALMCHN000001", 2));
        const std::string folder = cam.root;

        // Mail with both pictures.
        ASSERT_TRUE(WaitUntil([&] { return kv::FileExists(smtpOut + "1.eml"); }));
        const std::string mail = ReadAll(smtpOut + "1.eml");
        EXPECT_NE(mail.find("filename=\"001.jpg\""), std::string::npos);
        EXPECT_NE(mail.find("filename=\"002.jpg\""), std::string::npos);
        EXPECT_NE(mail.find("Subject: Korvelin2!  "), std::string::npos);
        EXPECT_NE(mail.find("Korvelin2 alarm"), std::string::npos) << "the body's first line";
        // Upload into the alarm-time folder, bytes identical.
        ASSERT_TRUE(WaitUntil([&] {
            for (const auto& d : kv::ListDir(ftpHome + "base", false, true))
                if (kv::FileExists(ftpHome + "base/" + d + "/002.jpg")) return true;
            return false;
        }));
        // One alarm makes exactly one upload folder under base.
        const auto dirs = kv::ListDir(ftpHome + "base", false, true);
        ASSERT_EQ(dirs.size(), 1u);
        std::string alarmDir;
        // Finds the local alarm folder holding 001.jpg under the camera's root, so the uploaded
        // bytes can be compared with it.
        for (const auto& f : fs::recursive_directory_iterator(cam.root))
            if (f.path().filename() == "001.jpg") alarmDir = f.path().parent_path().string() + "/";
        EXPECT_EQ(ReadAll(ftpHome + "base/" + dirs[0] + "/001.jpg"), ReadAll(alarmDir + "001.jpg"));
        // URL and web SMS.
        ASSERT_TRUE(WaitUntil([&] { return !http.Find("/hook.php").empty() && !http.Find("/sms/").empty(); }));
        // The configured query k=1 is kept and the device and trigger fields are appended, with
        // the '-' of "live-chan" percent-encoded as %2D.
        EXPECT_EQ(http.Find("/hook.php"), "/hook.php?k=1&DevIndex=0&DevName=live%2Dchan&DevCaption=live%2Dchan&Trigger=1&io=0");
        const std::string sms = http.Find("/sms/api/sendsms.asp?");
        // The web SMS target starts with the account number and password; the encoded password
        // itself is not checked.
        EXPECT_EQ(sms.rfind("/sms/api/sendsms.asp?tel=13800000000&pwd=", 0), 0u) << sms;
        EXPECT_NE(sms.find("&dest=555&msg=Korvelin2"), std::string::npos) << sms;
        EXPECT_NE(sms.find("&dev=live%2Dchan"), std::string::npos) << sms;
        // Program with its arguments, nothing expanded.
        ASSERT_TRUE(WaitUntil([&] { return kv::FileExists(progDir + "argv.txt"); }));
        // "a b" stays one argument, and "$(touch" and "X)" arrive as literal words, so no shell
        // ran over AppParam.
        EXPECT_EQ(ReadAll(progDir + "argv.txt"), "a b\n$(touch\nX)\n");
        // Sound played.
        ASSERT_TRUE(WaitUntil([&] { return sound.Backend().Played().size() >= 1600; }));
        // GSM SMS and the phone call at the modem.
        ASSERT_TRUE(WaitUntil([&] { return gsm.Log().find("BODY 0011000D91945111325476F8") != std::string::npos; }))
            << gsm.Log();
        // The configured "+49 30 1234-56" is dialled as "+4930123456"; the trailing ';' of a Hayes
        // ATD command asks for a voice call.
        ASSERT_TRUE(WaitUntil([&] { return phone.Log().find("ATD+4930123456;\n") != std::string::npos; }))
            << phone.Log();
        // ATH hangs up, which happens only once the alarm has ended.
        ASSERT_TRUE(WaitUntil([&] { return phone.Log().find("ATH\n") != std::string::npos; }))
            << "the call ends with the alarm";
        // The preset reached the camera.
        EXPECT_TRUE(WaitUntil([&] { return !almtest::Sim().PtzLog("KVALMCHN000001").empty(); }, 5000));
    }
}

TEST(LiveChannels, ADeadPeerIsLoggedWhileTheOtherChannelsDeliver) {
    FastChannels fast;
    HttpRecorder http;
    const std::string smtpOut = almtest::NewDir("dead-smtp");
    almtest::PeerProcess silent;
    // In "silent" mode the SMTP peer accepts connections but never answers, so the mail fails by
    // timeout.
    ASSERT_TRUE(silent.Start("smtp_peer.py", {"silent", smtpOut}));
    int closedPort = 0;
    {
        kv::TcpListener l;
        // Listening on port 0 takes a free port, and closing the listener at the end of the block
        // leaves nothing on it, so the FTP connection is refused.
        ASSERT_TRUE(l.Listen(0));
        closedPort = l.Port();
    }
    std::ostringstream ini;
    ini << "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A31A14A26A25?2\n"
        << "[AO_SavePic]\nInterval=0\nNum=1\n"
        << "[AO_Email]\nEnable=1\nAttachment=2\nsmtpself=1\nSMTP=127.0.0.1\nPort=" << silent.Port()
        << "\nSSL=0\nAuthType=0\nSender=alarm@example.com\nEmail=ops@example.com\n"
        << "[AO_FTP]\nEnable=1\nFile=1\nFtpHost=127.0.0.1\nFtpUser=up\nFtpPwd=\nFtpPort=" << closedPort << "\n"
        << "[AO_CallUrl]\nEnable=1\nUrl=http://127.0.0.1:" << http.server.Port() << "/hook.php\n";
    ChannelCamera cam("KVALMCHN000002", "dead-chan", ini.str());
    ASSERT_NO_FATAL_FAILURE(cam.RunOneAlarm("KVALMCHN000002", 1));
    // The URL call must arrive while mail and FTP are still failing, so one dead channel does not
    // block the others.
    ASSERT_TRUE(WaitUntil([&] { return !http.Find("/hook.php").empty(); })) << "the URL call is not held up";
    const std::string log = kv::EventLog::DayFilePath("dead-chan", kv::Now());
    ASSERT_TRUE(WaitUntil([&] {
        const std::string t = ReadAll(log);
        // The failure messages are looked up as resource strings, so the check holds in any
        // language.
        return t.find(GetResString("IDS_LOG_EMAILFAIL")) != std::string::npos &&
               t.find(GetResString("IDS_LOG_FTPFAIL")) != std::string::npos;
    })) << ReadAll(log);
    EXPECT_EQ(ReadAll(log).find("s3cret"), std::string::npos);
}

#endif
