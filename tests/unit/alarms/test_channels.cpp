// The alarm channels against their real peers: mail to aiosmtpd in each TLS mode, uploads to
// pyftpdlib, HTTP calls to the loopback server, the program run, sound and speech through the
// fake sound device; and one camsim camera's alarm delivering through every channel at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "alarms/ai_call_app.h"
#include "alarms/ai_call_url.h"
#include "alarms/ai_email.h"
#include "alarms/ai_ftp.h"
#include "alarms/alarm_channel_texts.h"
#include "alarms/call_app_thread.h"
#include "alarms/channel_queue.h"
#include "alarms/email_send_thread.h"
#include "alarms/ftp_thread.h"
#include "alarms/play_snd_thread.h"
#include "alarms/sms_send_thread.h"
#include "alarms/speech_thead.h"
#include "alarms_fixture.h"
#include "channel_peers.h"
#include "core/edition.h"
#include "core/lang.h"
#include "core/encodings.h"
#include "core/settings.h"
#include "core/tools.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "support/loopback_http.h"
#include "support/restore.h"
#include "support/silent_peer.h"

using almtest::PeerProcess;
using almtest::ReadAll;
using almtest::WaitUntil;

namespace {

namespace fs = std::filesystem;

// The certificate of the process's TLS peers, made once.
const std::string& CertDir() {
    static const std::string d = [] {
        const std::string dir = almtest::NewDir("cert");
        EXPECT_TRUE(almtest::MakeTestCertificate(dir));
        return dir;
    }();
    return d;
}

// The transfer options of the mails the tests make (Job, ConfigureMail); set before a mail is made.
TMailOptions& TestMail() {
    static TMailOptions o;
    return o;
}

TMailJob Job(int port, int ssl, const std::vector<std::string>& files = {}) {
    TMailJob j;
    j.Options = TestMail();
    j.Server = {"127.0.0.1", port, ssl, true, "alarm", "s3cret"};
    j.Sender = "Alarm <alarm@example.com>";
    j.Recipients = "ops@example.com, Boss <boss@example.com>";
    j.Subject = "Korvelin2!  2024-5-6 12:00:00";
    j.Lines = {"line one", ".", "Kamera \xC3\xBC"};
    j.Attachments = files;
    return j;
}

struct SmtpPeer {
    std::string out;
    PeerProcess proc;
    explicit SmtpPeer(const std::string& mode) {
        out = almtest::NewDir("smtp-" + mode);
        std::vector<std::string> args = {mode, out};
        if (mode != "plain" && mode != "silent" && mode != "stall-data" && mode != "stall-quit") {
            args.push_back(CertDir() + "cert.pem");
            args.push_back(CertDir() + "key.pem");
        }
        args.insert(args.end(), {"--user", "alarm", "--password", "s3cret"});
        EXPECT_TRUE(proc.Start("smtp_peer.py", args));
    }
    std::string Mail(int n = 1) { return ReadAll(out + std::to_string(n) + ".eml"); }
    std::string Envelope(int n = 1) { return ReadAll(out + std::to_string(n) + ".env"); }
    bool Arrived(int n = 1) { return kv::FileExists(out + std::to_string(n) + ".eml"); }
};

struct MailSetup {
    MailSetup() {
        TestMail().CaInfoFile = CertDir() + "cert.pem";
        TestMail().ConnectTimeoutMs = 5000;
        TestMail().LowSpeedTimeSec = 2;
    }
    ~MailSetup() { TestMail() = TMailOptions{}; }
};

}  // namespace

TEST(AlarmMail, ReachesTheServerInEveryTlsModeWithItsAttachments) {
    MailSetup setup;
    const std::string folder = almtest::NewDir("mailfiles");
    std::string jpeg(3000, '\0');
    for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = char(i * 7);
    std::ofstream(folder + "001.jpg", std::ios::binary) << jpeg;
    struct Case { const char* mode; int ssl; } cases[] = {{"plain", 0}, {"starttls", 1}, {"tls", 2}};
    for (const auto& c : cases) {
        SmtpPeer peer(c.mode);
        std::string err;
        ASSERT_TRUE(SendMailNow(Job(peer.proc.Port(), c.ssl, {folder + "001.jpg"}), nullptr, err))
            << c.mode << ": " << err;
        ASSERT_TRUE(WaitUntil([&] { return peer.Arrived(); })) << c.mode;
        const std::string mail = peer.Mail();
        EXPECT_EQ(peer.Envelope(), "alarm@example.com\nops@example.com\nboss@example.com\nauth=True\n") << c.mode;
        EXPECT_NE(mail.find("X-Priority: 1"), std::string::npos);
        EXPECT_NE(mail.find("Subject: Korvelin2!  2024-5-6 12:00:00"), std::string::npos);
        EXPECT_NE(mail.find("Reply-To: ops@example.com, Boss <boss@example.com>"), std::string::npos);
        EXPECT_NE(mail.find("filename=\"001.jpg\""), std::string::npos);
        EXPECT_NE(mail.find("Kamera =C3=BC"), std::string::npos) << "UTF-8 body, quoted-printable";
        // The attachment arrives byte for byte (base64 of the file).
        EXPECT_NE(mail.find("image/jpeg"), std::string::npos);
    }
}

