// Dialogs under a real X server with a window manager: each opens over the main window, not where
// the window manager's own rules would put it, and the caption the window manager is handed is the
// one the program sizes the dialog by. The test starts Xvfb and openbox and runs its own binary as
// a child on that display; without them it is skipped.
#include <gtest/gtest.h>

#include <QTest>
#include <QToolButton>

#include <cstdlib>
#include <functional>
#include <string>

#include "app_fixture.h"
#include "platform/desktop/window_placement.h"
#include "support/user_actions.h"
#include "support/wm_display.h"

using namespace apptest;

namespace {

// The caption of a window as the X server holds it for the window manager (_NET_WM_NAME).
std::string WindowManagerCaption(QWidget* w) {
    std::string out;
    const std::string cmd = "LC_ALL=C.UTF-8 xprop -notype -id " + std::to_string(w->winId()) + " _NET_WM_NAME";
    if (kvtest::Run(cmd, &out) != 0) return "(xprop failed)";
    const size_t open = out.find('"'), close = out.rfind('"');
    return open == std::string::npos || close <= open ? out : out.substr(open + 1, close - open - 1);
}

}  // namespace

// Runs on the child's display only.
TEST(DialogsOnARealDisplay, Child) {
    if (!kvtest::IsWindowManagerChild()) GTEST_SKIP() << "runs as the child of DialogsUnderWindowManager";
    AppFolder folder;
    folder.desktop.SetScreens({QRect(0, 0, 1280, 800)});
    folder.Run([&](TfrmMain& f) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
        auto click = [](QAbstractButton* b) { return [b] { QTest::mouseClick(b, Qt::LeftButton); }; };
        auto more = [&](QAction* item) { return [&f, item] { kvtest::ChooseFromButtonMenu(f.spbOthers, item); }; };
        const struct {
            const char* name;
            std::function<void()> open;
        } cases[] = {
            {"about", more(f.mnuAbout)},
            {"log viewer", more(f.mnuLogMgr)},
            {"options", click(f.btnOption)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string opened = kvtest::OpensWindow(c.open, [&](QWidget* w) {
                // Shown, so the window manager has placed it, and framed once the frame is known.
                EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
                (void)QTest::qWaitFor([&] { return w->frameGeometry() != w->geometry(); }, 5000);
                // A window manager that moves it does so once it framed it: the bound waits for that.
                auto over = [&] { return (w->frameGeometry().center() - f.frameGeometry().center()).manhattanLength() <= 40; };
                EXPECT_TRUE(QTest::qWaitFor(over, 5000))
                    << "opens at " << w->frameGeometry().x() << "," << w->frameGeometry().y() << ", the main window at "
                    << f.frameGeometry().x() << "," << f.frameGeometry().y();
                EXPECT_EQ(WindowManagerCaption(w), kv::ShownTitle(w).toStdString());
                EXPECT_GE(w->width(), kv::CaptionWidth(w));
                kvtest::CloseAsUser(w);
            });
            EXPECT_NE(opened, "") << "no form opened";
        }
    });
}

TEST(DialogsUnderWindowManager, OpenOverTheMainWindowWithTheCaptionTheyMeasure) {
    if (kvtest::IsWindowManagerChild()) GTEST_SKIP();
    if (!kvtest::HaveTool("xprop")) GTEST_SKIP() << "xprop (x11-utils) is not installed";
    const kvtest::WindowManagerRun run = kvtest::RunUnderWindowManager("DialogsOnARealDisplay.Child");
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_TRUE(run.passed) << run.why;
}
