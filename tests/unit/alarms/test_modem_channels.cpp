// SMS and phone calls as AT dialogues with the modem simulator on a socat pty pair; single
// commands against a modem the test plays on a pty; the PDU encoder against known vectors; the
// serial device refusing, unopened, what is not a serial terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "alarms/ai_tel.h"
#include "alarms/gsm_send_thread2.h"
#include "alarms/gsmfunc2.h"
#include "alarms/tapi_line.h"
#include "alarms_fixture.h"
#include "channel_peers.h"
#include "core/lang.h"
#include "core/settings.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/serial_port.h"

using almtest::ModemPeer;
using almtest::WaitUntil;

namespace {
std::string DeviceLog(const std::string& devId) {
    return almtest::ReadAll(kv::EventLog::DayFilePath(devId, kv::Now()));
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The phone item of a device, its own "Enable" on, starting an alarm's call.
void Ring(TAI_Tel& item, const std::string& line, const std::string& number, const std::string& devId) {
    item.SetOwnEnabled(true);
    item.Line = line;
    item.Phone = number;
    item.AlarmStart(0, devId, "Cam", "", kv::Now(), 1, 0);
}

// Bytes the modem sent that wait unread in the line (-1 when it cannot be looked at).
int Unread(int fd) {
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : -1;
}

int Unread(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int n = fd >= 0 ? Unread(fd) : -1;
    if (fd >= 0) ::close(fd);
    return n;
}

// An earlier holder of the line asked the modem Command and left before the answer came: the
// answer waits, unread, for whoever opens the line next.
void LeaveAnAnswer(const std::string& device, const std::string& command) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << device;
    ASSERT_EQ(::write(fd, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    EXPECT_TRUE(WaitUntil([&] { return Unread(fd) >= 6; }));   // "\r\nOK\r\n"
    ::close(fd);
}

struct FastModem {
    FastModem() {
        ModemTimeouts().CommandMs = 1000;
        ModemTimeouts().PromptMs = 1000;
        ModemTimeouts().SendMs = 3000;
        ModemTimeouts().DialMs = 3000;
        ModemTimeouts().LateMs = 4000;
    }
    ~FastModem() { ModemTimeouts() = TModemTimeouts{}; }
};
}  // namespace

TEST(GsmPdu, EncodesKnownVectors) {
    struct Case { const char* number; std::string text; int id; std::vector<std::pair<int, std::string>> want; } cases[] = {
        {"46708251358", "hellohello", 1, {{23, "0011000B816407281553F80000AA0AE8329BFD4697D9EC37"}}},
        {"+4915112345678", "Alarm!", 1, {{21, "0011000D91945111325476F80000AA06417658DE0E01"}}},
        {"+8613800138000", "\xE6\x8A\xA5\xE8\xAD\xA6", 1, {{19, "0011000D91683108108300F00008AA0462A58B66"}}},
    };
    for (const auto& c : cases) {
        const auto parts = EncodeSmsPdus(c.number, c.text, c.id);
        ASSERT_EQ(parts.size(), c.want.size()) << c.number;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].Length, c.want[i].first) << c.number;
            EXPECT_EQ(parts[i].Hex, c.want[i].second) << c.number;
        }
    }
    const auto longParts = EncodeSmsPdus("13800138000", std::string(161, 'a'), 2);
    ASSERT_EQ(longParts.size(), 2u);
    EXPECT_EQ(longParts[0].Length, 154);
    EXPECT_EQ(longParts[0].Hex.rfind("0051000B813108108300F00000AAA0050003020201", 0), 0u);
    EXPECT_EQ(longParts[1].Length, 28);
    EXPECT_NE(longParts[1].Hex.find("AA0F050003020202"), std::string::npos);
    EXPECT_TRUE(EncodeSmsPdus("123;+CMGS=1", "x", 1).empty()) << "a number that chains commands";
    EXPECT_EQ(CleanDialNumber("+49 30 1234-56"), "+4930123456");
    EXPECT_EQ(CleanDialNumber("123\r\nATH"), "");
    EXPECT_EQ(CutUtf8(std::string(1035, 'a') + "\xE6\x8A\xA5", 1036).size(), 1035u);
}