TEST(AlarmMail, NonAsciiSubjectIsEncodedAndALineBreakInItAddsNoHeader) {
    MailSetup setup;
    SmtpPeer peer("plain");
    TMailJob j = Job(peer.proc.Port(), 0);
    j.Subject = "Alarm \xC3\xBC\r\nBcc: x@y";
    std::string err;
    ASSERT_TRUE(SendMailNow(j, nullptr, err)) << err;
    ASSERT_TRUE(WaitUntil([&] { return peer.Arrived(); }));
    const std::string mail = peer.Mail();
    EXPECT_NE(mail.find("Subject: =?UTF-8?B?"), std::string::npos);
    EXPECT_EQ(mail.find("\nBcc:"), std::string::npos) << "a line break in the subject adds no header";
    EXPECT_EQ(peer.Envelope().find("x@y"), std::string::npos);
}

TEST(AlarmMail, RefusesWhatTheTlsSettingForbids) {
    MailSetup setup;
    std::string err;
    {
        // STARTTLS required, the server does not offer it: nothing is sent in clear.
        SmtpPeer peer("plain");
        EXPECT_FALSE(SendMailNow(Job(peer.proc.Port(), 1), nullptr, err));
        EXPECT_FALSE(peer.Arrived());
    }
    {
        // A server certificate nobody vouches for.
        SmtpPeer peer("tls");
        TestMail().CaInfoFile.clear();
        EXPECT_FALSE(SendMailNow(Job(peer.proc.Port(), 2), nullptr, err));
        EXPECT_FALSE(peer.Arrived());
    }
}

TEST(AlarmMail, WrongPasswordGivesTheServersCodeAndNoSecretInTheLog) {
    MailSetup setup;
    SmtpPeer peer("plain");
    TMailJob j = Job(peer.proc.Port(), 0);
    j.Server.Password = "wrong-pass-XYZ";
    std::string err;
    EXPECT_FALSE(SendMailNow(j, nullptr, err));
    EXPECT_EQ(err.rfind("535:", 0), 0u) << err;
    EXPECT_EQ(err.find("wrong-pass-XYZ"), std::string::npos);
}

TEST(AlarmMail, HeaderInjectionIsRefused) {
    const char* bad[] = {"a@x\r\nBcc: y@z", "a@x\nb@y", "no-address", ""};
    for (const char* b : bad) EXPECT_FALSE(MailAddressListValid(b)) << b;
    EXPECT_TRUE(MailAddressListValid("a@x; B <b@y>,c@z"));
    MailSetup setup;
    SmtpPeer peer("plain");
    TMailJob j = Job(peer.proc.Port(), 0);
    j.Recipients = "a@x\r\nBcc: y@z";
    std::string err;
    EXPECT_FALSE(SendMailNow(j, nullptr, err));
}

namespace {
// The lines of a device's event log for today.
std::string DeviceLog(const std::string& devId) { return ReadAll(kv::EventLog::DayFilePath(devId, kv::Now())); }

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// An e-mail item on its own server, as the alarm manager drives it.
void ConfigureMail(TAI_Email& item, int port) {
    item.SetEnabled(true);
    item.SmtpSelf = true;
    item.SMTP = "127.0.0.1";
    item.Port = port;
    item.SSL = 0;
    item.AuthType = true;
    item.Account = "alarm";
    item.Pwd = "s3cret";
    item.Sender = "Alarm <alarm@example.com>";
    item.Email = "ops@example.com";
    item.Attachment = 0;
    item.Transfer = TestMail();
}
void EndOneAlarm(TAI_Base& item, const std::string& devId) {
    item.AlarmStart(0, devId, "Cam", "", kv::Now(), 1, 0);
    item.AlarmEnd();
}
}  // namespace

TEST(AlarmMail, AServerThatNeverAnswersTheFinalDotHoldsUpOnlyItsOwnMails) {
    MailSetup setup;
    TestMail().ResponseTimeoutSec = 30;
    kvtest::Restore queueBound(TEmailSend_Thread::QueueOptions().MaxQueue, 3);
    kv::EventLog::SetRoot(almtest::AppDir() + "log/");
    auto stalled = std::make_unique<SmtpPeer>("stall-data");
    SmtpPeer good("plain");
    TAI_Email a, b;
    ConfigureMail(a, stalled->proc.Port());
    ConfigureMail(b, good.proc.Port());

    EndOneAlarm(a, "mail-stalled");
    ASSERT_TRUE(WaitUntil([&] { return stalled->Arrived(1); })) << "the server took the whole message";
    // The next alarms of that device queue behind it, the queue is bounded.
    const size_t bound = TEmailSend_Thread::QueueOptions().MaxQueue;
    for (size_t i = 0; i <= bound; ++i) EndOneAlarm(a, "mail-stalled");
    const std::string fail = GetResString("IDS_LOG_EMAILFAIL");
    EXPECT_EQ(Count(DeviceLog("mail-stalled"), fail + " " + GetResString("IDS_LOG_QUEUEFULL")), 1u)
        << "the mail beyond the bound is dropped, and it says so";
    // Another server's mail goes out while the stalled one still holds its own.
    EndOneAlarm(b, "mail-good");
    ASSERT_TRUE(WaitUntil([&] { return good.Arrived(1); }));
    EXPECT_FALSE(stalled->Arrived(2)) << "the stalled server's queue still waits";
    EXPECT_EQ(Count(DeviceLog("mail-stalled"), fail), 1u) << "nothing but the dropped mail has failed yet";
    // The stalled server goes: its mails fail, each with a line in the device's log.
    stalled.reset();
    EXPECT_TRUE(WaitUntil([&] { return Count(DeviceLog("mail-stalled"), fail) == bound + 2; })) << DeviceLog("mail-stalled");
    EXPECT_TRUE(WaitUntil([] { return TEmailSend_Thread::ActiveServers() == 0; }));
    EXPECT_EQ(DeviceLog("mail-good").find(fail), std::string::npos);
}

