// The update announcement as a user meets it: the main window started as the program starts it,
// an update service on loopback offering a newer version, the program's own tip at the bottom
// right, and a click on its link opening the update's page and the update dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include "app/frm_about.h"
#include "app_fixture.h"
#include "online/frm_update_check.h"
#include "online/update_check.h"
#include "support/loopback_http.h"

using apptest::AppFolder;

namespace {

template <typename T>
T* FindTopLevel(const char* name)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible())
            if (auto* t = qobject_cast<T*>(w)) return t;
    return nullptr;
}

TEST(UpdateTip, AnUpdateOnTheServiceShowsTheTipAndItsLinkOpensThePage)
{
    std::atomic<int> asked{0};
    kvtest::LoopbackHttpServer service([&](const kvtest::HttpRequest& r, kv::TcpSocket& s) {
        ++asked;
        if (r.path.find("/download/update_") == std::string::npos) {
            s.SendAll(kvtest::HttpReply("404 Not Found", "no"));
            return;
        }
        s.SendAll(kvtest::HttpReply("200 OK", std::string("[Invalid]\n") + kv::kUpdateMarkerDefault +
                                                  "=1\nDownFileName=k_9.0.0.1_amd64.deb\n[V9.0.0.1]\nUpdates=New.\n"));
    });
    AppFolder folder;
    kv::WriteEditionFile(folder.Dir() + "oemopt.dat",
                         {{"Lan", "en"}, {"title", "Korvelin2"}, {"serverwebsite", service.Url("")}});
    TfrmUpdateCheck::SetProgramVersion("1.3.0.85");
    folder.Run([&](TfrmMain&) {
        TfrmTrayTip* tip = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (tip = FindTopLevel<TfrmTrayTip>("frmTrayTip")) != nullptr; }, 20000))
            << asked.load() << " requests";
        EXPECT_TRUE(folder.desktop.Balloons().empty()) << "a desktop balloon instead of the program's tip";
        EXPECT_NE(std::string::npos, tip->lblTip->text().toStdString().find("Korvelin2"));
        const std::string page = TfrmUpdateCheck::UpdatePageName();
        QPointer<TfrmTrayTip> alive = tip;
        QTest::mouseClick(tip->lblTip, Qt::LeftButton);
        ASSERT_EQ(1u, folder.desktop.OpenedUrls().size());
        EXPECT_EQ(page, folder.desktop.OpenedUrls()[0]);
        EXPECT_NE(nullptr, FindTopLevel<TfrmUpdateCheck>("frmUpdateCheck"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 5000)) << "the tip closes after the click";
    });
    TfrmUpdateCheck::SetProgramVersion("");
}

}  // namespace
