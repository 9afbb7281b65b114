/*
 * Each test builds an AppFolder, a program folder of its own with fresh global settings, and
 * starts the program on it through folder.Run or RunApplication. Checks go through three channels:
 * the steps the main window records in folder.trace (C for start, X for close, D for destroy), the
 * fake desktop's message boxes and tray, and the widgets themselves. The AppFolder must outlive
 * the run, since its destructor resets the globals the next test starts from. The last two tests
 * check the UI-thread probes the command tests rely on, with no window at all.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QMenu>
#include <QToolBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "app/app.h"
#include "core/alarm_dm.h"
#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/edition.h"
#include "core/lang.h"
#include "core/messages_ids.h"
#include "core/settings.h"
#include "support/fake_desktop_services.h"
#include "platform/paths.h"
#include "platform/qt/messages.h"
#include "app_fixture.h"
#include "support/ui_stall.h"
#include "support/ui_turns.h"
#include "support/user_actions.h"

using apptest::AppFolder;
using apptest::Steps;

TEST(MainWindow, StartsLocalisedAndStopsInOrder) {
    AppFolder folder;
    // The drive runs once the window shows, so the trace at that point holds every start step and
    // nothing else.
    EXPECT_EQ(folder.Run([&](TfrmMain& form) {
        // Every step does its work: none is an empty slot left for later.
        EXPECT_EQ(folder.trace, Steps("C", 1, 32));
        EXPECT_EQ(form.windowTitle(), "Korvelin2");
        EXPECT_EQ(folder.desktop.TrayToolTip(), "Korvelin2");
        EXPECT_TRUE(form.Timer1->isActive());
        EXPECT_EQ(form.Timer1->interval(), 500);
        EXPECT_EQ(form.btnConnectAll->text(), "Connect All");
        EXPECT_EQ(form.spbFullScrn->toolTip(), "Full screen (F)");
        EXPECT_TRUE(form.spbTemplate2->isChecked()) << "the default layout is 2 x 2";
        EXPECT_TRUE(folder.desktop.MessageBoxes().empty()) << "the skin loads";
        EXPECT_FALSE(qApp->styleSheet().isEmpty());
        // The window's handle is registered as the main one while it lives; after Run returns it
        // is back to 0.
        EXPECT_EQ(kv::MainWindowHandle(), form.Handle());
        EXPECT_EQ(kv::LocalizeMissingKeys(), std::vector<std::string>{});
        folder.trace.clear();
        form.close();
        form.close();  // a second request runs nothing
        EXPECT_FALSE(form.Timer1->isActive());
        // The close steps must run in exactly this order, with X10 between X3 and X4; a change to
        // the close order must change this list too.
        EXPECT_EQ(folder.trace, (std::vector<std::string>{"X1", "X2", "X3", "X10", "X4", "X5", "X6",
                                                         "X7", "X8", "X9", "X11", "X12", "X13"}));
        folder.trace.clear();
    }), 0);
    // The trace was cleared inside drive, so only the D1..D5 destroy steps ran after the close.
    EXPECT_EQ(folder.trace, Steps("D", 1, 5));
    EXPECT_EQ(kv::MainWindowHandle(), 0u);
}

TEST(MainWindow, ChineseTextsForEveryComponent) {
    AppFolder folder("cn");
    folder.Run([&](TfrmMain& form) {
        // The expected caption is given as UTF-8 bytes; an empty missing-keys list shows every
        // component found its key in the Chinese file.
        EXPECT_EQ(form.btnConnectAll->text().toStdString(), "\xE5\x85\xA8\xE9\x83\xA8\xE8\xBF\x9E\xE6\x8E\xA5");
        EXPECT_EQ(kv::LocalizeMissingKeys(), std::vector<std::string>{});
    });
}

TEST(MainWindow, RefusedLoginEndsAfterTheGate) {
    AppFolder folder;
    // Starts at -5, so a result of 0 proves the gate ran and both messages answered 0.
    intptr_t duringLogin = -5;
    TfrmMain::SetLoginGate([&](TfrmMain& f) {
        // Messages that arrive while the login runs find no device list and no timer.
        duringLogin = kv::SendMessage(f.Handle(), WM_STORAGE_LOW, 0, 0) +
                      kv::SendMessage(f.Handle(), WM_DEVICE_ALARM, 0, ALARM_STATE_START);
        EXPECT_FALSE(f.Timer1->isActive());
        // Returning false refuses the login.
        return false;
    });
    bool shown = true;
    EXPECT_EQ(folder.Run(nullptr, {}, &shown), 0);
    EXPECT_FALSE(shown) << "the program ends at a refused login";
    // Nothing of the start ran after the gate (the timer starts later), and no close step.
    std::vector<std::string> created = Steps("C", 1, 10), destroyed = Steps("D", 1, 5);
    created.insert(created.end(), destroyed.begin(), destroyed.end());
    EXPECT_EQ(folder.trace, created);
    EXPECT_EQ(duringLogin, 0);

    // A gate that throws counts as refused: the program still ends with 0 and never shows its
    // window.
    TfrmMain::SetLoginGate([](TfrmMain&) -> bool { throw std::runtime_error("login broke"); });
    EXPECT_EQ(folder.Run(nullptr, {}, &shown), 0);
    EXPECT_FALSE(shown);
}

TEST(MainWindow, SkinThatCannotLoadIsReportedAndStartGoesOn) {
    // One value names a skin file that is not there, the other a path out of Skins to a file that
    // is no skin.
    for (const char* ui : {"nope.mskn", "../Korvelin2.len"}) {
        AppFolder folder("en", std::string("[Global]\nUI=") + ui + "\n");
        bool shown = false;
        folder.Run([&](TfrmMain&) {
            auto boxes = folder.desktop.MessageBoxes();
            ASSERT_EQ(boxes.size(), 1u) << ui;
            EXPECT_EQ(boxes[0].caption, "Error");
            EXPECT_NE(boxes[0].text.find("skin"), std::string::npos);
            // The mask keeps only the icon part of the box's flags.
            EXPECT_EQ(boxes[0].flags & 0xF0u, unsigned(kv::MB_ICONERROR));
            // A skin that failed to load leaves no style sheet applied.
            EXPECT_TRUE(qApp->styleSheet().isEmpty());
        }, {}, &shown);
        EXPECT_TRUE(shown) << ui;
    }
}

TEST(MainWindow, StoredLayoutPressesItsButton) {
    // "Nope" is no known layout and falls back to the 2 x 2 default; "2 x 3" has no button of its
    // own, so the Other button is the one down.
    struct Case { const char* layout; const char* button; } cases[] = {
        {"3 x 3", "spbTemplate9"}, {"1 x 1", "spbTemplate1"}, {"4 x 4", "spbTemplate16"}, {"Nope", "spbTemplate2"},
        {"2 x 3", "spbTemplateOther"},   // a layout of the layout menu
    };
    for (auto& c : cases) {
        AppFolder folder("en", std::string("[Global]\nLayout=") + c.layout + "\n");
        bool shown = false;
        folder.Run([&](TfrmMain& form) {
            auto* b = form.findChild<QToolButton*>(c.button);
            ASSERT_NE(b, nullptr);
            EXPECT_TRUE(b->isChecked()) << c.layout;
        }, {}, &shown);
        EXPECT_TRUE(shown) << c.layout;
    }
}

TEST(MainWindow, AutoRunWithAutoTrayGoesToTheTrayAtTheFirstTick) {
    // AutoTray=1 is set in both cases; only the AutoRun argument decides whether the window goes
    // to the tray.
    for (bool autoRun : {true, false}) {
        AppFolder folder("en", "[Global]\nAutoTray=1\n");
        folder.Run([&](TfrmMain& form) {
            // Waits up to 10 s for the first timer tick, since the move to the tray happens there.
            ASSERT_TRUE(QTest::qWaitFor([&] { return form.TickCount() > 0; }, 10000));
            EXPECT_EQ(folder.desktop.TrayVisible(), autoRun);
            EXPECT_EQ(form.isVisible(), !autoRun);
            if (autoRun) {
                // A double click on the tray icon brings the window back.
                folder.desktop.ActivateTray(kv::TrayActivation::DoubleClick);
                EXPECT_TRUE(form.isVisible());
                EXPECT_FALSE(folder.desktop.TrayVisible());
            }
        }, autoRun ? std::vector<std::string>{"AutoRun"} : std::vector<std::string>{});
    }
}

TEST(MainWindow, RepostsMessage1025ToTheNamedWindow) {
    AppFolder folder;
    folder.Run([&](TfrmMain& form) {
        std::vector<kv::Message> got;
        kv::MsgReceiver target([&](const kv::Message& m) {
            got.push_back(m);
            return 0;
        });
        // The target's handle travels in wParam; the reposted message arrives with wParam 0 and
        // lParam unchanged.
        kv::PostMessage(form.Handle(), WM_REPOST_TO_WINDOW, static_cast<intptr_t>(target.Handle()), 77);
        kv::PostMessage(form.Handle(), WM_REPOST_TO_WINDOW, 999999, 78);  // no such window: dropped
        ASSERT_TRUE(QTest::qWaitFor([&] { return !got.empty(); }, 5000));
        EXPECT_EQ(got[0].msg, WM_REPOST_TO_WINDOW);
        EXPECT_EQ(got[0].wParam, 0);
        EXPECT_EQ(got[0].lParam, 77);
    });
}

// A screenshot path with no delay makes the program save its window and end by itself; a PNG file
// begins with one byte and then "PNG".
TEST(Program, StartsShowsAndEndsByItself) {
    AppFolder folder;
    TAppOptions options;
    options.appDir = folder.Dir();
    options.exeName = "Korvelin2";
    options.screenshotPath = folder.Dir() + "shot/screen.png";
    options.screenshotDelayMs = 0;
    EXPECT_EQ(RunApplication(*qApp, options), 0);
    std::string png;
    ASSERT_TRUE(kv::ReadFileBytes(options.screenshotPath, png));
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST(Program, Edition1033KeepsASecondInstanceOut) {
    AppFolder folder;
    kv::WriteEditionFile(folder.Dir() + "oemopt.dat", {{"vertype", "1033"}, {"title", "Korvelin2"}, {"Lan", "en"}});
    const std::string lock = folder.Dir() + "Korvelin2.lock";
    // The shell child takes an exclusive lock on the lock file and holds it until it reads a line
    // from its standard input.
    FILE* holder = popen(("flock -x '" + lock + "' -c 'read x'").c_str(), "w");
    ASSERT_NE(holder, nullptr);
    bool held = false;
    // Polls up to 500 times, 10 ms apart, until a non-blocking lock fails, which proves the child
    // holds the lock.
    for (int i = 0; i < 500 && !held; ++i) {
        held = std::system(("flock -n '" + lock + "' true").c_str()) != 0;
        if (!held) usleep(10000);
    }
    ASSERT_TRUE(held);
    TAppOptions options;
    options.appDir = folder.Dir();
    options.exeName = "Korvelin2";
    options.screenshotPath = folder.Dir() + "never.png";  // ends the program should it start
    options.screenshotDelayMs = 0;
    EXPECT_EQ(RunApplication(*qApp, options), 0);
    EXPECT_FALSE(kv::FileExists(options.screenshotPath)) << "no window was made";
    auto boxes = folder.desktop.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Korvelin2 is already running.");
    // The newline ends the child's read, so it lets the lock go and pclose can reap it.
    fputs("\n", holder);
    pclose(holder);
}

TEST(MainWindow, OneLayoutButtonIsDownAtATime) {
    AppFolder folder;
    folder.Run([&](TfrmMain& form) {
        // "8 x 8" is an item of the layout menu with no button of its own.
        QAction* big = form.FindLayoutItem("8 x 8");
        ASSERT_TRUE(big);
        // Lists each layout button that is checked or pressed, every name followed by a space.
        auto down = [&] {
            std::string s;
            for (QToolButton* b : {form.spbTemplate1, form.spbTemplate2, form.spbTemplate9, form.spbTemplate16,
                                   form.spbTemplateOther})
                if (b->isChecked() || b->isDown()) s += b->objectName().toStdString() + " ";
            return s;
        };
        // Chosen as a user does: the button drops its menu, the item is clicked in it.
        bool chosen = false;
        kvtest::ChooseFromButtonMenu(form.spbTemplateOther, big, &chosen);
        ASSERT_TRUE(chosen);
        // The Other button stays pressed while its menu is open; waiting for it to rise keeps
        // down() from counting that.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form.spbTemplateOther->isDown(); }, 2000));
        EXPECT_TRUE(big->isChecked());
        EXPECT_EQ(down(), "spbTemplateOther ");
        QTest::mouseClick(form.spbTemplate2, Qt::LeftButton);
        EXPECT_EQ(down(), "spbTemplate2 ");
        EXPECT_FALSE(big->isChecked());
        // The look follows the state: the "Other" button paints as the others do.
        const QImage other = form.spbTemplateOther->grab().toImage(), nine = form.spbTemplate9->grab().toImage();
        // Samples one pixel 2 px from the left edge at mid-height of two unchecked buttons; equal
        // colours mean the same look.
        EXPECT_EQ(QColor(other.pixel(2, other.height() / 2)), QColor(nine.pixel(2, nine.height() / 2)));
    });
}

TEST(MainWindow, ToolBarFitsOrShowsItsOverflowAtTheSmallestWindow) {
    AppFolder folder;
    folder.Run([&](TfrmMain& form) {
        form.resize(form.minimumSize());
        ASSERT_TRUE(QTest::qWaitFor([&] { return form.size() == form.minimumSize(); }, 2000));
        // Flushes pending layout requests, so the tool bar's geometry reflects the minimum size
        // before it is measured.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QRect bar = form.plTools->rect();
        if (form.spbFullScrn->isVisible() &&
            bar.contains(QRect(form.spbFullScrn->mapTo(form.plTools, QPoint(0, 0)), form.spbFullScrn->size())))
            return;  // everything fits
        // Otherwise the overflow button shows, and can be seen on the bar's dark ground.
        QToolButton* more = form.plTools->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
        ASSERT_TRUE(more && more->isVisible()) << "the Full Screen button is cut off";
        const QImage img = form.plTools->grab().toImage();
        const QRect r = more->geometry().intersected(img.rect());
        // At least 12 px of the button must be inside the grabbed bar for the pixel count to mean
        // anything.
        ASSERT_GE(r.width(), 12);
        int bright = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (QColor(img.pixel(x, y)).value() > 200) ++bright;
        EXPECT_GT(bright, 6) << "the overflow button is invisible";
    });
}

TEST(MainWindow, AlarmDatabaseThatCannotOpenEndsTheStart) {
    AppFolder folder;
    // A folder in place of the database file makes opening it fail.
    kv::EnsureDir(folder.Dir() + "alarm.db");   // a folder where the database file should be
    const std::string errorCaption = GetResString("IDS_ERROR");
    bool shown = true;
    EXPECT_EQ(folder.Run(nullptr, {}, &shown), 0);
    EXPECT_FALSE(shown) << "start-up stops at the alarm database";
    ASSERT_EQ(folder.desktop.MessageBoxes().size(), 1u);
    EXPECT_EQ(folder.desktop.MessageBoxes()[0].caption, errorCaption);
    EXPECT_NE(folder.desktop.MessageBoxes()[0].text.find("alarm.db"), std::string::npos);
    // The start stopped at the alarm database (before the timer starts) and no close step ran: the
    // window was never made.
    std::vector<std::string> expected = Steps("C", 1, 17), destroyed = Steps("D", 1, 5);
    expected.insert(expected.end(), destroyed.begin(), destroyed.end());
    EXPECT_EQ(folder.trace, expected);
    // The failed open leaves no alarm database object behind.
    EXPECT_EQ(GAlarmDM, nullptr);
}

TEST(MainWindow, QtButtonTextsFollowTheProgramLanguage) {
    struct Case { const char* lang; const char* cancel; } cases[] = {
        {"cn", "\xE5\x8F\x96\xE6\xB6\x88"},   // 取消
        {"en", "Cancel"},
    };
    for (const Case& c : cases) {
        AppFolder folder(c.lang);
        // No Run is needed: the AppFolder constructor loads the language, and Qt's standard
        // buttons take their texts from it.
        QDialogButtonBox box(QDialogButtonBox::Cancel | QDialogButtonBox::Yes);
        // The '&' of the keyboard shortcut is removed before comparing.
        EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().remove('&').toStdString(), c.cancel) << c.lang;
    }
}

TEST(UiStallMeter, SeesAWaitOnTheUiThreadAndNotAServedLoop) {
    kvtest::UiStallMeter meter;
    // Serving the loop for 100 ms gives the meter ticks before it starts measuring.
    QTest::qWait(100);
    EXPECT_GT(meter.Ticks(), 0) << "the event loop ran";
    meter.Start();
    // Sleeping serves no events, so for 300 ms the loop does not turn.
    usleep(300 * 1000);   // the UI thread blocked, as a wait on a peer would block it
    EXPECT_GE(meter.LongestStallMs(), 300) << "a stall that still lasts counts";
    // The loop turns again before Stop, so the final figure must still keep the 300 ms stall.
    QTest::qWait(30);
    meter.Stop();
    EXPECT_GE(meter.LongestStallMs(), 300) << meter.Report();
}

// A UI thread that waits for the held step turns no loop and never lets it go (the fail-safe
// does); one that serves its loop lets the step go itself after the turns asked for.
TEST(UiTurnsWhileHeld, LetsTheStepGoOnlyFromAServedLoop) {
    std::atomic<bool> held{true};
    {
        // Only this case passes a fourth argument; the UI thread below serves no loop, so the step
        // is let go without it.
        kvtest::UiTurnsWhileHeld turns([&] { return held.load(); }, [&] { held = false; }, 5, 200);
        while (held) usleep(1000);   // the UI thread waits for the step, as a blocking window would
        EXPECT_FALSE(turns.ReleasedByUi()) << turns.Report();
        EXPECT_FALSE(turns.KeepsTurning()) << "the step is no longer held";
    }
    held = true;
    {
        kvtest::UiTurnsWhileHeld turns([&] { return held.load(); }, [&] { held = false; }, 5);
        // A served loop must keep turning, checked here with an argument of 2.
        EXPECT_TRUE(turns.KeepsTurning(2)) << turns.Report();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !held; }, 30000));
        EXPECT_TRUE(turns.ReleasedByUi()) << turns.Report();
        // Exactly the 5 turns given at construction are counted.
        EXPECT_EQ(turns.Turns(), 5) << "no turn counts once the step is let go";
    }
}