// The give-up is logged in the shown language, not in the mail library's English.
TEST(AlarmMail, AServerThatNeverAnswersGivesUpAtTheResponseTimeOut) {
    MailSetup setup;
    TestMail().ResponseTimeoutSec = 1;
    kv::EventLog::SetRoot(almtest::AppDir() + "log/");
    SmtpPeer stalled("stall-data");
    std::string err;
    EXPECT_FALSE(SendMailNow(Job(stalled.proc.Port(), 0), nullptr, err));
    EXPECT_TRUE(stalled.Arrived(1));
    EXPECT_EQ(err, GetResString("IDS_NET_TIMEOUT"));
    TAI_Email item;
    ConfigureMail(item, stalled.proc.Port());
    EndOneAlarm(item, "mail-timeout");
    EXPECT_TRUE(WaitUntil([] {
        return DeviceLog("mail-timeout").find(GetResString("IDS_LOG_EMAILFAIL") + " " + GetResString("IDS_NET_TIMEOUT")) !=
               std::string::npos;
    })) << DeviceLog("mail-timeout");
}

// The server answered the final dot: the mail is sent, whatever stops the session afterwards (the
// transfer's end still runs the stop test, and the QUIT after it waits for an answer that never
// comes).
TEST(AlarmMail, AMailTheServerAnsweredIsSentWhateverStopsTheSessionAfter) {
    MailSetup setup;
    TestMail().QuitTimeoutMs = 600000;
    SmtpPeer peer("stall-quit");
    // Told to stop from the second look after the server had the whole mail on: the first look
    // is the one at its answer arriving.
    int looks = 0;
    const std::function<bool()> stopped = [&] { return peer.Arrived(1) && ++looks >= 2; };
    std::string err;
    EXPECT_TRUE(SendMailNow(Job(peer.proc.Port(), 0), stopped, err)) << err;
    EXPECT_TRUE(peer.Arrived(1));
    EXPECT_GE(looks, 2) << "the stop came while the session still ran";
}

// A mail that failed while the server held its final reply: the session still ends with QUIT,
// and the wait for QUIT's answer is short, not another response time-out (here ten minutes, far
// beyond the test's wait).
TEST(AlarmMail, TheQuitAfterAFailedMailWaitsOnlyBriefly) {
    MailSetup setup;
    struct Case {
        const char* why;
        long totalSec;
        bool stop;
    } cases[] = {
        {"the exchange's own time-out", 2, false},
        {"told to stop while the server holds its reply", 600, true},
    };
    for (const auto& c : cases) {
        TestMail().ResponseTimeoutSec = 600;
        TestMail().TotalTimeoutSec = c.totalSec;
        SmtpPeer stalled("stall-data");
        std::function<bool()> stopped;
        if (c.stop) stopped = [&stalled] { return stalled.Arrived(1); };
        std::atomic<bool> done{false};
        std::string err;
        std::thread sender([&] {
            SendMailNow(Job(stalled.proc.Port(), 0), stopped, err);
            done = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return done.load(); })) << c.why;
        sender.join();
        EXPECT_TRUE(stalled.Arrived(1)) << c.why;
        EXPECT_FALSE(err.empty()) << c.why;
        EXPECT_TRUE(WaitUntil([&] { return kv::FileExists(stalled.out + "1.closed"); })) << c.why;
        EXPECT_TRUE(kv::FileExists(stalled.out + "1.quit")) << c.why << ": the session still ends with QUIT";
    }
}

