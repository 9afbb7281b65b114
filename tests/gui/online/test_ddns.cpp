// Dynamic DNS refresh, ID registration and password change against the local DDNS simulator.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <mutex>
#include <vector>

#include "core/lang.h"
#include "core/messages_ids.h"
#include "online/ddns/ddns_thread.h"
#include "online/frm_dns_reg.h"
#include "support/fake_desktop_services.h"
#include "support/loopback_http.h"
#include "support/user_actions.h"
#include "support/wait.h"
#include "platform/qt/messages.h"
#include "tools/centresim/ddns_sim.h"

namespace {

// One recorded WM_DDNS_STATE message: the state comes from wParam, and the key and generation come
// from the DdnsState payload, or "" and 0 when the payload is null.
struct Seen {
    int state;
    std::string key;
    uint64_t generation;
};

// Each test gets a fresh simulator that holds one ID, cam_01 with password p&w. It also gets a
// receiver that appends every DDNS state message to seen, and endpoints aimed at the simulator.
class DdnsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ASSERT inside SetUp stops this test before any body runs if the simulator cannot listen.
        ASSERT_TRUE(sim.Start());
        sim.AddId("cam_01", "p&w");
        // The handler answers 0 to every message and records only WM_DDNS_STATE; the null checks
        // keep a message without a payload from crashing the recorder.
        receiver.Register([this](const kv::Message& m) -> intptr_t {
            if (m.msg != WM_DDNS_STATE) return 0;
            auto s = std::static_pointer_cast<kv::DdnsState>(m.data);
            seen.push_back({int(m.wParam), s ? s->key : "", s ? s->generation : 0});
            return 0;
        });
        // Refresh and service requests both go to the simulator's one port; only the tests that
        // construct TDDNSThread with end use these settings.
        end.refreshPort = sim.Port();
        end.servicePort = sim.Port();
        end.timeoutMs = 5000;
        end.stepMs = 5;
        end.steps = 2;
    }
    // Each state becomes one digit, '0' + state, so the states 0,2,0,2,0,1 read as "020201"; a
    // state above 9 would not show as a digit.
    std::string States()
    {
        std::string s;
        for (const auto& x : seen) s += char('0' + x.state);
        return s;
    }

    centresim::DdnsSim sim;
    kv::MsgReceiver receiver;
    std::vector<Seen> seen;
    kv::DdnsEndpoints end;
};

// The thread is built without endpoints, so the URL carries the given port 808. The '&' in the
// password is sent as %26, so it cannot start a new parameter.
TEST_F(DdnsFixture, RefreshUrlEncodesWhatWouldBreakTheQuery)
{
    kv::TDDNSThread t(808);
    t.SetHost("127.0.0.1");
    t.SetUser("cam_01");
    t.SetPassword("p&w");
    t.SetLanIp("");
    EXPECT_EQ("http://127.0.0.1:808/api/userip.asp?username=cam_01&userpwd=p%26w&vertype=918&language=1&dtype=0"
              "&tcpport=82&lanip=&cmdport=0&rtspport=0&dataport=0",
              t.RefreshUrl());
    // '@' and '.' pass unchanged, while '=', space, '+' and '#' are percent-encoded, because each
    // would change how the query is split or read.
    EXPECT_EQ("a@b.c", kv::DdnsQueryValue("a@b.c"));
    EXPECT_EQ("x%3Dy%20z%2B%23", kv::DdnsQueryValue("x=y z+#"));
}

TEST_F(DdnsFixture, RefreshStatesFollowTheService)
{
    // The next two refresh requests get a 403 reply, which produces the two failed states seen
    // before the registered one.
    sim.Force("/api/userip.asp", 2, 403, "0IDS_SERVER_NOAUTH");
    kv::TDDNSThread t(808, end);
    t.SetHost("127.0.0.1");
    t.SetUser("cam_01");
    t.SetPassword("p&w");
    t.SetLanIp("");
    t.SetWindow(receiver.Handle());
    t.SetEnabled(true);
    t.Start();
    // Waits up to 20 s for six states and four refreshes; the four requests prove the thread kept
    // refreshing after it last reported.
    ASSERT_TRUE(QTest::qWaitFor([&] { return States().size() >= 6 && sim.Requests("/api/userip.asp") >= 4; }, 20000));
    t.Stop();
    // Processing events once lets messages posted before Stop reach the receiver before seen is
    // checked.
    QTest::qWait(0);
    // Failed, failed, registered (told once), then quiet while it stays registered.
    EXPECT_EQ("020201", States().substr(0, 6));
    // Exactly six messages: the successful refreshes after the first success added no further
    // state.
    EXPECT_EQ(6u, seen.size());
    // Every message carries the thread's current generation, so a receiver can tell these messages
    // from those of an older run.
    for (const auto& s : seen) EXPECT_EQ(t.Generation(), s.generation);
    // The failure's key is the connect-server error, not the key text in the forced reply body.
    EXPECT_EQ("IDS_ERR_CONNECTSERVER", seen[1].key);
    EXPECT_GE(sim.Record("cam_01").refreshes, 1);
    // The tcpport=82 from the refresh URL is what the simulator stored for the ID.
    EXPECT_EQ("82", sim.Record("cam_01").tcpPort);
}

