// The skin companion file: layout, visibility and label colours applied to a form; named colours;
// window regions from pictures.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include "core/lang.h"
#include "core/skin_layout.h"
#include "platform/paths.h"

namespace {

// A small form placed by absolute geometry, as the designed forms are.
struct SampleForm {
    QWidget form;
    QPushButton* button;
    QLabel* label;
    QLabel* image;
    QLabel* hidden;
    QMenu* menu;
    QAction* item;
    SampleForm() {
        form.setObjectName("frmSample");
        form.resize(400, 300);
        button = new QPushButton("Go", &form);
        button->setObjectName("btnGo");
        button->setGeometry(10, 10, 80, 24);
        label = new QLabel("Text", &form);
        label->setObjectName("lblText");
        // The design class decides which components take a Color entry: labels do, a TImage does
        // not.
        kv::SetDesignClass(label, "TLabel");
        label->setGeometry(10, 50, 100, 20);
        image = new QLabel(&form);
        image->setObjectName("imgLogo");
        kv::SetDesignClass(image, "TImage");
        hidden = new QLabel("Hidden", &form);
        hidden->setObjectName("lblHidden");
        kv::SetDesignClass(hidden, "TLabel");
        // Hidden before the layout is applied; the companion file's section must show it.
        hidden->setVisible(false);
        menu = new QMenu(&form);
        menu->setObjectName("pmpMore");
        item = menu->addAction("Log");
        item->setObjectName("mnuLog");
        item->setVisible(false);
    }
};

class SkinFolder {
public:
    // Only the companion .ini is ever written; the skin file itself need not exist.
    std::string skin() const { return dir_ + "Skins/default.mskn"; }
    void Companion(const std::string& text) const {
        kv::EnsureDir(dir_ + "Skins");
        kv::WriteFileAtomic(dir_ + "Skins/default.ini", text);
    }

private:
    QTemporaryDir tmp_;
    // Initialized after tmp_ because it is declared after it, so the temporary path already
    // exists.
    std::string dir_ = kv::IncludeTrailingSlash(tmp_.path().toStdString());
};

}  // namespace

TEST(SkinLayout, CompanionIsTheSkinWithIniExtension) {
    // The extension is replaced by .ini. A name without one gets .ini appended, and a dot in a
    // folder name is not an extension.
    EXPECT_EQ(SkinCompanionFile("/app/Skins/default.mskn"), "/app/Skins/default.ini");
    EXPECT_EQ(SkinCompanionFile("/app/Skins.d/plain"), "/app/Skins.d/plain.ini");
    EXPECT_EQ(SkinCompanionFile(""), "");
}

TEST(SkinLayout, MovesHidesShowsAndRecoloursComponents) {
    SkinFolder folder;
    // Sections are matched to the form and its components without regard to case ([frmsample],
    // BTNGO). Sections for an unknown component or another form change nothing.
    folder.Companion(
        "[frmsample]\nWidth=500\nHeight=320\n"
        "[frmSample.BTNGO]\nLeft=120\nTop=40\nWidth=90\nColor=255\n"
        "[frmSample.lblText]\nVisible=0\nColor=$FF0000\n"
        "[frmSample.imgLogo]\nColor=255\n"
        "[frmSample.lblHidden]\n"
        "[frmSample.mnuLog]\n"
        "[frmSample.nothingHere]\nLeft=5\n"
        "[frmOther.btnGo]\nLeft=300\n");
    SampleForm f;
    // Colours are captured before the layout so that unchanged ones can be compared after it.
    const QColor buttonText = f.button->palette().color(QPalette::WindowText);
    const QColor imageText = f.image->palette().color(QPalette::WindowText);
    ApplySkinLayout(&f.form, folder.skin());
    // isVisible is false for any widget of a form that is not shown, so the form must be shown and
    // exposed first.
    f.form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.form));
    EXPECT_EQ(f.form.size(), QSize(500, 320));
    // Height has no entry, so it keeps 24.
    EXPECT_EQ(f.button->geometry(), QRect(120, 40, 90, 24));
    EXPECT_EQ(f.button->palette().color(QPalette::WindowText), buttonText) << "colour is for labels only";
    EXPECT_FALSE(f.label->isVisible());
    EXPECT_EQ(f.label->palette().color(QPalette::WindowText), QColor(0, 0, 255)) << "$FF0000 is blue (0x00BBGGRR)";
    EXPECT_EQ(f.image->palette().color(QPalette::WindowText), imageText) << "a picture takes no colour";
    EXPECT_TRUE(f.hidden->isVisible()) << "a section without Visible shows the component";
    EXPECT_TRUE(f.item->isVisible()) << "menu items are shown too";

    // The pixel at the new place belongs to the button, the old place to nothing.
    EXPECT_EQ(f.form.childAt(QPoint(125, 45)), f.button);
    EXPECT_NE(f.form.childAt(QPoint(15, 15)), f.button);
    EXPECT_EQ(f.button->mapTo(&f.form, QPoint(0, 0)), QPoint(120, 40));
}