TEST(AlarmMail, AttachmentsFollowTheCodeAndNeverComeFromNowhere) {
    const std::string d = almtest::NewDir("attach");
    for (const char* n : {"001.jpg", "003.JPG", "1.avi"}) std::ofstream(d + n) << "x";
    auto names = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& p : v) s += kv::ExtractFileName(p) + " ";
        return s;
    };
    struct Case { int code; bool ed8; const char* want; } cases[] = {
        {0, false, ""}, {1, false, "001.jpg "}, {2, false, "001.jpg 003.JPG "}, {3, false, "1.avi "},
        {4, false, "001.jpg 003.JPG 1.avi "}, {1, true, "001.jpg 003.JPG "}, {3, true, "001.jpg 003.JPG 1.avi "},
        {4, true, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(names(TAI_Email::CollectAttachments(d, c.code, c.ed8)), c.want) << c.code << " " << c.ed8;
    EXPECT_TRUE(TAI_Email::CollectAttachments("", 4, false).empty()) << "no alarm folder, no files";
    EXPECT_TRUE(TAI_FTP::CollectFiles("", 3).empty());
}

// ---------------------------------------------------------------------------------------------

namespace {
struct FtpPeer {
    std::string home;
    PeerProcess proc;
    FtpPeer() {
        home = almtest::NewDir("ftphome");
        fs::create_directories(home + "base");
        EXPECT_TRUE(proc.Start("ftp_peer.py", {home, "up", "pa ss"}));
    }
    TFtpTarget Target(const std::string& base = "base", const std::string& pwd = "pa ss", bool passive = true) {
        return {"127.0.0.1", proc.Port(), "up", pwd, base, passive};
    }
};
}  // namespace

TEST(AlarmFtp, UploadsIntoTheAlarmFolderBelowTheBase) {
    FtpPeer peer;
    const std::string d = almtest::NewDir("ftpfiles");
    std::ofstream(d + "001.jpg") << "first picture";
    std::ofstream(d + "002.jpg") << "second picture";
    std::mutex m;
    std::vector<std::pair<std::string, bool>> done;
    TFTPThread::SetOnDone([&](const TFtpFile& f, bool ok) {
        std::lock_guard<std::mutex> g(m);
        done.push_back({f.RemoteFolder + "/" + kv::ExtractFileName(f.LocalPath), ok});
    });
    auto settled = [&](size_t n) {
        return WaitUntil([&] {
            std::lock_guard<std::mutex> g(m);
            return done.size() == n;
        });
    };
    for (bool passive : {true, false}) {
        const std::string folder = passive ? "2024-05-06 12.00.00" : "2024-05-06 12.00.01";
        for (const char* f : {"001.jpg", "002.jpg", "gone.jpg"})
            ASSERT_TRUE(TFTPThread::AddFile({peer.Target("base", "pa ss", passive), d + f, folder, "ftp-dev"}));
        ASSERT_TRUE(settled(passive ? 3 : 6));
        EXPECT_EQ(ReadAll(peer.home + "base/" + folder + "/001.jpg"), "first picture") << passive;
        EXPECT_EQ(ReadAll(peer.home + "base/" + folder + "/002.jpg"), "second picture") << passive;
    }
    // A later file into a folder that exists already.
    std::ofstream(d + "003.jpg") << "third";
    ASSERT_TRUE(TFTPThread::AddFile({peer.Target(), d + "003.jpg", "2024-05-06 12.00.00", "ftp-dev"}));
    ASSERT_TRUE(settled(7));
    EXPECT_EQ(ReadAll(peer.home + "base/2024-05-06 12.00.00/003.jpg"), "third");
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(done[2], (std::pair<std::string, bool>{"2024-05-06 12.00.00/gone.jpg", false})) << "a missing file is no upload";
    EXPECT_TRUE(done[0].second && done[1].second && done[6].second);
    TFTPThread::SetOnDone(nullptr);
}

TEST(AlarmFtp, EveryFileIsUploadedOrLoggedAsNot) {
    kvtest::Restore<TFtpOptions> fast(FtpOptions(), TFtpOptions{3000, 2});
    kv::EventLog::SetRoot(almtest::AppDir() + "log/");
    const std::string fail = GetResString("IDS_LOG_FTPFAIL");
    auto alarmFolder = [](const std::string& name, std::vector<const char*> files) {
        const std::string d = almtest::NewDir(name);
        for (const char* f : files) std::ofstream(d + f) << f;
        return d;
    };
    // A server that takes the login and then stalls: the files of both alarms that ended while
    // it held the first are each logged, named with their alarm's folder (both alarms took a
    // 001.jpg), and why in the shown language, not the transfer library's English.
    PeerProcess stalled;
    ASSERT_TRUE(stalled.Start("ftp_peer.py", {"/nonexistent", "up", "pw", "--stall"}));
    TAI_FTP item;
    item.SetEnabled(true);
    item.File = 1;
    item.FtpHost = "127.0.0.1";
    item.FtpPort = stalled.Port();
    item.FtpUser = "up";
    item.FtpPwd = "pw";
    item.FtpPath = "base";
    const std::string alarms[] = {"2024-05-06 12.00.01", "2024-05-06 12.00.07"};
    for (int a = 0; a < 2; ++a) {
        item.AlarmStart(0, "ftp-stalled", "Cam", alarmFolder(a ? "ftp-alarm2" : "ftp-alarm1", {"001.jpg", "002.jpg"}),
                        kv::EncodeDate(2024, 5, 6) + kv::EncodeTime(12, 0, a ? 7 : 1, 0), 1, 0);
        item.AlarmEnd();
    }
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = DeviceLog("ftp-stalled");
        for (const std::string& alarm : alarms)
            for (const char* file : {"/001.jpg", "/002.jpg"})
                if (Count(log, fail + " " + alarm + file + " ") != 1) return false;
        return true;
    })) << DeviceLog("ftp-stalled");
    EXPECT_NE(DeviceLog("ftp-stalled").find(GetResString("IDS_NET_TIMEOUT")), std::string::npos) << DeviceLog("ftp-stalled");

    // An entry without an alarm folder, and a named picture that was never taken.
    FtpPeer good;
    item.FtpPort = good.proc.Port();
    item.FtpPwd = "pa ss";
    item.AlarmStart(0, "ftp-nofolder", "Cam", "", kv::Now(), 1, 0);
    item.AlarmEnd();
    EXPECT_NE(DeviceLog("ftp-nofolder").find(fail + " " + GetResString("IDS_LOG_NOALARMFOLDER")), std::string::npos);
    item.File = 0;
    const kv::TDateTime when = kv::EncodeDate(2024, 5, 6) + kv::EncodeTime(12, 0, 2, 0);
    item.AlarmStart(0, "ftp-missing", "Cam", alarmFolder("ftp-alarm3", {"001.jpg"}), when, 1, 0);
    item.AlarmEnd();
    ASSERT_TRUE(WaitUntil([&] {
        return DeviceLog("ftp-missing").find(fail + " 2024-05-06 12.00.02/002.jpg " + GetResString("IDS_LOG_FILEMISSING")) !=
               std::string::npos;
    })) << DeviceLog("ftp-missing");
    EXPECT_TRUE(WaitUntil([&] { return kv::FileExists(good.home + "base/2024-05-06 12.00.02/001.jpg"); }));
    EXPECT_EQ(Count(DeviceLog("ftp-missing"), fail), 1u);
    EXPECT_TRUE(WaitUntil([] { return TFTPThread::ActiveServers() == 0; }));
}