// A thread that is started disabled and stopped at once posts no state and sends no request.
TEST_F(DdnsFixture, DisabledThreadAsksNothing)
{
    kv::TDDNSThread t(808, end);
    t.SetHost("127.0.0.1");
    t.SetUser("cam_01");
    t.SetWindow(receiver.Handle());
    t.SetEnabled(false);
    t.Start();
    t.Stop();
    QTest::qWait(0);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(0, sim.Requests("/api/userip.asp"));
}

TEST_F(DdnsFixture, RegistrationReplies)
{
    std::string key;
    // Results are 1 for success and 0 for a refusal whose reason comes back in key. An unreadable
    // reply gives -2, and a failing service gives -1.
    EXPECT_EQ(1, kv::DdnsRegisterId("127.0.0.1", sim.Port(), "cam02", "pw", "a@b.c", 0, key, 5000));
    EXPECT_TRUE(sim.CheckPassword("cam02", "pw"));
    // "CAM02" is refused as existing, so the service compares IDs without regard to case.
    EXPECT_EQ(0, kv::DdnsRegisterId("127.0.0.1", sim.Port(), "CAM02", "pw", "a@b.c", 0, key, 5000));
    EXPECT_EQ("IDS_SERVER_ERR_USEREXISTS", key);
    // The hyphen makes the ID refused for its format.
    EXPECT_EQ(0, kv::DdnsRegisterId("127.0.0.1", sim.Port(), "cam-03", "pw", "a@b.c", 0, key, 5000));
    EXPECT_EQ("IDS_ERRIDFormat", key);
    sim.Force("/api/adddevidnoauth.asp", 1, 200, "xyz");
    EXPECT_EQ(-2, kv::DdnsRegisterId("127.0.0.1", sim.Port(), "cam04", "pw", "a@b.c", 0, key, 5000));
    sim.Force("/api/adddevidnoauth.asp", 3, 500, "");
    // The count is taken after Force. Three more requests for one call show that the registration
    // is retried while each answer is a 500.
    const int before = sim.Requests("/api/adddevidnoauth.asp");
    EXPECT_EQ(-1, kv::DdnsRegisterId("127.0.0.1", sim.Port(), "cam05", "pw", "a@b.c", 0, key, 5000));
    EXPECT_EQ(before + 3, sim.Requests("/api/adddevidnoauth.asp"));
    // A password with "&" arrives whole; it does not add parameters.
    EXPECT_EQ(1, kv::DdnsRegisterId("127.0.0.1", sim.Port(), "cam06", "a&Eml=x", "a@b.c", 0, key, 5000));
    EXPECT_TRUE(sim.CheckPassword("cam06", "a&Eml=x"));
}

TEST_F(DdnsFixture, PasswordChangeReplies)
{
    std::string key, whole;
    // Arguments run host, port, ID, a number, new password, old password, key out, whole reply out
    // and timeout in ms.
    EXPECT_EQ(1, kv::DdnsChangePassword("127.0.0.1", sim.Port(), "cam_01", 0, "new", "p&w", key, whole, 5000));
    EXPECT_TRUE(sim.CheckPassword("cam_01", "new"));
    EXPECT_EQ(0, kv::DdnsChangePassword("127.0.0.1", sim.Port(), "cam_01", 0, "x", "wrong", key, whole, 5000));
    EXPECT_EQ("IDS_SERVER_ERR_OLDPWD", key);
    EXPECT_EQ(1, kv::DdnsChangePassword("127.0.0.1", sim.Port(), "cam_01", 57, "newer", "new", key, whole, 5000));
    // With 57 as the number, the query begins with this prefixed Id, which shows the number
    // changes the ID that is sent.
    EXPECT_EQ(0u, sim.LastQuery("/ChangePwd.asp").find("Id=Plorvane_cam_01&"));
    // A 120-character reply is not taken as an answer, and the call gives -1.
    sim.Force("/ChangePwd.asp", 1, 200, std::string(120, 'x'));
    EXPECT_EQ(-1, kv::DdnsChangePassword("127.0.0.1", sim.Port(), "cam_01", 0, "a", "newer", key, whole, 5000));
}