// Which paths a line may name, judged before anything is opened: only serial terminals. The
// nodes of this test's own folder are watched: a refused one is never opened, not even briefly.
// Dangerous devices are only judged, never handed to Open.
TEST(SerialPort, OnlySerialTerminalsAreAcceptedAndNothingElseIsOpened) {
    const std::string dir = almtest::NewDir("serial");
    const std::string file = dir + "not-a-modem", fifo = dir + "fifo", folder = dir + "folder";
    std::ofstream(file) << "keep";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    int master = -1, slave = -1;
    char pts[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, pts, nullptr, nullptr), 0);
    const std::string byId = dir + "usb-Modem-if00";   // as /dev/serial/by-id names a port
    ASSERT_EQ(::symlink(pts, byId.c_str()), 0);
    struct Case {
        std::string path;
        bool accepted;
        bool open;   // harmless to open: handed to Open as well
    };
    std::vector<Case> cases = {
        {file, false, true}, {fifo, false, true}, {folder, false, true}, {dir + "missing", false, true},
        {"", false, true}, {"/dev/null", false, true}, {"/dev/zero", false, true}, {"/dev/full", false, true},
        {"/dev/tty", false, false}, {"/dev/ptmx", false, false}, {"/dev/console", false, false},
        {"/dev/tty1", false, false}, {"/dev/mem", false, false}, {"/dev/watchdog", false, false},
        {pts, true, true}, {byId, true, true},
    };
    // Nodes of this folder with the numbers of other devices (made only where this may make nodes).
    struct Node {
        const char* name;
        unsigned maj, min;
        bool accepted, open;
    } nodes[] = {
        {"null-alike", 1, 3, false, true},  {"mem-alike", 1, 1, false, false},   {"watchdog-alike", 10, 130, false, false},
        {"console-alike", 4, 1, false, false}, {"tty-alike", 5, 0, false, false}, {"ttyS-alike", 4, 64, true, false},
        {"ttyUSB-alike", 188, 0, true, false}, {"ttyACM-alike", 166, 0, true, false}, {"pts-alike", 136, 0, true, false},
    };
    for (const auto& n : nodes)
        if (::mknod((dir + n.name).c_str(), S_IFCHR | 0600, makedev(n.maj, n.min)) == 0)
            cases.push_back({dir + n.name, n.accepted, n.open});
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_OPEN), 0);
    for (const auto& c : cases) {
        EXPECT_EQ(kv::SerialPort::IsSerialDevice(c.path), c.accepted) << c.path;
        if (!c.open) continue;
        kv::SerialPort p;
        std::string why;
        EXPECT_EQ(p.Open(c.path, &why), c.accepted) << c.path << ": " << why;
        if (!c.accepted) {
            EXPECT_FALSE(why.empty()) << c.path;
        }
    }
    std::string opened;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
        for (char* e = events; e < events + n; e += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(e)->len)
            opened += std::string(reinterpret_cast<inotify_event*>(e)->name) + " ";
    EXPECT_EQ(opened, "") << "opened before it was refused";
    ::close(watch);
    EXPECT_EQ(almtest::ReadAll(file), "keep");
    ::close(slave);
    ::close(master);
    EXPECT_EQ(kv::SerialPort::MapPortName("COM1"), "/dev/ttyS0");
    EXPECT_EQ(kv::SerialPort::MapPortName("/dev/ttyUSB0"), "/dev/ttyUSB0");
}

