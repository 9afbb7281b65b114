// The publishing form: settings written enciphered, the web server started on apply and answering
// a real client, an empty account refused, a busy port shown, operators checked against set.db.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QCheckBox>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/auth_data.h"
#include "core/db_sqlite.h"
#include "core/encodings.h"
#include "core/lang.h"
#include "core/settings.h"
#include "online/frm_avi_publisher.h"
#include "online/web/publish_service.h"
#include "support/fake_desktop_services.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "support/loopback_http.h"
#include "support/restore.h"
#include "support/user_actions.h"
#include "tools/centresim/ddns_sim.h"
#include "devices/port_map_keeper.h"

#include <QTest>

namespace {

// A GET of `target`, with Basic authentication of "user:password" when one is given.
std::string Get(uint16_t port, const std::string& target, const std::string& userPwd = "")
{
    return kvtest::RawExchange(port, "GET " + target + " HTTP/1.0\r\n" +
                                         (userPwd.empty() ? "" : "Authorization: Basic " + kv::EncodeBase64Line(userPwd) + "\r\n") +
                                         "\r\n");
}

// The form on the screen, as the program's menu opens it.
void ShowForm(QWidget& form)
{
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
}

class PublisherFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = kv::IncludeTrailingSlash(tmp.path().toStdString());
        std::filesystem::copy_file(std::string(KV_SOURCE_DIR) + "/resources/Korvelin2.len", dir + "Korvelin2.len");
        std::filesystem::create_directories(dir + "WWWVideo");
        std::ofstream(dir + "WWWVideo/index.html") << "<html>pub</html>";
        InitProgramPaths(dir, "Korvelin2");
        OpenOptionIni();
        GLangCode = "en";
        FreeLangCache();
        kv::SetDesktop(&desktop);
    }
    void TearDown() override
    {
        kv::SetDesktop(nullptr);
        FreeLangCache();
    }

    QTemporaryDir tmp;
    std::string dir;
    kv::FakeDesktopServices desktop;
};

TEST_F(PublisherFixture, ApplyStartsTheServerWithEncipheredSettings)
{
    TfrmAVIPublisher form(dir);
    ShowForm(form);
    EXPECT_FALSE(form.chkDeliverAvi->isChecked());
    EXPECT_EQ(808, form.edPort->value());
    EXPECT_EQ(nullptr, form.Service()->Server());
    const uint16_t port = kvtest::FreeServerPort();
    ASSERT_NE(0, port);
    kvtest::SetChecked(form.chkDeliverAvi, true);
    kvtest::TypeNumber(form.edPort, port);

    // No account: publishing stays off.
    kvtest::Click(form.btnOk);
    ASSERT_EQ(1u, desktop.MessageBoxes().size());
    EXPECT_EQ(GetResString("IDS_INPUTACC"), desktop.MessageBoxes()[0].text);
    EXPECT_EQ(nullptr, form.Service()->Server());

    kvtest::Type(form.edAuthAcc, "pub");
    kvtest::Type(form.edAuthPwd, "secret");
    kvtest::Click(form.btnOk);
    ASSERT_NE(nullptr, form.Service()->Server());
    ASSERT_TRUE(form.Service()->Server()->IsActive());
    EXPECT_NE(std::string::npos, Get(port, "/index.html?acc=pub&pwd=secret").find("<html>pub</html>"));
    EXPECT_NE(std::string::npos, Get(port, "/index.html").find("401"));

    kv::IniFile ini(dir + "Option.ini");
    EXPECT_TRUE(ini.ReadBool("RemoteC", "Enable", false));
    EXPECT_EQ(port, ini.ReadInteger("RemoteC", "WebPort", 0));
    const std::string stored = ini.ReadString("RemoteC", "2", "");
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(std::string::npos, stored.find("secret"));
    EXPECT_EQ(std::string::npos, ini.ReadString("RemoteC", "1", "").find("pub"));

    // A second form reads the same settings back and starts at once.
    form.StopWeb();
    TfrmAVIPublisher again(dir);
    EXPECT_EQ("pub", again.edAuthAcc->text().toStdString());
    EXPECT_EQ("secret", again.edAuthPwd->text().toStdString());
    ASSERT_NE(nullptr, again.Service()->Server());
    EXPECT_NE(std::string::npos, Get(port, "/index.html?acc=pub&pwd=secret").find("200"));
}

