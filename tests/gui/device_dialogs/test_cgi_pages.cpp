// The CGI parameter pages against camsim's CGI cameras: what the camera received and what the page
// shows; and the reply parsers and the relay lookup on their own.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QButtonGroup>
#include <QSpinBox>
#include <QTest>

#include "camsim/cgi_camera.h"
#include "core/settings.h"
#include "device_dialogs/cgi/cgi_params.h"
#include "device_dialogs/param_set_608.h"
#include "device_dialogs/param_set_628.h"
#include "device_dialogs/param_set_638.h"
#include "device_dialogs/param_set_918.h"
#include "dlg_world.h"
#include "support/loopback_http.h"

using namespace dlgtest;

// Replies are split on '&': the first piece is skipped whatever it holds, and the trailing CR LF
// is trimmed from the last value.
TEST(CgiReplies, AmpersandRepliesIgnoreTheFirstPieceAndTrim) {
    auto v = cgi::ParseAmpReply("X&qual=070&bate=060&snd=0\r\n", {"qual", "bate", "snd"});
    EXPECT_EQ(v["qual"], "070");
    EXPECT_EQ(v["bate"], "060");
    EXPECT_EQ(v["snd"], "0");
    // Without a leading piece, the first pair, qual=085, is the skipped piece and is lost.
    auto w = cgi::ParseAmpReply("qual=085&bate=050", {"qual", "bate"});
    EXPECT_EQ(w.count("qual"), 0u) << "piece 0 is never read";
    EXPECT_EQ(w["bate"], "050");
}

TEST(CgiReplies, VarLinesKeepNoSemicolonAndFollowTheSubstringRule) {
    // Lines may end in CR LF or LF alone; the trailing semicolon is not part of the value.
    auto v = cgi::ParseVarLines("var resolution=8;\r\nvar contrast=4;\nvar brightness=100;\r\n", {"resolution", "contrast", "brightness"});
    EXPECT_EQ(v["resolution"], "8");
    EXPECT_EQ(v["contrast"], "4");
    EXPECT_EQ(v["brightness"], "100");
    // A key matches any line that contains it, so "mode" takes the value of enc_ratemode.
    auto m = cgi::ParseVarLines("var enc_ratemode=1;\n", {"framerate", "mode"});
    EXPECT_EQ(m["mode"], "1") << "\"mode\" also matches a ratemode line, as the family does";
}

TEST(CgiReplies, EncodingAndRelayAnswers) {
    // The password is percent-encoded in the query: '&' becomes %26 and the space becomes %20.
    EXPECT_EQ(cgi::Login918("admin", "a&b c"), "loginuse=admin&loginpas=a%26b%20c");
    EXPECT_EQ(cgi::Encode("-1"), "-1");
    // A leading '1' marks a found address: a host alone gets port 80, a non-numeric port gives
    // 8168, and "0", an empty reply, path or query characters and a port above 65535 are all
    // refused.
    struct Case { const char* reply; bool ok; const char* hostPort; } cases[] = {
        {"1cam.example", true, "cam.example:80"},   {"1cam.example:8081", true, "cam.example:8081"},
        {"1cam.example:x", true, "cam.example:8168"}, {"0", false, ""}, {"", false, ""}, {"1evil/x?", false, ""},
        {"1evil.example:80/x", false, ""},          {"1host:70000", false, ""},
    };
    for (const Case& c : cases) {
        std::string hp;
        EXPECT_EQ(cgi::ParseLookupReply(c.reply, hp), c.ok) << c.reply;
        if (c.ok) {
            EXPECT_EQ(hp, c.hostPort) << c.reply;
        }
    }
}

// The stub relay records each URL and returns an empty Reply, so every try fails and LookupAddress
// returns "".
TEST(CgiReplies, RelayIsTriedWithItsPortThenWithout) {
    std::vector<std::string> urls;
    const cgi::THttpGet relay = [&](const cgi::Request& r) {
        urls.push_back(r.Url);
        return cgi::Reply{};
    };
    // The id "CAM 1" appears as CAM%201 in both URLs: first with port 8080, then without a port.
    EXPECT_EQ(cgi::LookupAddress("relay.example", 8080, "CAM 1", nullptr, 20000, relay), "");
    EXPECT_EQ(urls, (std::vector<std::string>{"http://relay.example:8080/func/getremote.asp?id=CAM%201",
                                              "http://relay.example/func/getremote.asp?id=CAM%201"}));
    urls.clear();
    cgi::LookupAddress("relay.example", 80, "CAM1", nullptr, 20000, relay);
    EXPECT_EQ(urls.size(), 1u) << "port 80: one try";
}

