// SMS and phone calls as AT dialogues with the modem simulator on a socat pty pair; the PDU
// encoder against known vectors; the serial device refusing what is not a terminal.
#include <gtest/gtest.h>

#include <fstream>

#include "alarms/gsm_send_thread2.h"
#include "alarms/gsmfunc2.h"
#include "alarms/tapi_line.h"
#include "alarms_fixture.h"
#include "channel_peers.h"
#include "platform/serial_port.h"

using almtest::ModemPeer;
using almtest::WaitUntil;

namespace {
struct FastModem {
    FastModem() {
        ModemTimeouts().CommandMs = 1000;
        ModemTimeouts().PromptMs = 1000;
        ModemTimeouts().SendMs = 3000;
        ModemTimeouts().DialMs = 3000;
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

TEST(SerialPort, RefusesARegularFileAndMapsComNames) {
    const std::string f = almtest::NewDir("serial") + "not-a-modem";
    std::ofstream(f) << "keep";
    kv::SerialPort p;
    std::string why;
    EXPECT_FALSE(p.Open(f, &why));
    EXPECT_EQ(almtest::ReadAll(f), "keep");
    EXPECT_EQ(kv::SerialPort::MapPortName("COM1"), "/dev/ttyS0");
    EXPECT_EQ(kv::SerialPort::MapPortName("/dev/ttyUSB0"), "/dev/ttyUSB0");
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
    ASSERT_TRUE(TGSM_SendThread2::Queue({7, "7", "12345", "alarm", 0}));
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

TEST(GsmModem, AModemThatGoesAwayIsLostAndItsMessageGivenUp) {
    FastModem fast;
    GsmOptions().ReopenMs = 50;
    auto modem = std::make_unique<ModemPeer>();
    ASSERT_TRUE(modem->Ok());
    const std::string device = modem->Device();
    std::atomic<int> lost{0}, failed{0};
    TGSM_SendThread2::SetOnEvent([&](TGSM_SendThread2::Event e, int) {
        if (e == TGSM_SendThread2::evLost) ++lost;
        if (e == TGSM_SendThread2::evFailed) ++failed;
    });
    if (GOptionIni) GOptionIni->WriteInteger("GSM", "ErrDelay", 10);
    TGSM_SendThread2::Acquire(device);
    ASSERT_TRUE(WaitUntil([] { return TGSM_SendThread2::IsReady(); }));
    modem.reset();   // the modem and its pty are gone
    ASSERT_TRUE(TGSM_SendThread2::Queue({9, "9", "12345", "alarm", 0}));
    ASSERT_TRUE(WaitUntil([&] { return failed == 1; })) << "six tries, then given up";
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(TGSM_SendThread2::IsReady());
    TGSM_SendThread2::Release();
    TGSM_SendThread2::SetOnEvent(nullptr);
    if (GOptionIni) GOptionIni->DeleteKey("GSM", "ErrDelay");
    GsmOptions() = TGsmOptions{};
}