// A line is exclusive and raw only while the port holds it: closed, it is as it was found, so
// whoever had it before (a terminal in cooked mode) has it back as it was, and the next opener,
// not root, is not refused. A line found exclusive stays so.
TEST(SerialPort, CloseGivesTheLineBackAsItWasFound) {
    auto exclusive = [](int fd) {
        int on = -1;
        return ::ioctl(fd, TIOCGEXCL, &on) == 0 ? on : -1;
    };
    auto same = [](const termios& a, const termios& b) {
        return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
               a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc) &&
               ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
    };
    ModemPeer modem;   // a line set up by another program, raw without echo
    ASSERT_TRUE(modem.Ok());
    int master = -1, cooked = -1;
    char pts[128] = {};
    ASSERT_EQ(::openpty(&master, &cooked, pts, nullptr, nullptr), 0);   // a terminal in cooked mode, held
    const int peer = ::open(modem.Device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(peer, 0);
    struct Case {
        std::string path;
        int fd;   // the line as its other holder sees it
    } cases[] = {{pts, cooked}, {modem.Device(), peer}};
    for (const auto& c : cases) {
        termios before{}, during{}, after{};
        ASSERT_EQ(::tcgetattr(c.fd, &before), 0);
        kv::SerialPort p;
        ASSERT_TRUE(p.Open(c.path)) << c.path;
        ASSERT_EQ(::tcgetattr(c.fd, &during), 0);
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << c.path << ": raw while held";
        EXPECT_EQ(exclusive(c.fd), 1) << c.path << ": exclusive while held";
        p.Close();
        ASSERT_EQ(::tcgetattr(c.fd, &after), 0);
        EXPECT_TRUE(same(before, after)) << c.path;
        EXPECT_EQ(exclusive(c.fd), 0) << c.path;
        const int again = ::open(c.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(again, 0) << c.path << ": " << std::strerror(errno);
        if (again >= 0) ::close(again);
    }
    ASSERT_EQ(::ioctl(cooked, TIOCEXCL), 0);
    {
        kv::SerialPort p;
        if (p.Open(pts)) p.Close();   // refused, unless this runs as root
    }
    EXPECT_EQ(exclusive(cooked), 1) << "exclusive when found";
    ::ioctl(cooked, TIOCNXCL);
    ::close(peer);
    ::close(cooked);
    ::close(master);
}

// The AT dialogue against a modem this test plays on a pseudo-terminal, byte by byte: what the
// modem said before the line was opened or before a command, and the late end of a dial, are no
// command's answer; a dial and its abort take a dial's end as theirs.
TEST(AtDialogue, EachCommandReadsItsOwnAnswer) {
    int modem = -1, line = -1;
    char name[128] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    ASSERT_EQ(::openpty(&modem, &line, name, &raw, nullptr), 0);   // no echo: the modem hears only commands
    // The modem's words reach the line: sent, then waited for until the line holds them.
    auto say = [&](const std::string& words) {
        const int before = Unread(line);
        ASSERT_EQ(::write(modem, words.data(), words.size()), static_cast<ssize_t>(words.size()));
        ASSERT_TRUE(WaitUntil([&] { return Unread(line) >= before + static_cast<int>(words.size()); }));
    };
    kv::SerialPort port;
    say("\r\nOK\r\n");
    ASSERT_TRUE(port.Open(name));
    EXPECT_EQ(Unread(line), 0) << "what came before the line was opened is dropped";
    struct Case {
        const char* command;   // nullptr: the abort of a dial
        std::string before;    // said before the command
        std::string answer;    // said once the command is there
        std::string want;
    } cases[] = {
        {"AT", "\r\nOK\r\n", "\r\nERROR\r\n", "ERROR"},
        {"AT+CPIN?", "\r\n+CME ERROR: 10\r\n", "\r\n+CPIN: READY\r\n\r\nOK\r\n", "OK"},
        {"ATH", "", "\r\nNO CARRIER\r\n\r\nOK\r\n", "OK"},   // the late end of an aborted dial first
        {"ATD123;", "\r\nOK\r\n", "\r\nNO CARRIER\r\n", "NO CARRIER"},
        {nullptr, "", "\r\nNO CARRIER\r\n", "NO CARRIER"},
    };
    for (const auto& c : cases) {
        const std::string what = c.command ? c.command : "(abort)";
        if (!c.before.empty()) say(c.before);
        // The modem answers once the command's line end has come.
        std::thread answer([&] {
            std::string heard;
            char b[64];
            pollfd p{modem, POLLIN, 0};
            while (heard.find('\r') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
                const ssize_t n = ::read(modem, b, sizeof b);
                if (n <= 0) break;
                heard.append(b, static_cast<size_t>(n));
            }
            const ssize_t w = ::write(modem, c.answer.data(), c.answer.size());
            (void)w;
        });
        std::vector<std::string> lines;
        const std::string got = c.command ? AtCommand(port, c.command, 30000, &lines) : AbortDial(port, 30000);
        answer.join();
        EXPECT_EQ(got, c.want) << what;
        if (std::string(what) == "AT+CPIN?") {
            EXPECT_EQ(lines, std::vector<std::string>{"+CPIN: READY"});
        }
    }
    port.Close();
    ::close(line);
    ::close(modem);
}

TEST(GsmModem, OpensAndSendsInPduModeAndFallsBackToTextMode) {
    FastModem fast;
    {
        ModemPeer modem;
        ASSERT_TRUE(modem.Ok());
        Tgsmfunc2 g;
        ASSERT_TRUE(g.Open(modem.Device()));
        EXPECT_FALSE(g.TextMode());
        ASSERT_TRUE(g.SendMsg("Alarm!", "+4915112345678", 2));
        EXPECT_EQ(modem.Log(), "AT\nATE0\nAT+CMEE=1\nAT+CPIN?\nAT+CMGF=0\nAT+CMGS=21\n"
                               "BODY 0011000D91945111325476F80000AA06417658DE0E01\n");
        EXPECT_FALSE(g.SendMsg("x", "12;ATH", 3));
    }
    {
        ModemPeer modem({"--no-pdu"});
        ASSERT_TRUE(modem.Ok());
        Tgsmfunc2 g;
        ASSERT_TRUE(g.Open(modem.Device()));
        EXPECT_TRUE(g.TextMode());
        ASSERT_TRUE(g.SendMsg("Alarm\x1A at door", "12345", 2));
        EXPECT_NE(modem.Log().find("AT+CMGS=\"12345\"\nBODY Alarm at door\n"), std::string::npos) << modem.Log();
    }
}

// What the modem sent before the line was opened, or unasked after an answer, and an answer later
// than its command's wait (a modem slow to wake) are nobody's answer: the open sequence and every
// message read their own, and no command goes before the answer to the one before.
TEST(GsmModem, WhatTheModemSaidBeforeACommandIsNotItsAnswer) {
    FastModem fast;
    struct Case {
        const char* name;
        std::vector<std::string> sim;
        const char* left;   // asked by an earlier holder of the line, its answer left unread
        const char* open;   // the open sequence's commands as the modem heard them
    } cases[] = {
        {"left-and-strays", {"--after", "+CMS ERROR: 500"}, "AT\r", "AT\nAT\nATE0\n"},
        // The first answer comes half a wait late, every later one well within its wait.
        {"waking", {"--wake", "1500", "--delay", "250"}, nullptr, "AT\nAT\nATE0\n"},
        // The first answer comes just past two waits, or three: still nobody else's.
        {"waking-late", {"--wake", "2100", "--delay", "50"}, nullptr, "AT\nAT\nATE0\n"},
        {"waking-later", {"--wake", "3100", "--delay", "50"}, nullptr, "AT\nAT\nATE0\n"},
    };
    for (const auto& c : cases) {
        ModemPeer modem(c.sim);
        ASSERT_TRUE(modem.Ok()) << c.name;
        if (c.left) LeaveAnAnswer(modem.Device(), c.left);
        Tgsmfunc2 g;
        ASSERT_TRUE(g.Open(modem.Device())) << c.name << ": " << modem.Log();
        EXPECT_TRUE(g.SendMsg("one", "12345", 1)) << c.name;
        EXPECT_TRUE(g.SendMsg("two", "12345", 2)) << c.name;
        const std::string log = modem.Log();
        EXPECT_EQ(log.rfind(c.open, 0), 0u) << c.name << ": " << log;
        EXPECT_EQ(Count(log, "AT+CMGS="), 2u) << c.name << ": each message went at its first try: " << log;
        EXPECT_EQ(Count(log, "EARLY"), 0u) << c.name << ": " << log;
    }
}

TEST(GsmModem, SenderRetriesAFailingMessageSixTimes) {
    FastModem fast;
    ModemPeer modem({"--cmgs", "+CMS ERROR: 500"});
    ASSERT_TRUE(modem.Ok());
    std::mutex m;
    std::vector<std::pair<TGSM_SendThread2::Event, int>> events;
    TGSM_SendThread2::SetOnEvent([&](TGSM_SendThread2::Event e, int id) {
        std::lock_guard<std::mutex> g(m);
        events.push_back({e, id});
    });
    if (GOptionIni) GOptionIni->WriteInteger("GSM", "ErrDelay", 10);
    TGSM_SendThread2::Acquire(modem.Device());
    ASSERT_TRUE(WaitUntil([] { return TGSM_SendThread2::IsReady(); }));
    kv::EventLog::SetRoot(almtest::AppDir() + "log/");
    ASSERT_TRUE(TGSM_SendThread2::Queue({7, "7", "12345", "alarm", 0, "gsm-retry"}));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(m);
        return !events.empty() && events.back().first == TGSM_SendThread2::evFailed;
    }));
    TGSM_SendThread2::Release();
    TGSM_SendThread2::SetOnEvent(nullptr);
    if (GOptionIni) GOptionIni->DeleteKey("GSM", "ErrDelay");
    const std::string log = modem.Log();
    size_t tries = 0;
    for (size_t p = log.find("AT+CMGS="); p != std::string::npos; p = log.find("AT+CMGS=", p + 1)) ++tries;
    EXPECT_EQ(tries, 6u);
    EXPECT_FALSE(TGSM_SendThread2::Exists());
    EXPECT_NE(DeviceLog("gsm-retry").find(GetResString("IDS_LOG_GSMFAIL") + " 7 " + GetResString("IDS_LOG_GIVENUP")),
              std::string::npos)
        << "the line names the device: " << DeviceLog("gsm-retry");
}