TEST(SkinLayout, BadEntriesAreSkippedOneByOne) {
    SkinFolder folder;
    // Left=abc is not a number and Width=-3 is negative. Each is skipped alone, so Top still
    // applies; a section for a missing component does no harm.
    folder.Companion(
        "[frmSample.btnGo]\nLeft=abc\nTop=70\nWidth=-3\n"
        "[frmSample.missing]\nVisible=0\n"
        "[frmSample.lblText]\nTop=90\n");
    SampleForm f;
    ApplySkinLayout(&f.form, folder.skin());
    EXPECT_EQ(f.button->geometry(), QRect(10, 70, 80, 24)) << "the bad Left and Width are passed over";
    EXPECT_EQ(f.label->geometry().top(), 90) << "the entries after a bad one still apply";
}

TEST(SkinLayout, MissingOrGarbledCompanionChangesNothing) {
    SkinFolder folder;
    SampleForm f;
    ApplySkinLayout(&f.form, folder.skin());   // no file
    EXPECT_EQ(f.button->geometry(), QRect(10, 10, 80, 24));
    // The length 30 keeps the embedded NUL bytes. The only btnGo section lacks its closing
    // bracket, so Left=1 is not applied.
    folder.Companion(std::string("\x00\xff[\x01\n==\n[frmSample.btnGo\nLeft=1\x00\xfe", 30));
    ApplySkinLayout(&f.form, folder.skin());
    EXPECT_EQ(f.button->geometry().top(), 10);
    // A null form must simply be passed over.
    ApplySkinLayout(nullptr, folder.skin());
}

TEST(SkinLayout, NamedColoursWithDefaults) {
    SkinFolder folder;
    EXPECT_EQ(ReadSkinColor(folder.skin(), "MainBtn_Enable", 0xFFFFFF), 0xFFFFFF) << "no file";
    // Both $ and 0x mark hex values. zz is not a number and falls back to the default, and lookup
    // ignores the key's case.
    folder.Companion("[Color]\nMainBtn_Enable=$0000FF\nPaint_VideoBK=0x00FF00\nBad=zz\nSys=-16777201\n");
    EXPECT_EQ(ReadSkinColor(folder.skin(), "MainBtn_Enable", 1), 0xFF);
    EXPECT_EQ(ReadSkinColor(folder.skin(), "paint_videobk", 1), 0xFF00);
    EXPECT_EQ(ReadSkinColor(folder.skin(), "Bad", 7), 7);
    EXPECT_EQ(ReadSkinColor(folder.skin(), "Missing", 8421504), 8421504);
    // 0xFF is red because colours are stored as 0x00BBGGRR.
    EXPECT_EQ(SkinColorToQColor(0xFF), QColor(255, 0, 0));
    // This negative value is not an RGB value; it maps to the application palette's Button colour.
    EXPECT_EQ(SkinColorToQColor(-16777201), QApplication::palette().color(QPalette::Button));
    // A changed file is read again.
    folder.Companion("[Color]\nMainBtn_Enable=5\n");
    EXPECT_EQ(ReadSkinColor(folder.skin(), "MainBtn_Enable", 1), 5);
}

TEST(SkinLayout, RegionCoversEveryPixelThatIsNotWhite) {
    QImage white(4, 3, QImage::Format_RGB32);
    white.fill(Qt::white);
    // An all-white picture gives an empty region.
    EXPECT_TRUE(BitmapToRegion(white).isEmpty());
    QImage black(4, 3, QImage::Format_RGB32);
    black.fill(Qt::black);
    // The xor is empty only when the region is exactly the whole 4×3 picture.
    EXPECT_TRUE(BitmapToRegion(black).xored(QRegion(0, 0, 4, 3)).isEmpty());
    QImage mixed(3, 2, QImage::Format_RGB888);
    mixed.fill(QColor(10, 20, 30));
    mixed.setPixelColor(1, 0, Qt::white);
    const QRegion r = BitmapToRegion(mixed);
    int pixels = 0;
    for (const QRect& rect : r) pixels += rect.width() * rect.height();
    // Six pixels minus the one white pixel leave 5, counted over the region's rectangles; the
    // RGB888 format works too.
    EXPECT_EQ(pixels, 5);
    EXPECT_FALSE(r.contains(QPoint(1, 0)));
    EXPECT_TRUE(r.contains(QPoint(2, 0)));
}