namespace {

// One CGI camera of a type and its page, the page asking the camera's address.
class CgiPage : public DlgTest {
protected:
    // Starts a camsim CGI camera of the given type and password, sets the page time-outs, creates
    // the page for that type and wires its connection callback to this fixture's members, so a
    // test can change address, acc or pwd between clicks.
    template <class Page>
    Page* Open(int type, const std::string& password = "cam-pw") {
        camsim::CgiCameraConfig c;
        c.type = type;
        c.password = password;
        std::string err;
        EXPECT_TRUE(cam.Start(c, &err)) << err;
        TfrmParamSet_Base::SetTimeouts(3000, 3000, 0);
        page.reset(TfrmParamSet_Base::CreateForType(nullptr, type));
        acc = "admin";
        pwd = password;
        address = cam.Address();
        page->SetOnGetConnection([this](bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) {
            // A dotted address is treated as a host; an address without a dot, such as "CAM1", is
            // left for the relay lookup.
            IsHost = address.find('.') != std::string::npos;
            Address = address;
            Acc = acc;
            Pwd = pwd;
        });
        // On the screen, where the user's keys and clicks reach its controls.
        page->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        // Returns null if the page made for type is not a Page.
        return dynamic_cast<Page*>(page.get());
    }
    // The page is destroyed before the camera stops, and the time-outs are restored with (0, 0,
    // -1) before the base teardown.
    void TearDown() override {
        page.reset();
        cam.Stop();
        TfrmParamSet_Base::SetTimeouts(0, 0, -1);
        DlgTest::TearDown();
    }
    // Request targets in the order the camera received them.
    std::vector<std::string> Targets() {
        std::vector<std::string> out;
        for (const auto& r : cam.Log()) out.push_back(r.target);
        return out;
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (const auto& m : w->desktop.MessageBoxes()) out.push_back(m.text);
        return out;
    }
    camsim::CgiCamera cam;
    std::unique_ptr<TfrmParamSet_Base> page;
    std::string acc, pwd, address;
};

// Builds 21 pairs, seven days times three slots, each with the value -1, in the order the page
// sends them.
std::string Schedule918() {
    std::string s;
    for (const char* d : {"sun", "mon", "tue", "wed", "thu", "fri", "sat"})
        for (int n = 0; n < 3; ++n) s += std::string("&schedule_") + d + "_" + std::to_string(n) + "=-1";
    return s;
}
}  // namespace

// Apply before Get is refused without a request; after Get, only changed settings are written,
// each with the login in the query.
TEST_F(CgiPage, Type918SendsOnlyWhatChangedAndReadsItsOwnArmingBack) {
    auto* p = Open<TfrmParamSet_918>(918);
    Click(p->btnApp);
    EXPECT_EQ(Texts(), std::vector<std::string>{GetResString("IDS_FIRSTGET")}) << "Apply before Get";
    EXPECT_TRUE(cam.Log().empty());

    // The three reads below are the only requests after Apply, because nothing was changed, and
    // each carried an authorization header with the camera password.
    Click(p->btnGet);
    ASSERT_TRUE(p->Fetched());
    EXPECT_TRUE(p->plOptions->isVisibleTo(p));
    EXPECT_EQ(p->cmbBitrate->currentText().toStdString(), "512");
    EXPECT_EQ(p->cmbQulity->currentIndex(), 4) << "quant 30 - 26";
    EXPECT_EQ(p->cmbEMSen->currentText().toStdString(), "5");
    Click(p->btnApp);
    EXPECT_EQ(Targets(), (std::vector<std::string>{"/get_record.cgi", "/get_camera_params.cgi", "/get_params.cgi"}))
        << "nothing changed: nothing sent";
    for (const auto& r : cam.Log()) EXPECT_TRUE(r.authorization && r.authPassword == "cam-pw") << r.target;

    cam.ClearLog();
    w->desktop.Clear();
    // Changing only the bitrate sends one set_media request carrying all media fields, plus the
    // restart notice.
    PickText(p->cmbBitrate, "768");
    Click(p->btnApp);
    EXPECT_EQ(Targets(), std::vector<std::string>{
        "/cgi-bin/set_media.cgi?loginuse=admin&loginpas=cam-pw&media_size=0&media_ratemode=0&quant=30&bitrate=768"});
    EXPECT_EQ(Texts(), std::vector<std::string>{GetResString("IDS_RESTARTCAM")});

    // Arming: the family sends -1 for "on"; the next Get reads it back as armed.
    cam.ClearLog();
    // Arming sends motion_armed=-1 with sensitivity 3 and the full schedule; the camera stores
    // "-1".
    SetChecked(p->cbEMEna, true);
    PickText(p->cmbEMSen, "3");
    Click(p->btnApp);
    EXPECT_EQ(Targets(), std::vector<std::string>{"/cgi-bin/set_alarm.cgi?loginuse=admin&loginpas=cam-pw&motion_armed=-1"
                                                  "&motion_sensitivity=3&schedule_enable=1" + Schedule918()});
    EXPECT_EQ(cam.Value("alarm_motion_armed"), "-1");
    // The box is unchecked locally before Get, so a checked box afterwards comes from the camera's
    // "-1".
    SetChecked(p->cbEMEna, false);
    Click(p->btnGet);
    EXPECT_TRUE(p->cbEMEna->isChecked()) << "\"-1\" reads as armed";

    // Restart applies the waiting encoding settings.
    cam.ClearLog();
    w->desktop.Clear();
    // The reboot request alone is logged, and afterwards the camera holds the bitrate 768 set
    // earlier.
    Click(p->btnRestart);
    EXPECT_EQ(Targets(), std::vector<std::string>{"/cgi-bin/reboot.cgi?loginuse=admin&loginpas=cam-pw&next_url=reboot.htm"});
    EXPECT_EQ(Texts(), std::vector<std::string>{GetResString("IDS_REBOOTSUCC")});
    EXPECT_EQ(cam.Value("enc_bitrate"), "768");
}