TEST(PhoneLine, DialsAVoiceCallAndHangsUpWhenDropped) {
    FastModem fast;
    ModemPeer modem;
    ASSERT_TRUE(modem.Ok());
    std::atomic<int> connected{0};
    {
        auto line = TTAPILine::Create();
        ASSERT_TRUE(line);
        EXPECT_FALSE(TTAPILine::Create()) << "one call per process";
        line->OnConnection = [&] { ++connected; };
        ASSERT_TRUE(line->MakeCall(modem.Device(), "+49 30 1234-56"));
        ASSERT_TRUE(WaitUntil([&] { return connected == 1; }));
        line->DropCall();
    }
    ASSERT_TRUE(WaitUntil([&] { return modem.Log().find("ATH\n") != std::string::npos; }));
    EXPECT_EQ(modem.Log(), "AT\nATE0\nATD+4930123456;\nATH\n");
    ASSERT_TRUE(WaitUntil([] { return TTAPILine::Create() != nullptr; })) << "the line is free again";
    auto line = TTAPILine::Create();
    EXPECT_FALSE(line && line->MakeCall(modem.Device(), "123;+CMGS=1")) << "nothing is dialled";
}

namespace {
// Sender events of the process, counted.
struct GsmEvents {
    std::atomic<int> ready{0}, lost{0}, sent{0}, failed{0};
    GsmEvents() {
        TGSM_SendThread2::SetOnEvent([this](TGSM_SendThread2::Event e, int) {
            if (e == TGSM_SendThread2::evReady) ++ready;
            if (e == TGSM_SendThread2::evLost) ++lost;
            if (e == TGSM_SendThread2::evSent) ++sent;
            if (e == TGSM_SendThread2::evFailed) ++failed;
        });
        if (GOptionIni) GOptionIni->WriteInteger("GSM", "ErrDelay", 10);
        kv::EventLog::SetRoot(almtest::AppDir() + "log/");
    }
    ~GsmEvents() {
        TGSM_SendThread2::SetOnEvent(nullptr);
        if (GOptionIni) GOptionIni->DeleteKey("GSM", "ErrDelay");
        GsmOptions() = TGsmOptions{};
    }
};
}  // namespace

