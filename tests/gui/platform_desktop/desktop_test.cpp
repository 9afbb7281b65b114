/*
 * Tests the desktop-services layer: the conversion of Windows file filters to Qt filters, the
 * scripted fake that other GUI tests install with SetDesktop, and the Qt implementation's
 * autostart entries, message boxes, save dialog and refusals. The Qt tests run under a fixture
 * that points HOME at a fresh temporary directory. Dialogs are answered by zero-delay timers that
 * fire inside the dialog's own modal loop and look through the top-level widgets for the visible
 * box or file dialog. main forces the offscreen platform so the binary never needs a display.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/desktop/qt_desktop_services.h"
#include "platform/desktop/window_placement.h"
#include "support/fake_desktop_services.h"

namespace {

// Each "text|patterns" pair becomes "text (patterns)", with ';' turned into spaces and pairs
// joined by ";;"; text that already has parentheses is kept as it is, and both an empty filter and
// a pair without patterns give "".
TEST(WindowsFilter, BecomesQtFilter) {
    struct Case { const char* in; const char* out; } cases[] = {
        {"Bitmap|*.bmp", "Bitmap (*.bmp)"},
        {"Pictures|*.jpg;*.bmp|All files|*.*", "Pictures (*.jpg *.bmp);;All files (*.*)"},
        {"AVI (*.avi)|*.avi", "AVI (*.avi)"},
        {"", ""},
        {"Odd|", ""},
    };
    for (auto& c : cases) EXPECT_EQ(kv::ConvertWindowsFilter(c.in), c.out) << c.in;
}

TEST(FakeDesktop, ScriptedAnswersAndRecordedCalls) {
    kv::FakeDesktopServices fake;
    kv::SetDesktop(&fake);
    // The queued answer is used by the first box only; with none queued, MB_YESNO gets IDYES and
    // MB_OK gets IDOK.
    fake.QueueMessageBoxAnswer(kv::IDNO);
    EXPECT_EQ(kv::Desktop().MessageBox("Sure?", "Confirm", kv::MB_YESNO | kv::MB_ICONQUESTION), kv::IDNO);
    EXPECT_EQ(kv::Desktop().MessageBox("Sure?", "Confirm", kv::MB_YESNO), kv::IDYES);  // default by kind
    EXPECT_EQ(kv::Desktop().MessageBox("Done", "Info", kv::MB_OK), kv::IDOK);
    auto boxes = fake.MessageBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, "Sure?");
    EXPECT_EQ(boxes[0].flags, kv::MB_YESNO | kv::MB_ICONQUESTION);

    // The queued answer goes to SelectFolder; SaveFileName has none left and returns "", as if
    // cancelled, but is still recorded, which makes it Pickers().at(1).
    fake.QueuePickerAnswer("/data/rec/");
    EXPECT_EQ(kv::Desktop().SelectFolder("Pick", "/data/"), "/data/rec/");
    EXPECT_EQ(kv::Desktop().SaveFileName("Save", "/x.jpg", "JPEG|*.jpg"), "");  // cancelled
    EXPECT_EQ(fake.Pickers().at(1).filter, "JPEG|*.jpg");

    kv::TrayActivation got = kv::TrayActivation::Unknown;
    kv::Desktop().TraySetActivated([&](kv::TrayActivation a) { got = a; });
    kv::Desktop().TraySetToolTip("Korvelin2");
    kv::Desktop().TrayShowBalloon("New", "version", kv::TrayIconKind::Info, 5000);
    // ActivateTray calls the callback that was set with TraySetActivated.
    fake.ActivateTray(kv::TrayActivation::DoubleClick);
    EXPECT_EQ(got, kv::TrayActivation::DoubleClick);
    EXPECT_EQ(fake.TrayToolTip(), "Korvelin2");
    EXPECT_EQ(fake.Balloons().size(), 1u);

    EXPECT_TRUE(kv::Desktop().SetAutorun(true, "Korvelin2", "/app/Korvelin2 AutoRun"));
    EXPECT_TRUE(kv::Desktop().IsAutorun("Korvelin2"));
    EXPECT_EQ(fake.AutorunCommand("Korvelin2"), "/app/Korvelin2 AutoRun");
    fake.SetScreens({QRect(0, 0, 800, 600), QRect(800, 0, 1024, 768)});
    EXPECT_EQ(kv::Desktop().ScreenCount(), 2);
    EXPECT_EQ(kv::Desktop().ScreenGeometry(1), QRect(800, 0, 1024, 768));
    // Index 2 is past the two screens set above, so it gives an empty rectangle.
    EXPECT_TRUE(kv::Desktop().ScreenGeometry(2).isEmpty());
    kv::SetDesktop(nullptr);
    // After SetDesktop(nullptr), Desktop() returns some other instance, not the fake.
    EXPECT_NE(&kv::Desktop(), static_cast<kv::DesktopServices*>(&fake));
}

// HOME points at a fresh directory and XDG_CONFIG_HOME is unset, so the autostart entry lands
// under home/.config.
struct QtDesktopFixture : ::testing::Test {
    std::string home;
    std::string oldHome, oldXdg;
    void SetUp() override {
        char tmpl[] = "/tmp/kvdesk-XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl and creates the directory.
        home = ::mkdtemp(tmpl);
        if (const char* h = std::getenv("HOME")) oldHome = h;
        if (const char* x = std::getenv("XDG_CONFIG_HOME")) oldXdg = x;
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        ::setenv("HOME", oldHome.c_str(), 1);
        if (!oldXdg.empty()) ::setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
        std::filesystem::remove_all(home);
    }
};

TEST_F(QtDesktopFixture, AutorunIsAnXdgAutostartEntry) {
    kv::QtDesktopServices qt;
    std::string entry = home + "/.config/autostart/Korvelin2.desktop";
    EXPECT_EQ(kv::AutostartEntryPath("Korvelin2"), entry);
    EXPECT_FALSE(qt.IsAutorun("Korvelin2"));
    ASSERT_TRUE(qt.SetAutorun(true, "Korvelin2", "/opt/app/Korvelin2 AutoRun"));
    EXPECT_TRUE(qt.IsAutorun("Korvelin2"));
    std::ifstream f(entry);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("Exec=/opt/app/Korvelin2 AutoRun\n"), std::string::npos);
    // A command that contains a newline is refused, so the entry can never gain a second Exec
    // line.
    EXPECT_FALSE(qt.SetAutorun(true, "Korvelin2", "x\nExec=evil"));
    ASSERT_TRUE(qt.SetAutorun(false, "Korvelin2", ""));
    EXPECT_FALSE(qt.IsAutorun("Korvelin2"));
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Turning autorun off when it is already off still reports success.
    EXPECT_TRUE(qt.SetAutorun(false, "Korvelin2", ""));  // already off
}

// Presses the button with the given role on the next message box that opens.
void PressOnNextBox(QMessageBox::StandardButton which) {
    // Re-arms itself until a visible box exists; when the box lacks the requested button, the box
    // is rejected instead.
    QTimer::singleShot(0, [which] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                if (QAbstractButton* b = box->button(which)) b->click();
                else box->reject();
                return;
            }
        }
        PressOnNextBox(which);  // not shown yet
    });
}

TEST_F(QtDesktopFixture, MessageBoxAnswersWithWindowsResults) {
    kv::QtDesktopServices qt;
    PressOnNextBox(QMessageBox::No);
    EXPECT_EQ(qt.MessageBox("Delete <b>it</b>?", "Confirm", kv::MB_YESNO | kv::MB_ICONQUESTION, nullptr), kv::IDNO);
    PressOnNextBox(QMessageBox::Cancel);
    EXPECT_EQ(qt.MessageBox("Save?", "Confirm", kv::MB_YESNOCANCEL, nullptr), kv::IDCANCEL);
    PressOnNextBox(QMessageBox::Ok);
    EXPECT_EQ(qt.MessageBox("Done", "Info", kv::MB_OK, nullptr), kv::IDOK);
}

// A short message still opens a box as wide as the caption the window manager shows for it (its
// title, a dash and the program's name, and the title bar's buttons), in English and in Chinese.
TEST_F(QtDesktopFixture, AShortMessageOpensWideEnoughForItsCaption) {
    const QString app = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Korvelin2"));
    kv::QtDesktopServices qt;
    for (const char* caption : {"Warning", "\u8b66\u544a"}) {
        int width = 0, need = 0;
        // This timer fires only once; if no box is visible yet, width and need stay 0 and
        // EXPECT_GT fails.
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                    width = box->width();
                    // CaptionWidth measures the caption that the window manager shows for the box.
                    need = kv::CaptionWidth(box);
                    box->button(QMessageBox::Ok)->click();
                }
        });
        EXPECT_EQ(qt.MessageBox("OK", caption, kv::MB_OK | kv::MB_ICONEXCLAMATION, nullptr), kv::IDOK);
        EXPECT_GT(need, 0) << caption;
        EXPECT_GE(width, need) << caption;
    }
    QGuiApplication::setApplicationDisplayName(app);
}

// Chooses `filter` and types `name` in the next save dialog, then saves.
void SaveInNextDialog(const QString& filter, const QString& name) {
    // Every name filter that contains filter is selected in turn, so the last match wins; accept
    // is called directly instead of clicking a button.
    QTimer::singleShot(0, [filter, name] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) {
                for (const QString& f : d->nameFilters())
                    if (f.contains(filter)) d->selectNameFilter(f);
                d->selectFile(name);
                QMetaObject::invokeMethod(d, "accept", Qt::DirectConnection);
                return;
            }
        }
        SaveInNextDialog(filter, name);  // not shown yet
    });
}

TEST_F(QtDesktopFixture, SavedNameWithoutExtensionTakesTheChosenFilters) {
    kv::QtDesktopServices qt;
    const std::string filter = "Bmp(*.bmp)|*.bmp|Jpeg(*.jpg)|*.jpg|All files(*.*)|*";
    // A typed name without an extension takes the chosen filter's extension; a name with one keeps
    // it; the "All files" pattern "*" adds nothing.
    struct Case { const char* filter; const char* typed; const char* answer; } cases[] = {
        {"*.jpg", "shot", "shot.jpg"},
        {"*.bmp", "shot", "shot.bmp"},
        {"*.bmp", "shot.jpg", "shot.jpg"},
        {"All files", "shot", "shot"},
    };
    for (const Case& c : cases) {
        SaveInNextDialog(c.filter, QString::fromStdString(home + "/" + c.typed));
        // The dialog starts at home/1.bmp, and the answer must be the typed name plus any added
        // extension.
        EXPECT_EQ(qt.SaveFileName("Save", home + "/1.bmp", filter, nullptr), home + "/" + c.answer) << c.filter;
    }
}

TEST_F(QtDesktopFixture, RefusesWhatItCannotDoSafely) {
    kv::QtDesktopServices qt;
    // The javascript and smb schemes are refused, and opening or playing a missing file fails.
    EXPECT_FALSE(qt.OpenUrl("javascript:alert(1)"));
    EXPECT_FALSE(qt.OpenUrl("smb://host/share"));
    EXPECT_FALSE(qt.OpenFile(home + "/none.txt"));
    EXPECT_FALSE(qt.PlaySound(home + "/none.wav"));
    EXPECT_GE(qt.ScreenCount(), 1);
    EXPECT_FALSE(qt.ScreenGeometry(0).isEmpty());
    // Index 99 is past any screen, so it gives an empty rectangle.
    EXPECT_TRUE(qt.ScreenGeometry(99).isEmpty());
}

}  // namespace

int main(int argc, char** argv) {
    // Test discovery runs the binary without the test environment: never reach for a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