// The password "p&w x" must be percent-encoded in the query and arrive unchanged in the
// authorization header; status 200 shows the camera accepted it.
TEST_F(CgiPage, Type918LoginInTheQueryIsEncoded) {
    auto* p = Open<TfrmParamSet_918>(918, "p&w x");
    Click(p->btnGet);
    ASSERT_TRUE(p->Fetched());
    cam.ClearLog();
    // Mode index 1 is sent as camera_control param=3 with value=1.
    Choose(p->cmbMode, 1);
    Click(p->btnApp);
    const auto log = cam.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/cgi-bin/camera_control.cgi?loginuse=admin&loginpas=p%26w%20x&param=3&value=1");
    EXPECT_EQ(log[0].authPassword, "p&w x");
    EXPECT_EQ(log[0].status, 200) << "the camera found its login";
    EXPECT_EQ(cam.Value("mode"), "1");
}

// The 901 family reads with one unauthenticated request; choosing button 1 sends qual=1, which the
// camera stores as "070".
TEST_F(CgiPage, Type901ReadsAndWritesItsImageSettings) {
    auto* p = Open<TfrmParamSet_628>(901);
    Click(p->btnGet);
    ASSERT_TRUE(p->Fetched());
    ASSERT_EQ(cam.Log().size(), 1u);
    EXPECT_EQ(cam.Log()[0].target, "/cgi-bin/getImage-res&qual&bate&snd");
    EXPECT_FALSE(cam.Log()[0].authorization) << "this family has no login";
    EXPECT_EQ(p->rgQualGroup->checkedId(), 0);
    SetChecked(p->rgQualGroup->button(1), true);
    SetChecked(p->rgSndGroup->button(1), true);
    Click(p->btnApp);
    EXPECT_EQ(cam.Log().back().target, "/cgi-bin/setImage-qual=1&bate=0&snd=1");
    EXPECT_EQ(cam.Value("qual"), "070");
    EXPECT_EQ(cam.Value("snd"), "1");
}

// A 404 on getImage leaves the page unfetched with the read error, and Apply then sends nothing.
TEST_F(CgiPage, Type901ErrorPageIsNoAnswer) {
    auto* p = Open<TfrmParamSet_628>(901);
    cam.FailTarget("getImage", 404);
    Click(p->btnGet);
    EXPECT_FALSE(p->Fetched());
    EXPECT_EQ(Texts(), std::vector<std::string>{GetResString("IDS_ERR_GETPARAM")});
    cam.ClearLog();
    Click(p->btnApp);
    EXPECT_TRUE(cam.Log().empty()) << "nothing is written after a failed read";
}