TEST(GsmModem, AMessageWaitsOutAnOutageAndGoesWhenTheModemIsBack) {
    FastModem fast;
    GsmEvents ev;
    // Longer than the six tries take, far shorter than the production 30 s.
    GsmOptions().ReopenMs = 2000;
    const std::string port = almtest::NewDir("gsm-link") + "modem";
    auto modem = std::make_unique<ModemPeer>();
    ASSERT_TRUE(modem->Ok());
    ASSERT_EQ(::symlink(modem->Device().c_str(), port.c_str()), 0);
    TGSM_SendThread2::Acquire(port);
    ASSERT_TRUE(WaitUntil([&] { return ev.ready == 1; }));
    modem.reset();   // the modem and its pty are gone
    ASSERT_TRUE(TGSM_SendThread2::Queue({9, "9", "+4915112345678", "Alarm!", 0, "gsm-outage"}));
    ASSERT_TRUE(WaitUntil([&] { return ev.lost == 1; }));
    // The modem comes back at the same port.
    auto back = std::make_unique<ModemPeer>();
    ASSERT_TRUE(back->Ok());
    ::unlink(port.c_str());
    ASSERT_EQ(::symlink(back->Device().c_str(), port.c_str()), 0);
    EXPECT_TRUE(WaitUntil([&] { return ev.sent == 1 || ev.failed > 0; }));
    EXPECT_EQ(ev.sent, 1) << "the outage spent none of its tries";
    EXPECT_EQ(ev.failed, 0);
    EXPECT_NE(back->Log().find("BODY 0011000D91945111325476F80000AA06417658DE0E01"), std::string::npos) << back->Log();
    TGSM_SendThread2::Release();
}

