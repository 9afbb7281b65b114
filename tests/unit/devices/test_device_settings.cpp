// Device objects made from stored settings: factory, per-device INI file, addresses, error state.
#include <gtest/gtest.h>

#include <filesystem>

#include "devices/dev_type_table.h"
#include "devices/remote_dev_638.h"
#include "devices_fixture.h"
#include "platform/paths.h"

using devtest::AppDir;

TEST(DeviceFactory, PicksTheClassByTypeNumber) {
    AppDir();
    struct Case { int type; bool made; } cases[] = {
        {8, true}, {903, true}, {909, true}, {911, true}, {912, true}, {913, true}, {918, true},
        {922, true}, {924, true}, {926, true}, {925, false}, {0, false}, {907, false}, {-1, false},
    };
    for (const auto& c : cases) {
        auto dev = TRemote_Dev_Base::CreateDevice(c.type, 0, nullptr, "f" + std::to_string(c.type), c.type);
        EXPECT_EQ(dev != nullptr, c.made) << c.type;
        if (dev) {
            EXPECT_NE(dynamic_cast<TRemote_Dev_638*>(dev.get()), nullptr) << c.type;
        }
    }
}

// Types 912 and 913 differ in their PTZ default (1 against 0), and a new 912 device takes its
// account and password from the device-type table's "acc" and "pwd" entries for that type, so
// changing those table entries changes what this test expects.
TEST(DeviceFactory, NewDeviceTakesItsTypeDefaults) {
    AppDir();
    auto d912 = TRemote_Dev_Base::CreateDevice(912, 0, nullptr, "n912", 912);
    auto d913 = TRemote_Dev_Base::CreateDevice(913, 0, nullptr, "n913", 913);
    ASSERT_TRUE(d912 && d913);
    EXPECT_EQ(d912->GetPTZ(), 1);
    EXPECT_EQ(d913->GetPTZ(), 0);
    EXPECT_EQ(d912->GetAcc(), TDevTypeTable::ReadString(912, "acc"));
    EXPECT_EQ(d912->GetPwd(), TDevTypeTable::ReadString(912, "pwd"));
    EXPECT_FALSE(d912->GetTurnImage());
    // A device created with an empty ID still ends up with a non-empty one, so its INI file name
    // is never empty.
    auto noId = TRemote_Dev_Base::CreateDevice(922, 0, nullptr, "", 922);
    EXPECT_FALSE(noId->GetID().empty());
}

TEST(DeviceSettings, UnsafeIdsBecomeSafeFileNamesInsideDevs) {
    AppDir();
    struct Case { const char* id; const char* safe; } cases[] = {
        {"a/b:c", "a b c"}, {"..", "  "}, {".", " "}, {"x\\y", "x y"}, {"../../etc/x", ".. .. etc x"},
        {"p*q?\"r|", "p q  r "}, {"plain-ID_1", "plain-ID_1"},
    };
    for (const auto& c : cases) {
        auto dev = TRemote_Dev_Base::CreateDevice(922, 0, nullptr, c.id, 922);
        std::string safe;
        dev->GetSafeID(safe);
        EXPECT_EQ(safe, c.safe) << c.id;
        const std::string file = dev->GetIniFileName();
        // The exact-folder check catches files placed in a subfolder of devs; IsPathUnder catches
        // any escape above it.
        EXPECT_EQ(kv::ExtractFileDir(file), AppDir() + "devs/") << c.id;
        EXPECT_TRUE(kv::IsPathUnder(AppDir() + "devs", file)) << c.id;
    }
}