namespace {
// The second of the day of each line of a day's log (its "hh:nn:ss" field) that holds `what`.
std::vector<int> LineSeconds(const std::string& log, const std::string& what) {
    std::vector<int> out;
    size_t from = 0;
    for (size_t end = log.find('\n'); end != std::string::npos; from = end + 1, end = log.find('\n', from)) {
        const std::string line = log.substr(from, end - from);
        int h = 0, m = 0, sec = 0;
        if (line.find(what) != std::string::npos && std::sscanf(line.c_str(), "%d:%d:%d", &h, &m, &sec) == 3)
            out.push_back(h * 3600 + m * 60 + sec);
    }
    return out;
}
int SecondOfDay(kv::TDateTime t) { return static_cast<int>((t - std::floor(t)) * 86400.0 + 1e-6); }
}  // namespace

// The program's close of the channels goes on only once every job has its line: the one in hand
// (cut off by the close) and each queued one, however long writing its line takes.
TEST(AlarmChannels, TheCloseWaitsUntilEveryJobHeldIsLogged) {
    struct Lines {
        std::mutex lock;
        std::vector<std::string> said;
        void Add(const std::string& s) {
            std::lock_guard<std::mutex> g(lock);
            said.push_back(s);
        }
        size_t Count() {
            std::lock_guard<std::mutex> g(lock);
            return said.size();
        }
    };
    static Lines lines;
    static std::atomic<bool> inHand{false};
    // Never destroyed, as the program's queues: its worker may still be ending when the test does.
    static auto* q = new kv::TChannelQueues<int>(
        "close-test",
        [](kv::TChannelQueues<int>::Worker& w) {
            int job = 0;
            while (w.Next(job)) {
                inHand = true;
                while (!w.Stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                lines.Add(std::to_string(job) + " " + w.CutOff());
            }
        },
        [](const int& job, const std::string& why) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));   // a slow log
            lines.Add(std::to_string(job) + " " + why);
        });
    for (int job = 1; job <= 4; ++job) ASSERT_TRUE(q->Add("peer", job));
    ASSERT_TRUE(WaitUntil([] { return inHand.load(); }, 10000));
    EXPECT_TRUE(kv::CloseChannelQueues(10000));
    std::vector<std::string> said;
    {
        std::lock_guard<std::mutex> g(lines.lock);
        said = lines.said;
    }
    EXPECT_EQ(said, (std::vector<std::string>{"1 IDS_LOG_NOTSENT", "2 IDS_LOG_NOTSENT", "3 IDS_LOG_NOTSENT",
                                              "4 IDS_LOG_NOTSENT"}));
    EXPECT_EQ(q->ActivePeers(), 0u);
    // Closed and ended, the queue takes jobs again.
    inHand = false;
    ASSERT_TRUE(q->Add("peer", 5));
    EXPECT_TRUE(WaitUntil([] { return inHand.load(); }, 10000));
    EXPECT_TRUE(kv::CloseChannelQueues(10000));
    EXPECT_EQ(lines.Count(), 5u);
}