TEST_F(CgiPage, Type902SendsTheAlarmKeysItReadAndTheEditedLogin) {
    auto* p = Open<TfrmParamSet_608>(902);
    acc = "admin";
    Click(p->btnGet);
    ASSERT_TRUE(p->Fetched());
    // Setting the spin box to 5 is later sent as value=80, that is 5 times 16, matching the read
    // of 96 as 6.
    EXPECT_EQ(p->UpDown1->value(), 6) << "brightness 96 / 16";
    SetChecked(p->cbEMEna, true);
    PickText(p->cmbEMSen, "10");
    TypeNumber(p->UpDown1, 5);
    Choose(p->cmbMode, 1);
    cam.ClearLog();
    Click(p->btnApp);
    std::string alarm = "/set_alarm.cgi?motion_armed=1&motion_sensitivity=0&input_armed=0&iolinkage=1&mail=0&upload_interval=7"
                        "&schedule_enable=1";
    for (const char* d : {"sun", "mon", "tue", "wed", "thu", "fri", "sat"})
        for (int n = 0; n < 3; ++n) alarm += std::string("&schedule_") + d + "_" + std::to_string(n) + "=-1";
    EXPECT_EQ(Targets(), (std::vector<std::string>{alarm, "/camera_control.cgi?param=0&value=32", "/camera_control.cgi?param=1&value=80",
                                                   "/camera_control.cgi?param=2&value=4", "/camera_control.cgi?param=3&value=1"}));
    EXPECT_EQ(cam.Value("brightness"), "80");

    // A wrong password: the read fails, and Apply then asks for a read first.
    pwd = "wrong";
    TfrmParamSet_608 fresh(nullptr);
    fresh.SetOnGetConnection([this](bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) {
        IsHost = true;
        Address = address;
        Acc = acc;
        Pwd = pwd;
    });
    fresh.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&fresh));
    w->desktop.Clear();
    cam.ClearLog();
    Click(fresh.btnGet);
    Click(fresh.btnApp);
    EXPECT_EQ(Texts(), (std::vector<std::string>{GetResString("IDS_ERR_GETPARAM"), GetResString("IDS_FIRSTGET")}));
    ASSERT_EQ(cam.Log().size(), 1u);
    EXPECT_EQ(cam.Log()[0].status, 401);
}

// Apply writes video first and audio second; when the video write fails with 500, audio is not
// sent and the connect error is shown.
TEST_F(CgiPage, Type903WritesVideoThenAudioAndStopsOnAFailure) {
    auto* p = Open<TfrmParamSet_638>(903);
    Click(p->btnGet);
    ASSERT_TRUE(p->Fetched());
    EXPECT_EQ(p->cmbRs->currentText().toStdString(), "CIF");
    EXPECT_TRUE(p->cbA_Aenabled->isChecked());
    PickText(p->cmbRs, "D1");
    Type(p->edBr, "200");
    SetChecked(p->cbA_Aenabled, false);
    cam.ClearLog();
    Click(p->btnApp);
    EXPECT_EQ(Targets(), (std::vector<std::string>{
                             "/bin.html/setVideoimage-V_Rs=D1&V_Cm=8&V_Br=200&V_Co=128&V_Sa=128&V_Hu=128&V_EMEna=no",
                             "/bin.html/setAudio-A_Cm=1&A_Df=0&A_Vol=4&A_Aenabled=no"}));
    EXPECT_EQ(cam.Value("V_Br"), "200");

    cam.FailTarget("setVideoimage", 500);
    cam.ClearLog();
    w->desktop.Clear();
    Click(p->btnApp);
    EXPECT_EQ(cam.Log().size(), 1u) << "no audio after a failed video write";
    EXPECT_EQ(Texts(), std::vector<std::string>{GetResString("IDS_ERR_CONNECT_DEV")});
}

// The relay answers "1" followed by the camera's loopback host:port, so the ID "CAM1" resolves to
// the camera.
TEST_F(CgiPage, AnIdIsLookedUpAtTheRelayAndAForeignAnswerIsRefused) {
    auto* p = Open<TfrmParamSet_918>(918);
    std::string answer = "1127.0.0.1:" + std::to_string(cam.Port());
    std::vector<std::string> asked;
    kvtest::LoopbackHttpServer relay([&](const kvtest::HttpRequest& r, kv::TcpSocket& s) {
        asked.push_back(r.path);
        s.SendAll(kvtest::HttpReply("200 OK", answer));
    });
    // The relay host and port globals point the lookup at the loopback server.
    GProxyHost.set("localhost");
    GProxyPort = relay.Port();
    address = "CAM1";
    Click(p->btnGet);
    EXPECT_EQ(asked, std::vector<std::string>{"/func/getremote.asp?id=CAM1"});
    EXPECT_TRUE(p->Fetched()) << "the camera was found through the relay";

    // This answer holds a path and a query, so the lookup refuses it and the camera sees no
    // request.
    answer = "1evil.example/x?";
    cam.ClearLog();
    asked.clear();
    Click(p->btnGet);
    EXPECT_EQ(asked.size(), 1u) << "the second try goes to the relay host on port 80";
    EXPECT_TRUE(cam.Log().empty()) << "the login never goes to a host the relay made up";
}