TEST(GsmModem, AModemThatHangsWhileOpenIsOpenedAgain) {
    FastModem fast;
    GsmEvents ev;
    ModemPeer modem({"--hang-cmgs", "1"});
    ASSERT_TRUE(modem.Ok());
    TGSM_SendThread2::Acquire(modem.Device());
    ASSERT_TRUE(WaitUntil([&] { return ev.ready == 1; }));
    ASSERT_TRUE(TGSM_SendThread2::Queue({11, "11", "+4915112345678", "Alarm!", 0, "gsm-hang"}));
    EXPECT_TRUE(WaitUntil([&] { return ev.sent == 1; }));
    TGSM_SendThread2::Release();
    const std::string log = modem.Log();
    EXPECT_EQ(ev.lost, 1) << "no answer to AT+CMGS: the modem is taken as lost";
    EXPECT_EQ(Count(log, "ATE0\n"), 2u) << "and opened again: " << log;
    EXPECT_EQ(Count(log, "BODY "), 1u);
}

TEST(GsmModem, AFullQueueAndAnEndingSenderLogEveryDroppedMessage) {
    GsmEvents ev;
    GsmOptions().MaxQueue = 1;
    TGSM_SendThread2::Acquire("/nonexistent/modem");   // never ready: nothing is tried
    ASSERT_TRUE(TGSM_SendThread2::Queue({21, "21", "555", "alarm", 0, "gsm-drop"}));
    EXPECT_FALSE(TGSM_SendThread2::Queue({22, "22", "555", "alarm", 0, "gsm-drop"}));
    const std::string fail = GetResString("IDS_LOG_GSMFAIL");
    EXPECT_NE(DeviceLog("gsm-drop").find(fail + " 22 " + GetResString("IDS_LOG_QUEUEFULL")), std::string::npos);
    TGSM_SendThread2::Release();   // the last GSM item goes with a message still queued
    EXPECT_NE(DeviceLog("gsm-drop").find(fail + " 21 " + GetResString("IDS_LOG_NOTSENT")), std::string::npos)
        << DeviceLog("gsm-drop");
    EXPECT_EQ(ev.failed, 1);
}

namespace {
// The phone tests' modem time-outs, log folder and the failure line's head.
struct PhoneLog {
    FastModem fast;
    const std::string fail = GetResString("IDS_LOG_TELFAIL");
    PhoneLog() { kv::EventLog::SetRoot(almtest::AppDir() + "log/"); }
};
}  // namespace

TEST(AlarmPhone, EveryCallThatDoesNotHappenLeavesALine) {
    PhoneLog phone;
    const std::string& fail = phone.fail;
    struct Case {
        const char* dev;
        std::vector<std::string> sim;
        const char* number;
        std::string want;
    } cases[] = {
        {"tel-silent", {"--silent"}, "123", fail + " " + GetResString("IDS_LOG_MODEMSILENT")},
        {"tel-busy", {"--dial", "BUSY"}, "123", fail + " " + GetResString("IDS_LOG_CALLEEBUSY")},
        {"tel-nocarrier", {"--dial", "NO CARRIER"}, "123", fail + " NO CARRIER"},
        {"tel-number", {}, "123;+CMGS=1", fail + " " + GetResString("IDS_LOG_BADNUMBER")},
    };
    for (const auto& c : cases) {
        ModemPeer modem(c.sim);
        ASSERT_TRUE(modem.Ok());
        TAI_Tel item;
        Ring(item, modem.Device(), c.number, c.dev);
        EXPECT_TRUE(WaitUntil([&] { return DeviceLog(c.dev).find(c.want) != std::string::npos; }))
            << c.dev << ": " << DeviceLog(c.dev);
        item.AlarmEnd();
        ASSERT_TRUE(WaitUntil([] { return TTAPILine::Create() != nullptr; })) << "the line is free again";
    }
    // Lines that are not there (no such path; a file or a device that is no serial port), and a
    // line held by another device's call.
    const std::string notDevice = almtest::NewDir("tel-file") + "modem";
    std::ofstream(notDevice) << "OK";
    TAI_Tel item;
    for (const std::string& line : {std::string("/nonexistent/modem"), notDevice, std::string("/dev/null")}) {
        Ring(item, line, "123", "tel-noline");
        EXPECT_NE(DeviceLog("tel-noline").find(fail + " " + line + ": " + GetResString("IDS_LOG_NOMODEM")),
                  std::string::npos)
            << line;
    }
    auto held = TTAPILine::Create();
    ASSERT_TRUE(held);
    item.AlarmStart(0, "tel-linebusy", "Cam", "", kv::Now(), 1, 0);
    EXPECT_NE(DeviceLog("tel-linebusy").find(fail + " " + GetResString("IDS_LOG_LINEBUSY")), std::string::npos);
    held.reset();
}