TEST_F(PublisherFixture, BusyPortIsShown)
{
    kv::TcpListener busy;
    ASSERT_TRUE(busy.Listen(0, 0));
    TfrmAVIPublisher form(dir);
    ShowForm(form);
    kvtest::SetChecked(form.chkDeliverAvi, true);
    kvtest::TypeNumber(form.edPort, busy.Port());
    kvtest::Type(form.edAuthAcc, "pub");
    kvtest::Click(form.btnOk);
    EXPECT_TRUE(form.lblLanIEUrl->text().contains(QString::number(busy.Port()))) << form.lblLanIEUrl->text().toStdString();
    EXPECT_FALSE(form.Service()->Server() && form.Service()->Server()->IsActive());
}

TEST_F(PublisherFixture, OperatorsSignInWithTheirPasswordAndTheRightToViewRecordings)
{
    {
        TAuthData auth(dir + "set.db", 0);   // seeds "admin", a super operator without a password
        auth.SetOptionInt("authlogin", 1);
    }
    {
        kv::SqliteDb db;
        ASSERT_TRUE(db.Open(dir + "set.db"));
        for (auto [name, pwd, rights] : {std::tuple{"viewer", "v1", Auth_ViewHis | Auth_View},
                                         std::tuple{"watcher", "w1", Auth_View}}) {
            kv::SqlStmt st(db, "INSERT INTO users(name,password,upmgr,auth,devs) VALUES(?1,?2,'admin',?3,'')");
            st.Bind(1, std::string(name));
            st.Bind(2, TAuthData::EncryptPwd(pwd));
            st.Bind(3, int64_t(rights));
            ASSERT_TRUE(st.Run());
        }
    }
    kv::IniFile(dir + "Option.ini").WriteBool("RemoteC", "UserOpe", true);
    OpenOptionIni();
    TfrmAVIPublisher form(dir);
    ShowForm(form);
    EXPECT_TRUE(form.chkUserOpe->isChecked());
    TPublishSettings s = form.Service()->Settings();
    EXPECT_TRUE(s.UserOpe);
    const uint16_t port = kvtest::FreeServerPort();
    ASSERT_NE(0, port);
    kvtest::SetChecked(form.chkDeliverAvi, true);
    kvtest::TypeNumber(form.edPort, port);
    kvtest::Click(form.btnOk);
    ASSERT_TRUE(form.Service()->Server() && form.Service()->Server()->IsActive()) << form.lblLanIEUrl->text().toStdString();
    struct Case { const char* query; const char* status; } cases[] = {
        {"acc=viewer&pwd=v1", "200"},       // right password, right to view recordings
        {"acc=VIEWER&pwd=v1", "200"},       // names compare without case, as operators do
        {"acc=viewer&pwd=v2", "401"},       // wrong password
        {"acc=watcher&pwd=w1", "401"},      // no right to view recordings
        {"acc=admin&pwd=", "401"},          // the seeded operator without a password
        {"acc=admin", "401"},
        {"acc=nobody&pwd=x", "401"},
    };
    for (const auto& c : cases) {
        const std::string r = Get(port, std::string("/index.html?") + c.query);
        EXPECT_EQ(c.status, r.substr(9, 3)) << c.query;
    }
    // Basic authentication of a browser is judged the same way.
    EXPECT_EQ("401", Get(port, "/index.html", "admin:").substr(9, 3));
    EXPECT_EQ("200", Get(port, "/index.html", "viewer:v1").substr(9, 3));
}

}  // namespace

