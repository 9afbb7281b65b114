// One simulated camera with every alarm channel on, each to its real local peer (aiosmtpd,
// pyftpdlib, the loopback HTTP server, modem simulators on pty pairs, the fake sound device, a
// recording program). For each alarm: motion alarm start to the first picture in the alarm folder
// and to the first notification delivered at a peer, and per channel. Usage:
// bench_alarm_channels [alarms] (default 5) or --smoke (one alarm).
#include <QApplication>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "alarms/alarm_channel_texts.h"
#include "alarms/alarm_mgr.h"
#include "camsim/camsim.h"
#include "channel_peers.h"
#include "core/edition.h"
#include "core/settings.h"
#include "core/tools.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/serial_port.h"
#include "platform/thread.h"
#include "support/loopback_http.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Creates the target's folders first and replaces any file already there.
void Copy(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The search resumes one character past each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Errors end the walk quietly; a missing folder gives 0.
size_t FilesBelow(const std::string& dir, const std::string& name) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
        n += it->path().filename() == name;
    return n;
}

// Returns -1 for no samples; for an even count it picks the upper of the two middle values, index
// 2 of four.
double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int alarms = 5;
    // The last argument wins; numbers of 0 or less and other text are ignored.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--smoke") alarms = 1;
        else if (std::atoi(argv[i]) > 0) alarms = std::atoi(argv[i]);
    }
    // Runs without a display unless the caller chose a Qt platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    char tmpl[] = "/tmp/kv-alarm-chan-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) return 1;
    const std::string dir = std::string(made) + "/";
    // The plug-in and its P2P library go into one folder, and the library is opened first, before
    // the plug-in.
    Copy(KV_DEVDLL925, dir + "925/DevDll_925.so");
    const std::string p2p = dir + "925/" + fs::path(KV_P2PAPI_SO).filename().string();
    Copy(KV_P2PAPI_SO, p2p);
    dlopen(p2p.c_str(), RTLD_NOW | RTLD_LOCAL);
    dlopen((dir + "925/DevDll_925.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    Copy(std::string(KV_SOURCE_DIR) + "/resources/DevType.dat", dir + "DevType.dat");
    Copy(std::string(KV_SOURCE_DIR) + "/resources/Korvelin2.len", dir + "Korvelin2.len");
    setenv("HOME", dir.c_str(), 1);
    InitProgramPaths(dir, "Korvelin2");
    OpenOptionIni();
    // Alarm data goes below the temporary folder, which is removed at the end.
    GOptionIni->WriteString("DataFolder", "1", dir + "data/");
    GOptionIni->WriteBool("AlarmItem", "Preset", true);

    camsim::Simulator sim;
    std::string err;
    if (!sim.Start(camsim::Options{}, &err)) {
        std::fprintf(stderr, "camsim: %s\n", err.c_str());
        return 1;
    }
    // Devices reach the simulator instead of a real P2P server.
    GP2PServer = sim.Address();

    // Peers.
    almtest::SoundPump sound;
    std::mutex hitLock;
    std::map<std::string, size_t> hits;
    // Requests whose path starts with "/sms/" count as web SMS, all others as URL calls; each gets
    // a 200 reply with body "1".
    kvtest::LoopbackHttpServer http([&](const kvtest::HttpRequest& r, kv::TcpSocket& s) {
        {
            std::lock_guard<std::mutex> g(hitLock);
            ++hits[r.path.rfind("/sms/", 0) == 0 ? "sms" : "url"];
        }
        const std::string reply = kvtest::HttpReply("200 OK", "1");
        s.SendAll(reply.data(), reply.size());
    });
    // appsite points at the loopback server, so web SMS requests reach the handler above.
    kv::WriteEditionFile(dir + "oemopt.dat",
                         {{"usesms", "1"}, {"appsite", "http://127.0.0.1:" + std::to_string(http.Port())}, {"title", "Korvelin2"}});
    const std::string smtpOut = dir + "smtp/";
    fs::create_directories(smtpOut);
    almtest::PeerProcess smtp, ftp;
    const std::string ftpHome = dir + "ftp/";
    fs::create_directories(ftpHome + "base");
    if (!smtp.Start("smtp_peer.py", {"plain", smtpOut}) || !ftp.Start("ftp_peer.py", {ftpHome, "up", "pw"})) {
        std::fprintf(stderr, "peers did not start\n");
        return 1;
    }
    almtest::ModemPeer gsm, phone;
    if (!gsm.Ok() || !phone.Ok()) {
        std::fprintf(stderr, "modem simulators did not start\n");
        return 1;
    }
    const std::string script = dir + "record-args.sh";
    // Each run of the program appends one "run" line beside the script, which state() counts.
    std::ofstream(script) << "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs.txt\"\n";
    ::chmod(script.c_str(), 0755);
    const std::string wav = dir + "tone.wav";
    almtest::WriteToneWav(wav, 100);

    auto f = std::make_shared<TDeviceFactories>();
    TDeviceManagerOptions managers;
    // Alarm pictures go to data/ below the temporary folder; the return value reports whether that
    // folder could be made.
    managers.Alarm.SaveFolder = [dir](std::string& folder) {
        folder = dir + "data/";
        return kv::EnsureDir(folder);
    };
    InstallAlarmFactories(*f, managers);
    const std::string camId = "KVALMBENCH0001";
    camsim::CameraConfig c;
    c.id = camId;
    c.password = "pw";
    sim.AddCamera(c);
    std::ostringstream ini;
    // One ini for the device turns on every channel, each pointed at its local peer or modem
    // device, with the ports taken from the running peers.
    ini << "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A31A14A26A25A24A21A20A27A32A35?1\n"
        << "[AO_SavePic]\nInterval=0\nNum=2\n"
        << "[AO_Email]\nEnable=1\nAttachment=1\nsmtpself=1\nSMTP=127.0.0.1\nPort=" << smtp.Port()
        << "\nSSL=0\nAuthType=0\nSender=alarm@example.com\nEmail=ops@example.com\n"
        << "[AO_FTP]\nEnable=1\nFile=1\nFtpHost=127.0.0.1\nFtpUser=up\nFtpPwd=" << EncryptToBase64("pw")
        << "\nFtpPath=base\nFtpPort=" << ftp.Port() << "\n"
        << "[AO_CallUrl]\nEnable=1\nUrl=http://127.0.0.1:" << http.Port() << "/hook\n"
        << "[AO_CallApp]\nEnable=1\nAppPath=" << script << "\n"
        << "[AO_Snd]\nEnable=1\nSndFileForm=0\nSound=" << wav << "\n"
        << "[AO_SMS]\nEnable=1\nTel=1\nPwd=\nDestTel=2\nEnableInter=0\n"
        << "[AO_Phone]\nEnable=1\nLine=" << phone.Device() << "\nPhone=123\n"
        << "[AO_SMSModem]\nEnable=1\nGSMCom=" << gsm.Device() << "\nDestTel=123\nEnableInter=0\n"
        << "[AO_Preset]\nEnable=1\nPos=2\n";
    fs::create_directories(dir + "devs");
    std::ofstream(dir + "devs/bench") << ini.str();
    TDevRow row;
    row.name = "bench";
    row.devtype = 922;
    row.username = camId;
    row.acc = "admin";
    row.pwd = EncryptToBase64("pw");
    std::shared_ptr<TRemote_Dev_Base> dev;
    {
        kv::IniFile devIni(dir + "devs/bench");
        dev = TRemote_Dev_Base::CreateDevice(922, 0, &devIni, "bench", 922, &row, f);
    }
    auto* mgr = dev ? dynamic_cast<TAlarm_Mgr*>(dev->GetAlarmMgr()) : nullptr;
    if (!mgr) return 1;
    dev->Start();
    const auto connectBy = Clock::now() + std::chrono::seconds(20);
    // Waits up to 20 s for a connection with a frame buffer; the run goes on either way.
    while (!(dev->IsConnected() && dev->GetFrameBuffer(false)) && Clock::now() < connectBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::map<std::string, std::vector<double>> ms;
    // Takes one count per channel; an alarm has reached a channel once its count rises above the
    // value taken before that alarm.
    auto state = [&] {
        std::map<std::string, size_t> s;
        {
            std::lock_guard<std::mutex> g(hitLock);
            s["url"] = hits["url"];
            s["web sms"] = hits["sms"];
        }
        s["program"] = Count(almtest::ReadAll(dir + "runs.txt"), "run");
        s["sound"] = sound.Backend().Played().size();
        s["gsm sms"] = Count(gsm.Log(), "BODY ");
        s["phone"] = Count(phone.Log(), "ATD");
        s["preset"] = sim.PtzLog(camId).size();
        s["mail"] = 0;
        // Mail counts .eml files in the SMTP peer's folder; the size test keeps substr in range.
        for (const auto& e : kv::ListDir(smtpOut, true, false)) s["mail"] += e.size() > 4 && e.substr(e.size() - 4) == ".eml";
        // FTP uploads are counted by their file name anywhere below the FTP home.
        s["ftp"] = FilesBelow(ftpHome, "001.jpg");
        return s;
    };
    for (int a = 0; a < alarms; ++a) {
        const auto before = state();
        const auto t0 = Clock::now();
        if (!sim.AlarmMotion(camId)) break;
        std::map<std::string, double> got;
        double firstPicture = -1, firstAny = -1;
        const auto stopAt = t0 + std::chrono::seconds(30);
        // Ends when every channel has a time or after 30 s, whichever comes first.
        while (Clock::now() < stopAt && got.size() < before.size()) {
            const std::string folder = mgr->GetAlarmFolder();
            if (firstPicture < 0 && !folder.empty() && kv::FileExists(folder + "001.jpg"))
                firstPicture = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            // Taken after the peers were read: an upper bound, as fine as one round of reading.
            const auto now = state();
            const double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            for (const auto& [k, v] : now)
                if (!got.count(k) && v > before.at(k)) {
                    got[k] = t;
                    if (firstAny < 0) firstAny = t;
                }
            dev->Tick(10);   // the alarm ends after its duration; mail and upload follow
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // An alarm without a picture or without any notification adds -1, which enters the median.
        ms["first picture"].push_back(firstPicture);
        ms["first notification"].push_back(firstAny);
        // Channels that never answered add no sample, so their count in the report falls below the
        // number of alarms.
        for (const auto& [k, t] : got) ms["  " + k].push_back(t);
        // Lets the alarm run out, at most 10 s past the 30 s window, before the next one starts.
        while (mgr->IsAlarming() && Clock::now() < stopAt + std::chrono::seconds(10)) {
            dev->Tick(500);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));   // next alarm in a new folder second
    }
    std::printf("alarm channels: %d alarms of one camera, every channel on (median ms from alarm start)\n", alarms);
    for (const char* k : {"first picture", "first notification"})
        std::printf("  %-22s %8.1f\n", k, Median(ms[k]));
    // Only the per-channel keys begin with a space; std::map prints them in alphabetical order.
    for (const auto& [k, v] : ms)
        if (k[0] == ' ') std::printf("  %-22s %8.1f  (%zu of %d)\n", k.c_str(), Median(v), v.size(), alarms);
    // The device and its threads end before the simulator they talk to is stopped.
    dev->Stop();
    TVideoThread_Base::WaitAllEnded(30000);
    dev.reset();
    sim.Stop();
    // The mail and upload workers idle a while after their last job; one still running at exit
    // would lose its TLS library's thread state to that library's own exit clean-up (a leak).
    kv::ThreadRegistry::JoinAll(30000);
    std::error_code ec;
    // Errors are ignored here; a folder left behind does not change the exit status.
    fs::remove_all(dir, ec);
    return 0;
}
