// The update dialog against a local HTTPS update server: check, newer versions listed newest
// first, download checked against the description's SHA-256, the package handed to the desktop's
// installer; a wrong checksum never reaches the install step.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "core/edition.h"
#include "core/lang.h"
#include "core/settings.h"
#include "online/frm_update_check.h"
#include "platform/paths.h"
#include "support/fake_desktop_services.h"
#include "support/loopback_http.h"
#include "support/sha256.h"
#include "support/tls_server.h"
#include "support/ui_turns.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace {

using kvtest::Sha256Hex;

class UpdateDialogFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // d always ends in a slash, so every path below is built by plain concatenation.
        d = kv::IncludeTrailingSlash(tmp.path().toStdString());
        package = std::string(100000, 'k');
        fs::create_directories(d + "www/download/application");
        fs::create_directories(d + "www/en/download");
        // Binary mode writes the bytes unchanged, so the served file hashes to Sha256Hex(package).
        std::ofstream(d + "www/download/application/k_1.3.0.100_amd64.deb", std::ios::binary) << package;
        // Start is given the program directory and the web root; when it fails, the test is
        // skipped, not failed.
        if (!server.Start(d, d + "www")) GTEST_SKIP() << "no openssl/python3 for the HTTPS update server";
        // The language file is copied from the source tree so that GetResString can resolve the
        // dialog's strings, such as IDS_UPDATE_BADFILE.
        fs::copy_file(std::string(KV_SOURCE_DIR) + "/resources/Korvelin2.len", d + "Korvelin2.len");
        // The edition file sets the language and makes serverwebsite the local server's base URL,
        // which is where the update description is fetched from.
        ASSERT_TRUE(kv::WriteEditionFile(d + "oemopt.dat", {{"Lan", "en"}, {"serverwebsite", server.BaseUrl()}}));
        // The program paths are set to d before the option file and the global settings are
        // opened, so both read from the temporary directory.
        InitProgramPaths(d, "Korvelin2");
        OpenOptionIni();
        LoadGlobalSettings(1);
        GLangCode = "en";
        FreeLangCache();
        // The fake desktop records the URLs it is asked to open instead of launching anything; the
        // tests read the installer hand-off from it.
        kv::SetDesktop(&desktop);
        kv::UpdateFetchOptions o;
        o.caInfoFile = server.CaFile();
        // Without the server's CA file, the HTTPS fetch of the self-signed server would not be
        // trusted.
        TfrmUpdateCheck::SetFetchOptions(o);
        TfrmUpdateCheck::SetProgramVersion("1.3.0.85");
        // The runtime directory is pointed into d; WrongChecksumNeverInstalls checks that nothing
        // is left there.
        setenv("XDG_RUNTIME_DIR", (d + "run").c_str(), 1);
        fs::create_directories(d + "run");
    }
    // Undoes every global that SetUp changed, so a later test starts with default fetch options,
    // no program version and no fake desktop.
    void TearDown() override
    {
        unsetenv("XDG_RUNTIME_DIR");
        TfrmUpdateCheck::SetFetchOptions({});
        TfrmUpdateCheck::SetProgramVersion("");
        kv::SetDesktop(nullptr);
        FreeLangCache();
        ReleaseGlobalSettings();
    }
    void Describe(const std::string& sha)
    {
        // The base ends in "/", so the language folder sits right below it.
        std::ofstream(d + "www/en/download/update_" + std::to_string(GVerType.load()) + ".txt")
            << "[Invalid]\n" << kv::kUpdateMarkerDefault << "=1\nDownFileName=k_1.3.0.100_amd64.deb\nDownFileSHA256="
            << sha << "\n[V1.3.0.90]\nUpdates=older\n[V1.3.0.100]\nUpdates=Faster start.\\nFixed:\\tlayout\n";
    }

    // Declared first, so it is destroyed last, after the server has stopped serving from it.
    QTemporaryDir tmp;
    std::string d, package;
    kvtest::TlsStaticServer server;
    kv::FakeDesktopServices desktop;
};