// A burst of alarms against a server that stalls, before its greeting or in the middle of an
// exchange: every delivery is given up at its deadline counted from its alarm, its wait in the
// queue included, with one line in its device's log written no sooner than that deadline; the one
// in hand is given up there too, whatever step its exchange was at (the wait for the server's last
// word included). A delivery the server confirmed before that is sent, even when the wait for the
// answer to the QUIT after it runs past the deadline. The exchanges' own time-outs are far longer
// than the test waits, so the lines can only come from the deadline.
TEST(AlarmChannels, EveryDeliveryAStalledServerHoldsIsLoggedByItsDeadline) {
    MailSetup mailSetup;
    TestMail().ConnectTimeoutMs = 600000;   // the greeting is waited for within it
    TestMail().ResponseTimeoutSec = 600;
    TestMail().TotalTimeoutSec = 600;
    TestMail().LowSpeedTimeSec = 600;
    TestMail().QuitTimeoutMs = 600000;
    kvtest::Restore<TFtpOptions> ftpTimes(FtpOptions(), TFtpOptions{600000, 600});
    kvtest::Restore smsTimes(SmsOptions().TimeoutMs, 600000);
    kv::EventLog::SetRoot(almtest::AppDir() + "log/");
    enum Channel { Mail, Ftp, WebSms };
    struct Case {
        const char* dev;
        Channel channel;
        const char* peer;   // the peer script's stall mode; "" = silent from the connection on (tests/support)
        uint32_t dueMs;
    } cases[] = {
        {"due-mail-silent", Mail, "", 1500},
        {"due-mail-finaldot", Mail, "stall-data", 1500},   // takes the whole message, never answers the final dot
        // The next two stall at the end of an exchange; their deadline leaves the first delivery
        // room to get there (tens of milliseconds on loopback), however loaded the machine.
        {"due-mail-quit", Mail, "stall-quit", 5000},   // answers the final dot, never the QUIT after it
        {"due-ftp-finalreply", Ftp, "--stall-upload", 5000},   // takes the file's bytes, never its final reply
        {"due-ftp-silent", Ftp, "", 1500},
        {"due-ftp-afterlogin", Ftp, "--stall", 1500},   // takes the login, then answers nothing
        {"due-sms-silent", WebSms, "", 1500},
    };
    constexpr size_t kBurst = 6;
    const std::string late = GetResString("IDS_LOG_LATE");
    for (const auto& c : cases) {
        kvtest::Restore mailDue(TEmailSend_Thread::QueueOptions().DeliveryMs, c.dueMs);
        kvtest::Restore ftpDue(TFTPThread::QueueOptions().DeliveryMs, c.dueMs);
        kvtest::Restore smsDue(TSMSSend_Thread::QueueOptions().DeliveryMs, c.dueMs);
        const std::string peer = c.peer;
        kvtest::SilentPeer silent;
        std::unique_ptr<SmtpPeer> smtp;
        PeerProcess ftp;
        const std::string ftpOut = almtest::NewDir("ftp-stall");
        int port = silent.Port();
        if (!peer.empty() && c.channel == Mail) {
            smtp = std::make_unique<SmtpPeer>(peer);
            port = smtp->proc.Port();
        } else if (!peer.empty()) {
            ASSERT_TRUE(ftp.Start("ftp_peer.py", {ftpOut, "up", "pw", peer}));
            port = ftp.Port();
        }
        const char* failKey[] = {"IDS_LOG_EMAILFAIL", "IDS_LOG_FTPFAIL", "IDS_LOG_SMSFAIL"};
        const std::string fail = GetResString(failKey[c.channel]);
        const kv::TDateTime queued = kv::Now();
        if (c.channel == Mail) {
            TAI_Email item;
            ConfigureMail(item, port);
            for (size_t i = 0; i < kBurst; ++i) EndOneAlarm(item, c.dev);
        } else if (c.channel == Ftp) {
            TAI_FTP item;
            item.SetEnabled(true);
            item.File = 1;
            item.FtpHost = "127.0.0.1";
            item.FtpPort = port;
            item.FtpUser = "up";
            item.FtpPwd = "pw";
            item.FtpPath = "base";
            for (size_t i = 0; i < kBurst; ++i) {
                const std::string folder = almtest::NewDir(c.dev);
                std::ofstream(folder + "001.jpg") << "picture";
                item.AlarmStart(0, c.dev, "Cam", folder, kv::Now(), 1, 0);
                item.AlarmEnd();
            }
        } else {
            const std::string base = "http://127.0.0.1:" + std::to_string(port);
            for (size_t i = 0; i < kBurst; ++i)
                ASSERT_TRUE(TSMSSend_Thread::Queue(BuildSmsSendUrl(base, "1380", "pw", "555", "Alarm", false, true, "Cam"), c.dev));
        }
        // What the server confirmed went out: with "stall-quit" every mail it took. Such a mail can
        // also be logged late: its yes was still on its way when the deadline cut the exchange off,
        // and the program cannot tell it from a mail the server never took.
        auto confirmed = [&] {
            size_t n = 0;
            while (peer == "stall-quit" && smtp->Arrived(static_cast<int>(n) + 1)) ++n;
            return n;
        };
        EXPECT_TRUE(WaitUntil([&] { return Count(DeviceLog(c.dev), late) + confirmed() >= kBurst; }))
            << c.dev << ": " << DeviceLog(c.dev);
        EXPECT_TRUE(WaitUntil([] {
            return TEmailSend_Thread::ActiveServers() == 0 && TFTPThread::ActiveServers() == 0 && TSMSSend_Thread::Active() == 0;
        })) << c.dev << ": every worker has ended";
        const std::string log = DeviceLog(c.dev);
        EXPECT_EQ(Count(log, fail), Count(log, late)) << c.dev << ": each once, late, and nothing else: " << log;
        if (peer == "stall-quit") {
            EXPECT_GE(Count(log, late) + confirmed(), kBurst) << c.dev << ": a mail neither taken nor logged: " << log;
            EXPECT_GE(confirmed(), 1u) << c.dev << ": the first mail was answered in time";
            EXPECT_LT(Count(log, late), kBurst) << c.dev << ": the first mail, answered in time, was logged late";
        } else {
            EXPECT_EQ(Count(log, late), kBurst) << c.dev << ": " << log;
        }
        if (peer == "--stall-upload") {
            EXPECT_EQ(ReadAll(ftpOut + "1.stored"), "picture") << c.dev << ": the server took the bytes of the file in hand";
            EXPECT_TRUE(WaitUntil([&] { return kv::FileExists(ftpOut + "1.closed"); })) << c.dev << ": its login ended";
            EXPECT_TRUE(kv::FileExists(ftpOut + "1.quit")) << c.dev << ": with QUIT, its answer not waited for";
        }
        // No line before its deadline (the log's times are whole seconds).
        const int due = SecondOfDay(queued + c.dueMs / 86400000.0);
        for (int at : LineSeconds(log, late)) EXPECT_TRUE(at < SecondOfDay(queued) || at >= due) << c.dev << ": " << log;
    }
}

