// The program itself signs in to cloudsim at start and opens its main window.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <sys/wait.h>

#include "core/auth_data.h"
#include "core/edition.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "support/process.h"
#include "tools/cloudsim/cloud_sim.h"

namespace fs = std::filesystem;

TEST(ProgramLogin, StartsSignedInWithTheAccountsDevices) {
    const std::string appDir = KV_APP_DIR;
    // The test runs the built program, so it is skipped where that binary does not exist.
    if (!fs::exists(appDir + "/Korvelin2")) GTEST_SKIP() << "the program is not built in this tree";
    QTemporaryDir tmp;
    std::string dir = kv::IncludeTrailingSlash(tmp.path().toStdString());
    // The program runs from a temporary copy, so none of its writes touch the build tree. Deleting
    // the stored databases and options makes it start without earlier state.
    fs::copy(appDir, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove(dir + "set.db");
    fs::remove(dir + "alarm.db");
    fs::remove(dir + "Option.ini");

    cloudsim::Options o;
    o.dbPath = dir + "cloud.db";
    // Fewer PBKDF2 iterations keep the simulator's account hashing quick.
    o.pbkdf2Iterations = 1000;
    cloudsim::CloudSim sim(o);
    ASSERT_TRUE(sim.Start());
    sim.AddAccount("demo", "demo1234", "demo@example.com");
    sim.AddDevice("demo", "DEMO0000000001", "Hall", "admin", "pw");

    // The shipped edition options, pointed at this service.
    kv::IniFile plain(std::string(KV_SOURCE_DIR) + "/resources/edition/oemopt.ini");
    std::vector<std::pair<std::string, std::string>> options;
    auto sections = plain.ReadSections();
    ASSERT_FALSE(sections.empty());
    // Every key of the first section is copied, and the service address is added last, so the
    // program signs in to this simulator.
    for (const auto& key : plain.ReadSection(sections[0])) options.emplace_back(key, plain.ReadString(sections[0], key, ""));
    options.emplace_back("webservice", "127.0.0.1:" + std::to_string(sim.Port()));
    ASSERT_TRUE(kv::WriteEditionFile(dir + "oemopt.dat", options));
    {
        TAuthData auth(dir + "set.db", 0);
        auth.SetOptionStr("autologinid", "demo");
        auth.SetOptionStr("autologinpwd", TAuthData::EncryptPwd("demo1234"));
        auth.AppendDevRow(TDevRow{"Old", 922, "192.168.0.5", "", "admin", "", "", 0, "old", "", 0});
    }

    std::string shot = dir + "shot.png";
    kvtest::ChildProcess app;
    // The offscreen platform needs no display, and HOME points into the temporary directory, so
    // the user's own settings stay out of the run.
    ASSERT_TRUE(app.Start({dir + "Korvelin2", "--screenshot", shot, "--screenshot-delay", "0"},
                          {{"QT_QPA_PLATFORM", "offscreen"}, {"HOME", dir}}, false));
    int status = 0;
    const bool ended = app.Wait(120000, status);   // bounded wait for the program to end by itself
    ASSERT_TRUE(ended);
    // A normal exit with status 0 means the program ended by itself after taking the screenshot.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(shot));   // the main window was shown

    std::vector<std::string> ops;
    // Each logged path keeps only its first segment: "/login/x" gives "login", and "/login" gives
    // "login" too, because npos - 1 takes the rest of the string.
    for (auto& p : sim.RequestLog()) ops.push_back(p.substr(1, p.find('/', 1) - 1));
    // Exactly a login and then one device-list request were sent.
    EXPECT_EQ(ops, (std::vector<std::string>{"login", "getDevsList"}));
    TAuthData auth(dir + "set.db", 0);
    auto rows = auth.GetDevRows();
    // After the sync only the account's device remains; the local "Old" row is gone.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ID, "DEMO0000000001");
    EXPECT_EQ(rows[0].name, "Hall");
}