namespace {

TEST_F(PublisherFixture, DdnsStateShowsTheInternetAddress)
{
    centresim::DdnsSim sim;
    ASSERT_TRUE(sim.Start());
    sim.AddId("cam01", "pw");
    kvtest::RestoreWith portsBack([] { TfrmAVIPublisher::SetDdnsPorts(808, 80, 500); });
    TfrmAVIPublisher::SetDdnsPorts(sim.Port(), sim.Port(), 5);
    {
        kv::IniFile ini(dir + "Option.ini");
        ini.WriteString("Global", "ProxyIP", "127.0.0.1");
    }
    OpenOptionIni();
    LoadGlobalSettings(1);
    GLangCode = "en";
    FreeLangCache();
    const uint16_t port = kvtest::FreeServerPort();
    ASSERT_NE(0, port);
    TfrmAVIPublisher form(dir);
    ShowForm(form);
    kvtest::SetChecked(form.chkDeliverAvi, true);
    kvtest::TypeNumber(form.edPort, port);
    kvtest::Type(form.edAuthAcc, "pub");
    kvtest::SetChecked(form.chkEnable, true);
    kvtest::Type(form.edDnsID, "cam01");
    kvtest::Type(form.edDnsPwd, "pw");
    kvtest::Click(form.btnOk);
    ASSERT_NE(nullptr, form.DdnsThread());
    // "127.0.0.1" has a first label, so the address is the ID and the rest of the host.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.lblIEUrl->property("url").toString() == "http://cam01.0.0.1"; }, 20000))
        << form.lblIEUrl->text().toStdString();
    EXPECT_GE(sim.Record("cam01").refreshes, 1);
    // A wrong password fails: the status text is shown.
    ShowForm(form);   // OK closed it: the menu opens it again
    kvtest::Type(form.edDnsPwd, "bad");
    kvtest::Click(form.btnOk);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.lblIEUrl->text() == QString::fromStdString(GetResString("IDS_ERR_CONNECTSERVER")); }, 20000))
        << form.lblIEUrl->text().toStdString();
    ReleaseGlobalSettings();
}

}  // namespace

namespace {

struct FakeKeeper : TPortMapKeeperIntf {
    std::vector<std::string> calls;
    void AddPortMapping(const std::string& p, int port, const std::string& d) override
    {
        calls.push_back("add " + p + " " + std::to_string(port) + " " + d);
    }
    void RemovePortMapping(const std::string& p, int port) override
    {
        calls.push_back("remove " + p + " " + std::to_string(port));
    }
};

TEST_F(PublisherFixture, ApplyWithANewPortMovesTheRouterMapping)
{
    kv::TcpListener busy;
    ASSERT_TRUE(busy.Listen(0, 0));
    for (int attempt = 1;; ++attempt) {
        auto keeper = std::make_shared<FakeKeeper>();
        SetPortMapKeeper(keeper);
        const uint16_t a = kvtest::FreeServerPort();
        uint16_t b = kvtest::FreeServerPort();
        for (int i = 0; b == a && i < 10; ++i) b = kvtest::FreeServerPort();   // the move needs two ports
        ASSERT_NE(0, a);
        ASSERT_NE(0, b);
        ASSERT_NE(a, b);
        {
            TfrmAVIPublisher form(dir);
            ShowForm(form);
            kvtest::SetChecked(form.chkDeliverAvi, true);
            kvtest::Type(form.edAuthAcc, "pub");
            kvtest::TypeNumber(form.edPort, a);
            kvtest::Click(form.btnOk);
            ShowForm(form);   // OK closed it: the menu opens it again
            kvtest::TypeNumber(form.edPort, b);
            kvtest::Click(form.btnOk);
            // A port that does not listen is never mapped.
            ShowForm(form);
            kvtest::TypeNumber(form.edPort, busy.Port());
            kvtest::Click(form.btnOk);
        }
        SetPortMapKeeper(nullptr);
        const std::vector<std::string> expect = {
            "add TCP " + std::to_string(a) + " AVI Publisher", "remove TCP " + std::to_string(a),
            "add TCP " + std::to_string(b) + " AVI Publisher", "remove TCP " + std::to_string(b)};
        // The free ports were picked and let go before the server took them: another program on a
        // busy machine may take one in between. That is told apart by the port being held still;
        // a port the server could have had and did not fails the case.
        if (keeper->calls != expect && attempt < 3) {
            kv::TcpListener probeA, probeB;
            if (!probeA.Listen(0, a) || !probeB.Listen(0, b)) continue;
        }
        EXPECT_EQ(expect, keeper->calls);
        break;
    }
}

}  // namespace