// Every setter here must survive SaveIni and SaveCruises, then a fresh CreateDevice that reads the
// same file plus a type-table row, so a key added to one side only shows up as a failed getter.
TEST(DeviceSettings, IniRoundTripKeepsEveryKey) {
    auto dev = devtest::MakeStoredDevice(922, "round-trip", "abcd-123456-abcde", "secret");
    ASSERT_TRUE(dev);
    auto* d = static_cast<TRemote_Dev_638*>(dev.get());
    d->SetDesc("front door");
    d->SetHide(true);
    d->SetChannelID(3);
    d->SetStream(1);
    d->SetPorts(1554, 23, 24);
    d->SetTurnImage(true);
    d->SetRecFREnable(true);
    d->SetRecFR(7);
    d->SetAlarmGroup("g1");
    d->SetPTZ(0);
    d->SetPTZAddr(5);
    d->SetPTZBrau(4800);
    d->SaveListen(true);
    d->SetToAudio(true);
    d->SetVRate(12.5);
    d->SetP2pProxys("relay1");
    d->SetOSDVisible(4, false);
    d->SetPresets({{"Door", "3"}, {"Gate", "7"}});
    TAttInfo att;
    att.User = "Ann";
    att.Tel = "123";
    att.dtEnd = "2030-1-1";
    d->SetAttInfo(att);
    d->SetCruises({{"Round", {{1, 5}, {2, 10}}}, {"Empty", {}}});
    d->SetCruiseCall(0);
    {
        // The inner scope ends the opened INI's lifetime before a second IniFile reads the same
        // file.
        auto ini = d->OpenIni();
        d->SaveIni(*ini);
        d->SaveCruises(*ini);
    }
    kv::IniFile ini(d->GetIniFileName());
    int globals = 0;
    // Both spellings are counted so that a second section written by SaveListen under a
    // differently cased name is caught.
    for (const auto& s : ini.ReadSections())
        if (s == "Global" || s == "global") ++globals;
    EXPECT_EQ(globals, 1) << "Listen joins the existing [Global]";

    // The row stands in for the device-type table: username carries the address, and pwd holds the
    // Base64-encrypted password, which GetPwd must give back as "secret".
    TDevRow row;
    row.name = "round-trip";
    row.username = "abcd-123456-abcde";
    row.acc = "";
    row.pwd = EncryptToBase64("secret");
    auto again = TRemote_Dev_Base::CreateDevice(922, 0, &ini, "round-trip", 922, &row);
    auto* e = static_cast<TRemote_Dev_638*>(again.get());
    EXPECT_EQ(e->GetDesc(), "front door");
    EXPECT_TRUE(e->GetHide());
    EXPECT_EQ(e->GetChannelID(), 3);
    EXPECT_EQ(e->GetStream(), 1);
    EXPECT_EQ(e->GetDataPort(), 1554);
    EXPECT_EQ(e->GetCtrlPort(), 23);
    EXPECT_EQ(e->GetAlarmPort(), 24);
    EXPECT_TRUE(e->GetTurnImage());
    EXPECT_TRUE(e->GetRecFREnable());
    EXPECT_EQ(e->GetRecFR(), 7);
    EXPECT_EQ(e->GetAlarmGroup(), "g1");
    EXPECT_EQ(e->GetPTZ(), 0);
    EXPECT_EQ(e->GetPTZAddr(), 5);
    EXPECT_EQ(e->GetPTZBrau(), 4800);
    EXPECT_TRUE(e->GetListen());
    EXPECT_TRUE(e->GetToAudio());
    EXPECT_DOUBLE_EQ(e->GetVRate(), 12.5);
    EXPECT_EQ(e->GetP2pProxys(), "relay1");
    EXPECT_FALSE(e->GetOSDVisible(4));
    EXPECT_TRUE(e->GetOSDVisible(3));
    EXPECT_EQ(e->GetPresets().size(), 2u);
    EXPECT_EQ(e->GetAttInfo().User, "Ann");
    EXPECT_EQ(e->GetAttInfo().dtEnd, "2030-1-1");
    ASSERT_EQ(e->GetCruises().size(), 2u);
    EXPECT_EQ(e->GetCruises()[0].Points.size(), 2u);
    EXPECT_EQ(e->GetCruises()[0].Points[1].Time, 10);
    EXPECT_TRUE(e->GetCruises()[1].Points.empty());
    EXPECT_EQ(e->GetCruiseCall(), 0);
    EXPECT_EQ(e->GetAcc(), "admin") << "an empty account reads as admin";
    EXPECT_EQ(e->GetPwd(), "secret");
    // "abcd-123456-abcde" comes back as "ABCD123456ABCDE": dashes dropped and letters upper-cased,
    // and the result counts as a P2P UID.
    EXPECT_EQ(e->GetAddress(), "ABCD123456ABCDE");
    EXPECT_TRUE(e->IsP2PUID());
}

// With the relay name "x.relay.example", both "abc.relay.example" and "abc.dns.relay.example"
// reduce to "abc" and count as no host, while a URL loses its scheme, matched without regard to
// case, and any trailing slash.
TEST(DeviceSettings, AddressParsing) {
    AppDir();
    GProxyHost = "x.relay.example";
    struct Case { const char* text; bool host; const char* addr; } cases[] = {
        {"HTTP://1.2.3.4/", true, "1.2.3.4"},
        {"http://cam.example.org", true, "cam.example.org"},
        {"abc", false, "abc"},
        {"abc.relay.example", false, "abc"},
        {"abc.dns.relay.example", false, "abc"},
    };
    for (const auto& c : cases) {
        // host starts as the opposite of the expected answer, so each case proves that
        // ParseAddress writes it.
        bool host = !c.host;
        std::string addr;
        TRemote_Dev_Base::ParseAddress(c.text, host, addr);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(addr, c.addr) << c.text;
    }
    // Clearing GProxyHost also restores the global for the tests that run after this one.
    GProxyHost = "";
    bool host = false;
    std::string addr;
    TRemote_Dev_Base::ParseAddress("a.b", host, addr);
    EXPECT_TRUE(host) << "an empty relay name matches no address";
    EXPECT_EQ(addr, "a.b");
}