// For each case one read target fails with 500; Get still counts as fetched and shows no box, and
// Apply sends the mode change.
TEST_F(DlgTest, The608And918PagesWriteAfterALaterReadFailed) {
    // The first read decides; a failed picture or motion read leaves the page writable.
    struct Case { int type; const char* failing; const char* sent; } cases[] = {
        {902, "/get_camera_params.cgi", "/camera_control.cgi?param=3&value=1"},
        {918, "/get_camera_params.cgi", "&param=3&value=1"},
        {918, "/get_params.cgi", "&param=3&value=1"},
    };
    // Set once for the whole loop and restored after the last case.
    TfrmParamSet_Base::SetTimeouts(3000, 3000, 0);
    for (const Case& k : cases) {
        const std::string what = std::to_string(k.type) + " without " + k.failing;
        camsim::CgiCamera cam;
        camsim::CgiCameraConfig c;
        c.type = k.type;
        c.password = "cam-pw";
        ASSERT_TRUE(cam.Start(c)) << what;
        cam.FailTarget(k.failing, 500);
        std::unique_ptr<TfrmParamSet_Base> page(TfrmParamSet_Base::CreateForType(nullptr, k.type));
        const std::string address = cam.Address();
        // The lambda captures the loop-local address by reference; the page is reset before the
        // iteration ends.
        page->SetOnGetConnection([&](bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) {
            IsHost = true;
            Address = address;
            Acc = "admin";
            Pwd = "cam-pw";
        });
        page->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        w->desktop.Clear();
        Click(page->btnGet);
        EXPECT_TRUE(page->Fetched()) << what;
        EXPECT_TRUE(w->desktop.MessageBoxes().empty()) << what;
        // Exactly one of these casts matches the case's type, and that page has its mode set to 1.
        if (auto* p = dynamic_cast<TfrmParamSet_608*>(page.get())) Choose(p->cmbMode, 1);
        if (auto* p = dynamic_cast<TfrmParamSet_918*>(page.get())) Choose(p->cmbMode, 1);
        cam.ClearLog();
        Click(page->btnApp);
        bool sent = false;
        for (const auto& r : cam.Log()) sent = sent || r.target.find(k.sent) != std::string::npos;
        EXPECT_TRUE(sent) << what;
        for (const auto& m : w->desktop.MessageBoxes()) EXPECT_NE(m.text, GetResString("IDS_FIRSTGET")) << what;
        // The page is destroyed before its camera stops, as in the fixture teardown.
        page.reset();
        cam.Stop();
    }
    TfrmParamSet_Base::SetTimeouts(0, 0, -1);
}

// The fourth time-out argument bounds the page's plain requests: a 1 s delay fits within 3000 ms,
// while a 4 s delay exceeds 500 ms and fails the read.
TEST_F(CgiPage, Type901WaitsForASlowCameraAsLongAsItsPlainRequestsDo) {
    auto* p = Open<TfrmParamSet_628>(901);
    // Requests with a login give up after 300 ms, the page's plain ones after 3 s; the camera
    // answers after 1 s.
    TfrmParamSet_Base::SetTimeouts(300, 3000, 0, 3000);
    cam.DelayTarget("getImage", 1000);
    cam.SetValue("qual", "070");
    Click(p->btnGet);
    // On failure, the message shows the first box's text to explain why.
    EXPECT_TRUE(p->Fetched()) << (Texts().empty() ? "" : Texts()[0]);
    // The "070" set on the camera reads back as button 1, the same mapping the write test showed.
    EXPECT_EQ(p->rgQualGroup->checkedId(), 1);
    EXPECT_TRUE(Texts().empty());
    // A camera slower than the plain time-out is a failed read.
    cam.DelayTarget("getImage", 4000);
    TfrmParamSet_Base::SetTimeouts(300, 3000, 0, 500);
    Click(p->btnGet);
    EXPECT_EQ(Texts(), std::vector<std::string>{GetResString("IDS_ERR_GETPARAM")});
}