// Both forms against a service that holds its answer: while the request runs, the button is off
// and a real second click sends nothing; the answer then comes through once.
TEST(DnsForms, ButtonIsOffWhileTheRequestRuns)
{
    // The fake desktop collects message boxes, so the test can read the form's final answer
    // without a real dialog.
    kv::FakeDesktopServices desktop;
    kv::SetDesktop(&desktop);
    std::atomic<bool> release{false};
    std::atomic<int> arrived{0};
    kvtest::LoopbackHttpServer* peerPtr = nullptr;
    // The peer counts each arrival and then holds its reply until the test releases it or the
    // server stops.
    kvtest::LoopbackHttpServer peer([&](const kvtest::HttpRequest&, kv::TcpSocket& s) {
        ++arrived;
        // peerPtr is set just after construction; the handler runs only when a request comes,
        // after that point. The Stopping check lets shutdown end the hold without the 20 s wait.
        kvtest::WaitUntil([&] { return release.load() || peerPtr->Stopping(); }, 20000);
        s.SendAll(kvtest::HttpReply("200 OK", "1"));
    });
    peerPtr = &peer;
    TfrmDnsReg reg("127.0.0.1", peer.Port());
    TfrmDnsRegModify modify("127.0.0.1", peer.Port(), "cam07");
    // What the user types into each form once it shows.
    auto fillReg = [&] {
        kvtest::Type(reg.edID, "cam07");
        kvtest::Type(reg.edPwd, "pw");
        kvtest::Type(reg.edPwd2, "pw");
        kvtest::Type(reg.edEmail, "a@b.c");
    };
    auto fillModify = [&] {
        kvtest::Type(modify.edOldPwd, "pw");
        kvtest::Type(modify.edNewPwd, "pw2");
        kvtest::Type(modify.edNewPwd2, "pw2");
    };
    // Each case names the form, the button that sends, the text key of the success box and how to
    // fill the form.
    struct Case { QDialog* form; QPushButton* button; const char* done; std::function<void()> fill; } cases[] = {
        {&reg, reg.btnApply, "IDS_REGSUCC", fillReg},
        {&modify, modify.btnOK, "IDS_CHANGEPWDSUCC", fillModify},
    };
    for (const auto& c : cases) {
        // Per-case baselines: release is reset so the hold works again, and the served and arrived
        // counts are compared against these values.
        release = false;
        const int served = peer.Served(), before = arrived.load();
        desktop.Clear();
        c.form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(c.form));
        c.fill();
        bool offWhileWaiting = true, checked = false;
        QTimer watch;
        // Every 20 ms the timer waits for the request to reach the peer. Only once does it record
        // whether the button is off, click again and release the reply.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (arrived.load() == before || checked) return;
            checked = true;
            offWhileWaiting = !c.button->isEnabled();
            QTest::mouseClick(c.button, Qt::LeftButton);   // the impatient second click
            release = true;
        });
        watch.start(20);
        QTest::mouseClick(c.button, Qt::LeftButton);
        // The success box is the sign that the reply has been handled.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !desktop.MessageBoxes().empty(); }, 20000));
        watch.stop();
        EXPECT_TRUE(checked) << c.done;
        EXPECT_TRUE(offWhileWaiting) << c.done;
        // The peer counts a request once its handler returns, which may be after the reply arrived.
        EXPECT_TRUE(QTest::qWaitFor([&] { return peer.Served() > served; }, 5000)) << c.done;
        // Only one request was served, so the second click sent nothing.
        EXPECT_EQ(served + 1, peer.Served()) << c.done;
        // One box means the answer was shown once, not once per click.
        ASSERT_EQ(1u, desktop.MessageBoxes().size()) << c.done;
        EXPECT_EQ(GetResString(c.done), desktop.MessageBoxes()[0].text);
        EXPECT_TRUE(c.button->isEnabled());
        c.form->hide();
    }
    // Release any handler still holding, then restore the desktop before the fake that was
    // installed goes out of scope.
    release = true;
    kv::SetDesktop(nullptr);
}

}  // namespace