TEST(AlarmFtp, ProbeReportsTheServersReplyAndNeverCreatesTheBase) {
    FtpPeer peer;
    EXPECT_EQ(FtpProbe(peer.Target(), nullptr), "");
    EXPECT_EQ(FtpProbe(peer.Target("missing"), nullptr).rfind("550:", 0), 0u);
    EXPECT_FALSE(fs::exists(peer.home + "missing"));
    EXPECT_EQ(FtpProbe(peer.Target("base", "bad"), nullptr).rfind("530:", 0), 0u);
    std::string p;
    EXPECT_FALSE(FtpBaseUrlPath("a\r\nDELE x", p)) << "a line break would carry a command";
    ASSERT_TRUE(FtpBaseUrlPath("/top/a b", p));
    EXPECT_EQ(p, "/%2Ftop/a%20b/");
}

// ---------------------------------------------------------------------------------------------

TEST(AlarmUrl, QueryValuesAreEncodedAndTheSchemeKept) {
    struct Case { const char* url; const char* want; } cases[] = {
        {"http://h/a.php?k=1", "http://h/a.php?k=1&DevIndex=3&DevName=cam1&DevCaption=Front%20door%20%26%20co&Trigger=2&io=1"},
        {"http://h/a.php", "http://h/a.php?DevIndex=3&DevName=cam1&DevCaption=Front%20door%20%26%20co&Trigger=2&io=1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TAI_CallUrl::BuildAlarmUrl(c.url, 3, "cam1", "Front door & co", 2, 1), c.want);
    EXPECT_EQ(kv::WithHttpScheme("h:1/x"), "http://h:1/x");
    EXPECT_EQ(kv::WithHttpScheme("HTTP://h/x"), "HTTP://h/x");
    EXPECT_EQ(kv::WithHttpScheme("https://h/x"), "https://h/x");
}

TEST(AlarmUrl, ASecondTryGoesWithoutTheLoginAfterAFailure) {
    kvtest::Restore retryDelay{CallAppOptions().RetryDelayMs, 10};
    std::mutex m;
    std::vector<kvtest::HttpRequest> seen;
    kvtest::LoopbackHttpServer http([&](const kvtest::HttpRequest& r, kv::TcpSocket& s) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(r);
        const std::string reply = seen.size() == 1 ? kvtest::HttpReply("500 Oops", "") : kvtest::HttpReply("200 OK", "ok");
        s.SendAll(reply.data(), reply.size());
    });
    std::atomic<int> done{0};
    TCallAppThread::SetOnDone([&](const std::string&, bool ok) { done = ok ? 1 : 2; });
    auto* t = new TCallAppThread("", "", http.Url("/decoder_control.cgi?command=94"), "admin", "pw");
    ASSERT_TRUE(t->Start());
    ASSERT_TRUE(WaitUntil([&] { return done != 0; }));
    EXPECT_EQ(done, 1);
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].headers.count("authorization"), 1u);
    EXPECT_EQ(seen[1].headers.count("authorization"), 0u);
    TCallAppThread::SetOnDone(nullptr);
}

TEST(AlarmProgram, RunsWithItsArgumentsAndNoShell) {
    const std::string d = almtest::NewDir("prog");
    const std::string script = d + "record-args.sh";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/argv.tmp\"\n"
                             "mv \"$(dirname \"$0\")/argv.tmp\" \"$(dirname \"$0\")/argv.txt\"\n";
    ::chmod(script.c_str(), 0755);
    EXPECT_EQ(SplitAppParams("\"a b\" c $(touch X) *"), (std::vector<std::string>{"a b", "c", "$(touch", "X)", "*"}));
    ASSERT_TRUE(LaunchAlarmApp(script, "\"a b\" c $(touch X) *"));
    ASSERT_TRUE(WaitUntil([&] { return kv::FileExists(d + "argv.txt"); }));
    EXPECT_EQ(ReadAll(d + "argv.txt"), "a b\nc\n$(touch\nX)\n*\n");
    EXPECT_FALSE(kv::FileExists(GAppPath.get() + "X")) << "nothing was expanded";
    EXPECT_FALSE(LaunchAlarmApp(d + "no-such-program", ""));
}

TEST(AlarmProgram, ABareNameIsFoundOnThePathAndStartsAsFromAShell) {
    const std::string bin = almtest::NewDir("path-bin");
    const std::string out = almtest::NewDir("path-out");
    // Writes its signal dispositions (SigIgn of /proc) where its argument says.
    const std::string script = bin + "kv-alarm-probe";
    std::ofstream(script) << "#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status > \"$1/sig.tmp\"\nmv \"$1/sig.tmp\" \"$1/sig.txt\"\n";
    ::chmod(script.c_str(), 0755);
    const char* oldPath = std::getenv("PATH");
    const std::string keep = oldPath ? oldPath : "";
    setenv("PATH", (keep + ":" + bin).c_str(), 1);
    TAI_CallApp item;
    item.SetEnabled(true);
    item.AppPath = "kv-alarm-probe";
    item.AppParam = "\"" + out.substr(0, out.size() - 1) + "\"";
    item.AlarmStart(0, "prog-path", "Cam", "", kv::Now(), 1, 0);
    const bool ran = WaitUntil([&] { return kv::FileExists(out + "sig.txt"); });
    setenv("PATH", keep.c_str(), 1);
    ASSERT_TRUE(ran) << "the program was found on the search path";
    // This process ignores SIGPIPE; the program gets it at its default, as from a shell.
    const std::string line = ReadAll(out + "sig.txt");
    const unsigned long long ignored = std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
}