// Setting the same bit twice is one onset, giving one error count and one status event; clearing
// the last bit puts the connection state back to connecting.
TEST(DeviceState, ErrorBitsCountOnsetsAndClearToConnecting) {
    int statusEvents = 0;
    std::vector<std::string> log;
    auto dev = TRemote_Dev_Base::CreateDevice(922, 0, nullptr, "errors", 922);
    dev->SetOnStatus([&](TRemote_Dev_Base*, const std::string&) { ++statusEvents; });
    dev->SetLogHook([&](const std::string& t) { log.push_back(t); });
    dev->SetDevError(ERRTYPE_CONNECT);
    dev->SetDevError(ERRTYPE_CONNECT);
    EXPECT_EQ(dev->GetErrorCount(), 1);
    EXPECT_EQ(statusEvents, 1);
    dev->ClearDevError(ERRTYPE_CONNECT);
    EXPECT_EQ(dev->GetErrorBits(), 0);
    EXPECT_EQ(dev->GetConnState(), CONNSTATE_CONNECTING);
    statusEvents = 0;
    dev->SetDevError(ERRTYPE_VIDEO);
    EXPECT_EQ(statusEvents, 0) << "video loss raises no status event";
    EXPECT_EQ(dev->GetErrorBits(), ERRTYPE_VIDEO);
    // After the alarm flag is forced off, clearing the video bit turns it back on and writes the
    // stop-error-alarm log entry.
    dev->SetErrAlarmActive(false);
    dev->ClearDevError(ERRTYPE_VIDEO);
    EXPECT_TRUE(dev->GetErrAlarmActive());
    EXPECT_EQ(log.back(), "IDS_LOG_STOP_ERRALARM");
}

// Attaching a view that is already attached adds no second entry: a, b, a leaves two views.
TEST(DeviceState, AttachingTwiceKeepsOneEntryAndStartStopLog) {
    std::vector<std::string> log;
    devtest::TestView a, b;
    auto dev = TRemote_Dev_Base::CreateDevice(913, 0, nullptr, "views", 913);
    dev->SetLogHook([&](const std::string& t) { log.push_back(t); });
    dev->AttachView(&a);
    dev->AttachView(&b);
    dev->AttachView(&a);
    EXPECT_EQ(dev->ViewCount(), 2);
    EXPECT_FALSE(dev->RaiseAlarm(nullptr, true, TRIGGER_MOTION, {}, 0)) << "a stopped device refuses alarms";
    dev->DetachView(&a);
    dev->DetachView(&b);
    // Stop on a device that never started still sets the IDS_STOP status text but writes no stop
    // log entry.
    dev->Stop();
    EXPECT_EQ(dev->GetStatusText(), "IDS_STOP");
    EXPECT_EQ(std::count(log.begin(), log.end(), "IDS_LOG_STOP"), 0) << "not started, so no stop entry";
}

namespace {
// A settings dialog that changes the device as the operator would, then answers OK.
class ScriptedDialog : public TDeviceSettingsDialog {
public:
    // The device is kept as a shared_ptr, so the dialog holds it for as long as the dialog lives.
    ScriptedDialog(std::shared_ptr<TRemote_Dev_Base> d, std::function<void(TRemote_Dev_Base&)> change)
        : dev(std::move(d)), change(std::move(change)) {}
    // Page choice is ignored because the scripted change does not depend on it.
    void SetPage(int) override {}
    // Applies the operator's change to the device, then reports OK so that ShowSettings goes on to
    // compare what changed.
    bool Execute() override {
        change(*dev);
        return true;
    }
    std::shared_ptr<TRemote_Dev_Base> dev;
    std::function<void(TRemote_Dev_Base&)> change;
};
}  // namespace

// Password and address changes must set reconnect to true and a description change must set it to
// false; reconnect starts out inverted so that a call which never writes it fails.
TEST(DeviceSettings, SettingsDialogAsksForReconnectOnlyForConnectionChanges) {
    AppDir();
    struct Case { const char* what; std::function<void(TRemote_Dev_Base&)> change; bool reconnect; } cases[] = {
        {"password", [](TRemote_Dev_Base& d) { d.SetPwd("other"); }, true},
        {"address", [](TRemote_Dev_Base& d) { d.SetDnsID("zzzz-999999-zzzzz"); }, true},
        {"description", [](TRemote_Dev_Base& d) { d.SetDesc("porch"); }, false},
    };
    for (auto& c : cases) {
        auto f = std::make_shared<TDeviceFactories>();
        // The lambda captures c by reference, which holds because ShowSettings calls it within the
        // same loop iteration.
        f->CreateSettingsForm = [&](void*, bool, int, const std::shared_ptr<TRemote_Dev_Base>& d) {
            return std::make_unique<ScriptedDialog>(d, c.change);
        };
        auto dev = devtest::MakeStoredDevice(922, std::string("dlg-") + c.what, "abcd-123456-abcde", "pw", f);
        bool reconnect = !c.reconnect;
        EXPECT_TRUE(dev->ShowSettings(nullptr, reconnect, 0)) << c.what;
        EXPECT_EQ(reconnect, c.reconnect) << c.what;
        // A device made without factories has no CreateSettingsForm, so ShowSettings must answer
        // false.
        auto bare = devtest::MakeStoredDevice(922, std::string("dlg-bare-") + c.what, "abcd-123456-abcde", "pw");
        bool untouched = true;
        EXPECT_FALSE(bare->ShowSettings(nullptr, untouched, 0)) << "no dialog for the type";
    }
}