// The alarm ends before the call is answered: the device's log says why, once: the modem's own
// failure when it has one, else that the alarm ended first, before the call was placed (the
// modem still being checked) or while the callee's phone rang unanswered.
TEST(AlarmPhone, AnAlarmEndingBeforeTheCallIsAnsweredSaysWhyOnce) {
    PhoneLog phone;
    const std::string& fail = phone.fail;
    // The phone rings far longer than the test waits: only the alarm's end stops the dial.
    ModemTimeouts().DialMs = 600000;
    struct Case {
        const char* dev;
        std::vector<std::string> sim;
        const char* endAfter;   // the modem's line after which the alarm ends
        std::string want;
    } cases[] = {
        {"tel-short-silent", {"--silent"}, "AT\n", fail + " " + GetResString("IDS_LOG_MODEMSILENT")},
        // The first "AT" goes unanswered, so the check is still running when the alarm ends.
        {"tel-short-waking", {"--ignore-at", "1"}, "AT\n", fail + " " + GetResString("IDS_LOG_ENDEDFIRST")},
        {"tel-unanswered", {"--ring"}, "ATD123;\n", fail + " " + GetResString("IDS_LOG_UNANSWERED")},
    };
    for (const auto& c : cases) {
        ModemPeer modem(c.sim);
        ASSERT_TRUE(modem.Ok());
        {
            TAI_Tel item;
            Ring(item, modem.Device(), "123", c.dev);
            ASSERT_TRUE(WaitUntil([&] { return modem.Log().find(c.endAfter) != std::string::npos; })) << c.dev;
            item.AlarmEnd();
        }
        EXPECT_TRUE(WaitUntil([&] { return DeviceLog(c.dev).find(c.want) != std::string::npos; }))
            << c.dev << ": " << DeviceLog(c.dev);
        ASSERT_TRUE(WaitUntil([] { return TTAPILine::Create() != nullptr; })) << "the line is free again";
        EXPECT_EQ(Count(DeviceLog(c.dev), fail), 1u) << c.dev << ": " << DeviceLog(c.dev);
        if (std::string(c.endAfter) == "AT\n") {
            EXPECT_EQ(modem.Log().find("ATD"), std::string::npos) << c.dev << ": nothing is dialled after the end";
        } else {
            EXPECT_NE(modem.Log().find("ATH\n"), std::string::npos) << c.dev << ": the dial is hung up";
        }
    }
}

// Messages that cannot go are given up at their deadline, whatever the modem does meanwhile,
// each with one line in its device's log: a modem that never opens, and one that refuses every
// message with its tries far apart.
TEST(GsmModem, EveryMessageThatCannotGoIsLoggedOnceByItsDeadline) {
    FastModem fast;
    GsmEvents ev;
    GsmOptions().DeliveryMs = 1500;
    const std::string fail = GetResString("IDS_LOG_GSMFAIL");
    struct Case {
        const char* dev;
        bool modem;              // a modem answering every AT+CMGS with an error; else none at all
        const char* errDelay;    // [GSM] ErrDelay
        std::string why;
    } cases[] = {
        {"gsm-noopen", false, "10", GetResString("IDS_LOG_NOMODEM")},
        {"gsm-refused", true, "600000", GetResString("IDS_LOG_LATE")},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ModemPeer> modem;
        if (c.modem) {
            modem = std::make_unique<ModemPeer>(std::vector<std::string>{"--cmgs", "+CMS ERROR: 500"});
            ASSERT_TRUE(modem->Ok());
        }
        if (GOptionIni) GOptionIni->WriteString("GSM", "ErrDelay", c.errDelay);
        TGSM_SendThread2::Acquire(modem ? modem->Device() : "/nonexistent/modem");
        if (modem) {
            ASSERT_TRUE(WaitUntil([&] { return ev.ready > 0; }));
        }
        const int ids[] = {31, 32, 33};
        for (int id : ids) ASSERT_TRUE(TGSM_SendThread2::Queue({id, std::to_string(id), "555", "alarm", 0, c.dev}));
        auto logged = [&](int id) { return Count(DeviceLog(c.dev), fail + " " + std::to_string(id) + " "); };
        // The sender still runs: the lines come from the deadline, not from its end.
        EXPECT_TRUE(WaitUntil([&] { return logged(31) && logged(32) && logged(33); })) << c.dev << ": " << DeviceLog(c.dev);
        EXPECT_TRUE(TGSM_SendThread2::Exists());
        TGSM_SendThread2::Release();
        for (int id : ids) {
            EXPECT_EQ(logged(id), 1u) << c.dev << " " << id << ": " << DeviceLog(c.dev);
            EXPECT_NE(DeviceLog(c.dev).find(fail + " " + std::to_string(id) + " " + c.why), std::string::npos)
                << c.dev << " " << id << ": " << DeviceLog(c.dev);
        }
        if (modem) {
            EXPECT_EQ(Count(modem->Log(), "AT+CMGS="), 1u) << "one try, then a pause longer than every deadline";
        }
        ev.ready = 0;
    }
}

