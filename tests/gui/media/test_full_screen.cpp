// The floating tool bars and the plain full-screen host.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <utility>
#include <vector>

#include "media/ffscr_tool_bar.h"
#include "media/full_screen_with_tool_bar.h"

// Drives the full-screen tool bars and hosts with Qt's test clicks and keys. The floating bar must
// fade from its idle timer through one alpha step per fading tick, hide at zero, and come back at
// full alpha on a click. Esc on the full-screen bar is reported through the same click callback as
// its buttons. The plain host closes only on Enter, Esc and F, and with a short-cut hook set, the
// hook sees a key before the host does.
TEST(FullScreenToolBar, FadesAfterItsTimeAndComesBackAtFullAlpha) {
    TfrmFFScrToolBar bar(nullptr);
    bar.SetFadeTimes(50, 1);   // the five idle seconds and the fading steps, shortened
    // Seen after the bar's own handlers: whether the idle time started the fading, and what each
    // fading step left (the alpha, the bar shown).
    bool fadingStarted = false;
    std::vector<std::pair<int, bool>> steps;
    // Timer1 ending the idle time counts as starting the fading only if Timer2 is running by the
    // time this handler sees it.
    QObject::connect(bar.Timer1, &QTimer::timeout, [&] { fadingStarted = bar.Timer2->isActive(); });
    QObject::connect(bar.Timer2, &QTimer::timeout, [&] { steps.emplace_back(bar.Alpha(), bar.isVisible()); });
    bar.ShowAndRestart();
    EXPECT_EQ(bar.Alpha(), 180);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bar.isVisible(); }, 10000)) << "the bar never faded";
    EXPECT_TRUE(fadingStarted);
    // From alpha 180 down to 0 at one per step takes 180 steps, and only the last one hides the
    // bar.
    ASSERT_EQ(steps.size(), 180u);
    EXPECT_EQ(steps[0], std::make_pair(179, true));
    EXPECT_TRUE(steps[178].second);
    EXPECT_EQ(steps[179], std::make_pair(0, false));
    EXPECT_FALSE(bar.Timer2->isActive());
    QTest::mouseClick(bar.Image1, Qt::LeftButton);
    EXPECT_TRUE(bar.isVisible());
    EXPECT_EQ(bar.Alpha(), 180);
}

TEST(FullScreenToolBar, EscReportsTheRestoreButtonWithItsOwnTag) {
    TfrmFullScrToolBar bar(nullptr);
    std::vector<int> tags;
    bar.SetOnClick([&](QToolButton* b) { tags.push_back(TfrmFullScrToolBar::Tag(b)); });
    QTest::keyClick(&bar, Qt::Key_Escape);
    QTest::mouseClick(bar.jbRestore, Qt::LeftButton);
    QTest::mouseClick(bar.jbZoomIn, Qt::LeftButton);
    // Esc reports 997, apart from the 998 of a click on jbRestore, and the click on jbZoomIn
    // reports 26.
    EXPECT_EQ(tags, (std::vector<int>{997, 998, 26}));
}

TEST(FullScreenHost, OnlyEnterEscAndFCloseItWithoutAShortCutHook) {
    struct Case { Qt::Key key; bool closes; } cases[] = {
        {Qt::Key_Escape, true}, {Qt::Key_Return, true}, {Qt::Key_F, true}, {Qt::Key_A, false}, {Qt::Key_Space, false},
    };
    for (const Case& c : cases) {
        // A new host for each key, since a closing key leaves the host hidden.
        TfrmFullScreen host;
        host.ShowOn(nullptr);
        ASSERT_TRUE(host.isVisible());
        QTest::keyClick(&host, c.key);
        EXPECT_EQ(!host.isVisible(), c.closes) << c.key;
    }
    TfrmFullScreenWithToolBar withBar;
    int hooked = 0;
    // The hook returns true for every key: A is then taken without closing the host, while F still
    // closes it.
    withBar.SetOnShortCut([&](QKeyEvent*) { return ++hooked > 0; });
    withBar.ShowOn(nullptr);
    QTest::keyClick(&withBar, Qt::Key_A);
    EXPECT_EQ(hooked, 1);
    EXPECT_TRUE(withBar.isVisible());
    QTest::keyClick(&withBar, Qt::Key_F);
    EXPECT_FALSE(withBar.isVisible());
}
