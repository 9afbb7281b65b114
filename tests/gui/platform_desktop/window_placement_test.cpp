// Where the program's windows open, and the caption they are sized by.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/desktop/qt_desktop_services.h"
#include "platform/desktop/window_placement.h"

namespace {

// The application's display name for the life of the guard.
struct DisplayName {
    explicit DisplayName(const QString& name) : old(QGuiApplication::applicationDisplayName()) {
        QGuiApplication::setApplicationDisplayName(name);
    }
    ~DisplayName() { QGuiApplication::setApplicationDisplayName(old); }
    QString old;
};

TEST(WindowPlacement, CaptionIsTheTitleTheWindowManagerIsHanded) {
    DisplayName app(QStringLiteral("Korvelin2"));
    struct Case {
        const char* title;
        bool modified;
        const char* shown;
    } cases[] = {
        {"About", false, "About \u2014 Korvelin2"},
        {"Register an account", false, "Register an account \u2014 Korvelin2"},
        {"Korvelin2", false, "Korvelin2"},                 // ends with the name already
        {"About Korvelin2", false, "About Korvelin2"},
        {"", false, "Korvelin2"},
        {"Options[*]", true, "Options* \u2014 Korvelin2"},
        {"Options[*]", false, "Options \u2014 Korvelin2"},
    };
    for (const Case& c : cases) {
        QDialog d;
        d.setWindowTitle(QString::fromUtf8(c.title));
        d.setWindowModified(c.modified);
        EXPECT_EQ(kv::ShownTitle(&d).toStdString(), c.shown) << c.title;
    }
    // The width follows the shown caption, not the bare title.
    QDialog a, b;
    a.setWindowTitle(QStringLiteral("About"));
    b.setWindowTitle(QStringLiteral("About \u2014 Korvelin2"));
    EXPECT_EQ(kv::CaptionWidth(&a), kv::CaptionWidth(&b));
}

TEST(WindowPlacement, ADialogOpensOverItsParentAndKeepsAPlaceTheProgramGaveIt) {
    QApplication* app = qApp;
    kv::InstallWindowPlacement(*app);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QMainWindow main;
    main.setGeometry(area.left() + 100, area.top() + 80, 700, 500);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    const QPoint middle = main.frameGeometry().center();
    {
        // Never placed by the program: over the middle of its parent.
        QDialog d(&main);
        d.resize(200, 100);
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        EXPECT_TRUE(QTest::qWaitFor([&] { return (d.frameGeometry().center() - middle).manhattanLength() <= 20; }, 5000))
            << d.frameGeometry().x() << "," << d.frameGeometry().y();
        EXPECT_TRUE(d.testAttribute(Qt::WA_Moved)) << "the place is the program's: the window manager keeps it";
    }
    {
        // Placed by the program: left where it was put.
        QDialog d(&main);
        d.setGeometry(area.left() + 20, area.top() + 40, 200, 100);
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        QApplication::processEvents();
        EXPECT_EQ(d.geometry().topLeft(), QPoint(area.left() + 20, area.top() + 40));
    }
    {
        // No parent: over the window the user works in.
        main.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
        QDialog d;
        d.resize(200, 100);
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        EXPECT_TRUE(QTest::qWaitFor([&] { return (d.frameGeometry().center() - middle).manhattanLength() <= 20; }, 5000))
            << d.frameGeometry().x() << "," << d.frameGeometry().y();
    }
    kv::RemoveWindowPlacement(*app);
}

// A message box sizes itself to its text as it shows (a long text wraps, and the box narrows or
// widens): it stands over the middle of its parent at the size it shows with.
TEST(WindowPlacement, AMessageBoxStandsOverItsParentAtTheSizeItsTextGaveIt) {
    QApplication* app = qApp;
    kv::InstallWindowPlacement(*app);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QDialog parent;
    parent.setGeometry(area.left() + 60, area.top() + 50, 900, 600);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    const QString sentence = QStringLiteral("The device could not be reached at the address it was given. ");
    const struct Case { const char* name; QString text; } cases[] = {
        {"one word", QStringLiteral("Error")},
        {"one line", sentence},
        {"wrapped", sentence.repeated(8)},
    };
    kv::QtDesktopServices qt;
    for (const Case& c : cases) {
        QRect shown;
        QPoint middle;
        // Measured inside the box's own loop once it shows, then answered.
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible()) continue;
                poll.stop();
                middle = parent.frameGeometry().center();
                (void)QTest::qWaitFor([&] { return (box->frameGeometry().center() - middle).manhattanLength() <= 20; }, 2000);
                shown = box->frameGeometry();
                box->button(QMessageBox::Ok)->click();
                return;
            }
        });
        poll.start();
        EXPECT_EQ(qt.MessageBox(c.text.toStdString(), "Error", kv::MB_OK | kv::MB_ICONERROR, &parent), kv::IDOK);
        ASSERT_TRUE(shown.isValid()) << c.name << ": the box never showed";
        EXPECT_LE(std::abs(shown.center().x() - middle.x()), 10) << c.name << ": " << shown.x() << "," << shown.y() << " "
                                                               << shown.width() << "x" << shown.height();
        EXPECT_LE(std::abs(shown.center().y() - middle.y()), 20) << c.name << ": " << shown.x() << "," << shown.y() << " "
                                                               << shown.width() << "x" << shown.height();
    }
    kv::RemoveWindowPlacement(*app);
}

}  // namespace