// A modem that answers the end of a ringing dial (NO CARRIER or OK), even after the dialler
// stopped waiting for it (up to the next call's check), whose line holds an answer an earlier
// holder left unread, or that is slow to wake (its first answer later than the command's wait):
// each command still reads its own answer and goes only after the answer to the one before, so
// every call of a row of alarms on one line is dialled, rings, is hung up, leaves nothing unread
// and is logged unanswered once.
TEST(AlarmPhone, EachCallReadsItsOwnAnswersWhateverTheModemLeft) {
    PhoneLog phone;
    ModemTimeouts().DialMs = 600000;   // only the alarm's end stops the dial
    const std::string unanswered = phone.fail + " " + GetResString("IDS_LOG_UNANSWERED");
    const std::string call = "AT\nATE0\nATD123;\nABORT\nATH\n";
    struct Case {
        const char* dev;
        std::vector<std::string> sim;
        const char* left;   // asked by an earlier holder of the line, its answer left unread
        std::string first;  // the first call as the modem heard it
    } cases[] = {
        {"tel-abort", {"--ring", "--abort", "NO CARRIER"}, nullptr, call},
        {"tel-abort-late", {"--ring", "--abort", "NO CARRIER", "--abort-late"}, nullptr, call},
        // The end of the first call's dial comes only when the second call checks the modem.
        {"tel-abort-later", {"--ring", "--abort", "NO CARRIER", "--abort-late", "2"}, nullptr, call},
        {"tel-abort-ok", {"--ring", "--abort", "OK"}, nullptr, call},
        {"tel-left", {"--ring", "--abort", "NO CARRIER"}, "AT\r", call},
        // The first answer comes half a wait late, every later one (the abort's too) well within
        // its wait: the first "AT" is asked again once its late answer has come.
        {"tel-waking", {"--ring", "--abort", "NO CARRIER", "--wake", "1500", "--delay", "250"}, nullptr, "AT\n" + call},
        // The first answer comes just past two waits, or three: the dial still reads its own.
        {"tel-waking-late", {"--ring", "--abort", "NO CARRIER", "--wake", "2100", "--delay", "50"}, nullptr, "AT\n" + call},
        {"tel-waking-later", {"--ring", "--abort", "NO CARRIER", "--wake", "3100", "--delay", "50"}, nullptr, "AT\n" + call},
    };
    for (const auto& c : cases) {
        ModemPeer modem(c.sim);
        ASSERT_TRUE(modem.Ok());
        if (c.left) LeaveAnAnswer(modem.Device(), c.left);
        for (size_t n = 1; n <= 2; ++n) {
            {
                TAI_Tel item;
                Ring(item, modem.Device(), "123", c.dev);
                ASSERT_TRUE(WaitUntil([&] { return Count(modem.Log(), "ATD123;\n") == n; })) << c.dev << ": " << modem.Log();
                item.AlarmEnd();
            }
            ASSERT_TRUE(WaitUntil([] { return TTAPILine::Create() != nullptr; })) << "the line is free again";
            EXPECT_TRUE(WaitUntil([&] { return Count(DeviceLog(c.dev), unanswered) == n; }))
                << c.dev << " call " << n << ": " << DeviceLog(c.dev);
            EXPECT_EQ(Unread(modem.Device()), 0) << c.dev << " call " << n << ": every answer was read";
        }
        EXPECT_EQ(Count(DeviceLog(c.dev), phone.fail), 2u) << c.dev << ": " << DeviceLog(c.dev);
        EXPECT_EQ(modem.Log(), (c.left ? std::string("AT\n") : std::string()) + c.first + call) << c.dev;
    }
}