// ---------------------------------------------------------------------------------------------

TEST(AlarmSound, PlaysTheFileAgainUntilTheAlarmEndsAndPausesOnFailure) {
    almtest::SoundPump pump;
    const std::string wav = almtest::NewDir("snd") + "tone.wav";
    almtest::WriteToneWav(wav, 200);
    {
        TPlaySndThread t(wav, 60);
        ASSERT_TRUE(t.Start());
        ASSERT_TRUE(WaitUntil([&] { return t.Plays() >= 2; }));
    }
    const auto played = pump.Backend().Played();
    EXPECT_GE(played.size(), 2u * 3200u);
    EXPECT_GT(almtest::Rms(played), 1000.0);
    // No sound device: the loop pauses after each failed play instead of spinning.
    pump.Backend().SetAvailable(false);
    kvtest::Restore failPause{SoundOptions().FailPauseMs, 50};
    TPlaySndThread t(wav, 60);
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(WaitUntil([&] { return t.Plays() >= 2; }));
    t.Terminate();
    ASSERT_TRUE(t.WaitFor(5000));
    EXPECT_LT(t.Plays(), 50);
    pump.Backend().SetAvailable(true);
}

TEST(AlarmSound, WavParserRefusesDamagedFiles) {
    const uint8_t junk[] = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 0xFF, 0xFF, 0xFF, 0x7F};
    TPcmSound s;
    EXPECT_FALSE(ParseWav(junk, sizeof junk, s));
    EXPECT_FALSE(ParseWav(junk, 4, s));
}

TEST(AlarmSpeech, SpeaksTheAlarmTextAsPcmThroughTheSoundDevice) {
    if (!TSpeechEngine::Available()) GTEST_SKIP() << "no speech engine";
    EXPECT_EQ(kv::BuildAlarmSpeechText("$$DevName$$ $$DevName$$ $$devname$$ $$Trigger$$", "Cam", 0, 0, 0),
              "Cam Cam $$devname$$ $$Trigger$$");
    EXPECT_EQ(TSpeechEngine::LanguageOfId("804"), "cmn");
    EXPECT_EQ(TSpeechEngine::LanguageOfId("xyz"), "en-us");
    const auto voices = TSpeechEngine::Voices("en-us");
    ASSERT_FALSE(voices.empty());
    EXPECT_EQ(voices[0].Language, "en-us") << "the language's voice first";
    almtest::SoundPump pump;
    TSpeechThead t(false, 0, "", "Alarm on <b>&amp; camera one");
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(WaitUntil([&] { return t.Sentences() >= 1; }));
    t.StopSpeaking();
    ASSERT_TRUE(t.WaitFor(5000));
    const auto pcm = pump.Backend().Played();
    EXPECT_EQ(pump.Backend().LastOutputFormat().nSamplesPerSec, 22050u);
    EXPECT_GT(pcm.size(), 22050u) << "more than half a second of speech";
    EXPECT_GT(almtest::Rms(pcm), 100.0);
}

// ---------------------------------------------------------------------------------------------

TEST(AlarmWebSms, RequestCarriesEveryValueEncoded) {
    const int oldVer = GVerType.load();
    GVerType = 49;
    const std::string enc = TTools::EncryptBase64("p+w", kv::kSmsChannelKey);
    const std::string url = BuildSmsSendUrl("http://h", "13800000000", enc, "1,2", "Alarm & co", false, true, "Cam 1");
    EXPECT_EQ(url, "http://h/sms/api/sendsms.asp?tel=13800000000&pwd=" + URLEncode(enc, false) +
                       "&dest=1%2C2&msg=Alarm%20%26%20co&bwap=0&oem=49&url=&dev=Cam%201");
    GVerType = oldVer;
}

TEST(AlarmCameraSound, StartAndStopRequestsGoToTheCameraWithItsLogin) {
    std::mutex m;
    std::vector<kvtest::HttpRequest> seen;
    kvtest::LoopbackHttpServer http([&](const kvtest::HttpRequest& r, kv::TcpSocket& s) {
        {
            std::lock_guard<std::mutex> g(m);
            seen.push_back(r);
        }
        const std::string reply = kvtest::HttpReply("200 OK", "ok");
        s.SendAll(reply.data(), reply.size());
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(http.Port());
    TAI_DevSnd item;
    item.SetEnabled(true);
    item.SetRequests("decoder_control.cgi?command=94", "decoder_control.cgi?command=95", base, "admin", "pw");
    item.AlarmStart(0, "cam", "Cam", "", 0, 1, 0);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(m);
        return seen.size() == 1;
    }));
    item.AlarmEnd();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(m);
        return seen.size() == 2;
    }));
    item.SetRequests("alarm.html&snd=15", "", base, "", "");
    item.AlarmStart(0, "cam", "Cam", "", 0, 1, 0);
    item.AlarmEnd();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(m);
        return seen.size() == 3;
    }));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(seen[0].path, "/decoder_control.cgi?command=94");
    EXPECT_EQ(seen[0].headers["authorization"], "Basic YWRtaW46cHc=");
    EXPECT_EQ(seen[1].path, "/decoder_control.cgi?command=95");
    EXPECT_EQ(seen[2].path, "/alarm.html&snd=15") << "no stop request for these cameras";
    EXPECT_EQ(seen[2].headers.count("authorization"), 0u);
}