TEST_F(UpdateDialogFixture, ChecksDownloadsAndHandsThePackageOn)
{
    Describe(Sha256Hex(package));
    TfrmUpdateCheck form;
    bool installed = false;
    form.SetOnInstall([&] { installed = true; });
    form.show();
    QTest::mouseClick(form.btnCheck, Qt::LeftButton);
    // memUpdate becomes enabled once the check has finished; on timeout, the status text is
    // printed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.memUpdate->isEnabled(); }, 20000)) << form.lblStatus->text().toStdString();
    const std::string notes = form.memUpdate->toPlainText().toStdString();
    EXPECT_LT(notes.find("[Version:1.3.0.100]"), notes.find("[Version:1.3.0.90]"));
    EXPECT_NE(std::string::npos, notes.find("Fixed:\tlayout"));
    EXPECT_NE(std::string::npos, form.lblStatus->text().toStdString().find("1.3.0.100"));

    // Clicking the status label starts the download of the listed package.
    QTest::mouseClick(form.lblStatus, Qt::LeftButton);
    // A tag property of 1 on the install button marks a finished download that matched the
    // checksum.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.spbInstall->property("tag").toInt() == 1; }, 20000))
        << form.lblStatus->text().toStdString();
    QTest::mouseClick(form.spbInstall, Qt::LeftButton);
    // Installing opens exactly one URL: the path of the downloaded package.
    ASSERT_EQ(1u, desktop.OpenedUrls().size());
    const std::string path = desktop.OpenedUrls()[0];
    EXPECT_EQ(".deb", fs::path(path).extension().string());
    std::ifstream f(path, std::ios::binary);
    EXPECT_EQ(package, std::string(std::istreambuf_iterator<char>(f), {}));
    EXPECT_TRUE(installed);
}

TEST_F(UpdateDialogFixture, WrongChecksumNeverInstalls)
{
    // The description names the hash of a different string, so the 100000-byte download can never
    // match it.
    Describe(Sha256Hex("not the package"));
    TfrmUpdateCheck form;
    form.show();
    QTest::mouseClick(form.btnCheck, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.memUpdate->isEnabled(); }, 20000));
    QTest::mouseClick(form.lblStatus, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.lblStatus->text() == QString::fromStdString(GetResString("IDS_UPDATE_BADFILE")); }, 20000));
    EXPECT_NE(1, form.spbInstall->property("tag").toInt());
    EXPECT_TRUE(desktop.OpenedUrls().empty());
    // The runtime directory must stay empty: the rejected download leaves nothing behind there.
    EXPECT_TRUE(fs::is_empty(d + "run"));
}

// The update dialog against a server that takes the request and answers nothing until the test
// lets it go: closing the dialog ends the check without the window's thread waiting for it; the
// window's loop keeps turning while the server still holds the request, over a few
// check-and-close rounds.
TEST(UpdateDialogStall, ClosingDuringASilentCheckNeverStallsTheWindow)
{
    // asked counts requests that arrived, holding counts handlers still blocked, and released
    // counts the requests the test has let go; request number mine returns once released is
    // greater than mine.
    std::atomic<int> asked{0}, holding{0}, released{0};
    // The handler needs the server's Stopping(), but the server does not exist until its
    // constructor has taken the handler, so the pointer is filled in afterwards.
    kvtest::LoopbackHttpServer* self = nullptr;
    kvtest::LoopbackHttpServer silent([&](const kvtest::HttpRequest&, kv::TcpSocket&) {
        const int mine = asked++;
        ++holding;
        kvtest::WaitUntil([&] { return self->Stopping() || released.load() > mine; }, 10 * 60 * 1000);
        --holding;
    });
    self = &silent;
    QTemporaryDir tmp;
    const std::string d = kv::IncludeTrailingSlash(tmp.path().toStdString());
    ASSERT_TRUE(kv::WriteEditionFile(d + "oemopt.dat", {{"Lan", "en"}, {"serverwebsite", silent.Url("/")}}));
    InitProgramPaths(d, "Korvelin2");
    OpenOptionIni();
    LoadGlobalSettings(1);
    kv::FakeDesktopServices desktop;
    kv::SetDesktop(&desktop);
    // The check waits as long as the server holds it: only the test lets it go.
    kv::UpdateFetchOptions patient;
    // Both limits are ten minutes, so within the test only the release or Stop ends a request.
    patient.timeoutMs = patient.checkTotalMs = 10 * 60 * 1000;
    TfrmUpdateCheck::SetFetchOptions(patient);
    for (int round = 0; round < 3; ++round) {
        auto* form = new TfrmUpdateCheck;
        // Closing the window deletes it, so each round's form is freed by the close click alone.
        form->setAttribute(Qt::WA_DeleteOnClose);
        form->show();
        QTest::mouseClick(form->btnCheck, Qt::LeftButton);
        // Round r has sent its request once asked exceeds r; for example, round 1 waits for the
        // second request.
        ASSERT_TRUE(QTest::qWaitFor([&] { return asked.load() > round; }, 20000));
        // Watches the UI loop for as long as a handler is held; its release step sets released to
        // round+1, which lets exactly this round's request return.
        kvtest::UiTurnsWhileHeld turns([&] { return holding.load() > 0; }, [&, round] { released = round + 1; });
        QTest::mouseClick(form->btnClose, Qt::LeftButton);
        EXPECT_TRUE(turns.KeepsTurning()) << "round " << round << ": " << turns.Report();
        turns.Release();
    }
    TfrmUpdateCheck::SetFetchOptions({});
    // Stop makes Stopping() true, which wakes any handler that is still waiting.
    silent.Stop();
    kv::SetDesktop(nullptr);
    ReleaseGlobalSettings();
}

}  // namespace
