// Full screen of a cell under a real X server with a window manager: the floating bar shows in
// the lower right corner of the screen. The test starts Xvfb and openbox and runs its own binary
// as a child on that display; without them it is skipped.
#include <gtest/gtest.h>

#include <QFrame>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <string>

#include "support/user_actions.h"
#include "media/ffscr_tool_bar.h"
#include "media/frm_remote_paint.h"
#include "media/full_screen_with_tool_bar.h"
#include "support/wm_display.h"
#include "wall_fixture.h"

namespace {

// Dark plate pixels of the bar (its picture is a dark grey rounded plate over the black host).
int PlatePixels(const QImage& screen, const QRect& r) {
    int n = 0;
    for (int y = r.top() + 30; y < r.bottom() - 30; ++y)
        for (int x = r.left() + 4; x < r.left() + 30; ++x) {
            if (!screen.rect().contains(x, y)) continue;
            const int v = QColor(screen.pixel(x, y)).value();
            if (v >= 15 && v <= 90) ++n;
        }
    return n;
}

}  // namespace

// Runs on the child's display only.
TEST_F(WallTest, FullScreenBarOnARealDisplayChild) {
    if (!kvtest::IsWindowManagerChild()) GTEST_SKIP() << "runs as the child of FullScreenUnderWindowManager";
    TfrmRemote_Paint cell;
    cell.resize(320, 240);
    cell.move(40, 40);
    cell.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cell));
    auto dev = std::make_shared<FakeDevice>("cam1");
    dev->SetConnected(true);
    cell.SetDevice(dev);
    QTest::mouseDClick(kvtest::CellPicture(&cell), Qt::LeftButton);
    TfrmFullScreenWithToolBar* form = cell.FullScreenForm();
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ToolBar() && form->ToolBar()->isVisible(); }, 10000))
        << "the bar never shows";
    TfrmFFScrToolBar* bar = form->ToolBar();
    // 20 pixels inside the lower right corner of the cell's picture, which fills the screen.
    auto corner = [&] {
        const QRect panel(cell.plShow->mapToGlobal(QPoint(0, 0)), cell.plShow->size());
        return QPoint(panel.right() + 1 - bar->width() - 20, panel.bottom() + 1 - bar->height() - 20);
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell.plShow->width() > 1000 && bar->frameGeometry().topLeft() == corner(); }, 10000))
        << "bar at " << bar->frameGeometry().x() << "," << bar->frameGeometry().y();
    // What the X server shows there: the bar's plate, not the black host over it.
    int plate = 0;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        const QImage shot = form->screen()->grabWindow(0).toImage();
        plate = PlatePixels(shot, QRect(corner(), bar->size()));
        return plate > 100;
    }, 10000)) << "plate pixels " << plate;
    QTest::keyClick(form, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell.FullScreenForm() == nullptr; }, 10000));
    cell.SetDevice(nullptr);
}

TEST(FullScreenUnderWindowManager, BarShowsInTheScreenCorner) {
    if (kvtest::IsWindowManagerChild()) GTEST_SKIP();
    const kvtest::WindowManagerRun run = kvtest::RunUnderWindowManager("WallTest.FullScreenBarOnARealDisplayChild");
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_TRUE(run.passed) << run.why;
}
