/*
 * Reads the INI companion beside a skin file and applies it to a form built in Qt. The section
 * named after the form applies to the form itself, and each "<form>.<component>" section applies
 * to an object found by name below it. Each matched widget or action takes position, size, label
 * colour or visibility from whichever keys are present. The visibility chosen is stored as a
 * dynamic property, so later SetCommandVisible calls cannot show what the companion hid.
 * ReadSkinColor serves the [Color] section through a per-file cache behind one mutex, and
 * BitmapToRegion turns a picture into a window shape.
 */
#include "core/skin_layout.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLayout>
#include <QMainWindow>
#include <QPalette>
#include <QToolBar>
#include <QVector>
#include <QWidget>

#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace {

// Sentinel default for ReadInteger, so a missing key is told apart from a stored value; a key that
// holds this same number is treated as missing too.
constexpr int kAbsent = -112345;   // a key read with this default is not in the file
// The companion's word on a component: 0 hidden, 1 shown (absent when the companion names it not).
constexpr const char* kSkinVisible = "kvSkinVisible";

// A nested dialog, main window or object with the "kvForm" property is addressed by its own
// sections, not by those of the outer form.
bool IsOwnForm(QObject* obj) {
    return obj->property("kvForm").toBool() || qobject_cast<QDialog*>(obj) || qobject_cast<QMainWindow*>(obj);
}

// Depth first through what the form holds; forms inside it keep their own sections.
QObject* FindComponent(QObject* parent, const QString& name) {
    // Children are visited in Qt's child order and the first case-insensitive match wins, so a
    // second component of the same name is never reached; a nested form can itself match, but the
    // search does not enter it.
    for (QObject* child : parent->children()) {
        if (child->objectName().compare(name, Qt::CaseInsensitive) == 0) return child;
        if (IsOwnForm(child)) continue;
        if (QObject* found = FindComponent(child, name)) return found;
    }
    return nullptr;
}

// Every key is optional: a missing Left or Top keeps the position, and a missing or negative Width
// or Height keeps the size. For example, only Width=200 on a free widget at (10,20,80,30) gives
// (10,20,200,30).
void ApplyGeometry(QWidget* w, const kv::IniFile& ini, const std::string& section) {
    const int left = ini.ReadInteger(section, "Left", kAbsent);
    const int top = ini.ReadInteger(section, "Top", kAbsent);
    const int width = ini.ReadInteger(section, "Width", kAbsent);
    const int height = ini.ReadInteger(section, "Height", kAbsent);
    // Only a widget that its parent's layout actually manages counts as laid out; a hand-placed
    // child of a widget with a layout still gets full geometry.
    const bool inLayout = !w->isWindow() && w->parentWidget() && w->parentWidget()->layout() &&
                          w->parentWidget()->layout()->indexOf(w) >= 0;
    if (inLayout) {
        // A layout places the component: only its size can be fixed.
        if (width != kAbsent && width >= 0) w->setFixedWidth(width);
        if (height != kAbsent && height >= 0) w->setFixedHeight(height);
        return;
    }
    QRect r = w->geometry();
    if (left != kAbsent) r.moveLeft(left);
    if (top != kAbsent) r.moveTop(top);
    if (width != kAbsent && width >= 0) r.setWidth(width);
    if (height != kAbsent && height >= 0) r.setHeight(height);
    // A window is moved and resized separately, since move places the frame while setGeometry
    // would place the client area.
    if (w->isWindow()) {
        w->move(r.topLeft());
        w->resize(r.size());
    } else {
        w->setGeometry(r);
    }
}

// A widget placed on a QToolBar is shown through its action, so that action is toggled; only a
// widget with no such action is toggled itself.
void SetWidgetVisible(QWidget* w, bool visible) {
    // A button of a tool bar shows and hides through its action.
    if (auto* bar = qobject_cast<QToolBar*>(w->parentWidget())) {
        for (QAction* a : bar->actions())
            if (bar->widgetForAction(a) == w) {
                a->setVisible(visible);
                return;
            }
    }
    w->setVisible(visible);
}

// For the form's own section (isForm), Visible is never read, so a companion cannot hide a whole
// form. A component section without Visible defaults to 1, so the component is marked as shown.
void ApplySection(QObject* obj, const kv::IniFile& ini, const std::string& section, bool isForm) {
    if (auto* w = qobject_cast<QWidget*>(obj)) {
        ApplyGeometry(w, ini, section);
        const QString cls = w->property("vclClass").toString();
        // Only widgets whose "vclClass" is one of these take Color, as their text colour; other
        // widgets ignore the key.
        if (cls == "TLabel" || cls == "TTeLabel") {
            const int color = ini.ReadInteger(section, "Color", kAbsent);
            if (color != kAbsent) {
                QPalette pal = w->palette();
                pal.setColor(QPalette::WindowText, SkinColorToQColor(color));
                w->setPalette(pal);
            }
        }
        if (!isForm) {
            const bool visible = ini.ReadInteger(section, "Visible", 1) != 0;
            w->setProperty(kSkinVisible, visible ? 1 : 0);
            SetWidgetVisible(w, visible);
        }
        return;
    }
    if (auto* a = qobject_cast<QAction*>(obj)) {
        const bool visible = ini.ReadInteger(section, "Visible", 1) != 0;
        a->setProperty(kSkinVisible, visible ? 1 : 0);
        a->setVisible(visible);
    }
}

}  // namespace

// The extension is the text after the last dot of the name part, not of a folder. So
// "Skins/v1.2/dark" gives "Skins/v1.2/dark.ini", while "Skins/dark.mskn" gives "Skins/dark.ini".
std::string SkinCompanionFile(const std::string& SkinFile) {
    if (SkinFile.empty()) return std::string();
    const size_t slash = SkinFile.find_last_of('/');
    const size_t dot = SkinFile.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return SkinFile + ".ini";
    return SkinFile.substr(0, dot) + ".ini";
}

void ApplySkinLayout(QWidget* Form, const std::string& SkinFile) {
    if (!Form) return;
    try {
        const std::string file = SkinCompanionFile(SkinFile);
        if (file.empty() || !kv::FileExists(file)) return;
        kv::IniFile ini(file);
        const QString form = Form->objectName();
        if (form.isEmpty()) return;
        const QString prefix = form.toLower() + ".";
        for (const std::string& section : ini.ReadSections()) {
            const QString s = QString::fromStdString(section);
            // Section names are matched without case: the prefix is lower-cased, while the
            // component keeps the file's spelling for FindComponent's caseless compare.
            if (s.compare(form, Qt::CaseInsensitive) == 0) {
                ApplySection(Form, ini, section, true);
                continue;
            }
            if (!s.toLower().startsWith(prefix)) continue;
            const QString component = s.mid(prefix.size());
            if (component.isEmpty()) continue;
            if (QObject* obj = FindComponent(Form, component)) ApplySection(obj, ini, section, false);
        }
    } catch (...) {
        // A broken companion leaves the rest of the form as designed.
    }
}

bool SkinHides(const QObject* Component) {
    if (!Component) return false;
    const QVariant v = Component->property(kSkinVisible);
    return v.isValid() && v.toInt() == 0;
}

void SetCommandVisible(QObject* Component, bool Visible) {
    if (!Component) return;
    // The companion only narrows visibility: false always hides, true shows only when the
    // companion did not store Visible=0.
    const bool visible = Visible && !SkinHides(Component);
    if (auto* w = qobject_cast<QWidget*>(Component)) SetWidgetVisible(w, visible);
    else if (auto* a = qobject_cast<QAction*>(Component)) a->setVisible(visible);
}

int ReadSkinColor(const std::string& SkinFile, const std::string& Name, int Default) {
    // Cells read their colours while they paint: the companion is parsed again only when the file
    // changed.
    struct Cached {
        int64_t mtime = -1;
        int64_t size = -1;
        std::unique_ptr<kv::IniFile> ini;
    };
    static std::mutex lock;
    // Holds one entry per companion path for the program's life. The file is parsed again when no
    // parse is held yet, or when its nanosecond modification time or its size differs.
    static std::map<std::string, Cached> cache;
    try {
        const std::string file = SkinCompanionFile(SkinFile);
        struct stat st {};
        // A missing companion, a failed stat or a folder of that name gives Default without
        // touching the cache.
        if (file.empty() || stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Default;
        std::lock_guard<std::mutex> g(lock);
        Cached& c = cache[file];
        const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (!c.ini || c.mtime != mtime || c.size != static_cast<int64_t>(st.st_size)) {
            c.ini = std::make_unique<kv::IniFile>(file);
            c.mtime = mtime;
            c.size = static_cast<int64_t>(st.st_size);
        }
        return c.ini->ReadInteger("Color", Name, Default);
    } catch (...) {
        return Default;
    }
}

// A non-negative value has red in its low byte: 0x0000FF gives (255,0,0). A negative value picks
// an application palette role by its low byte, and unlisted bytes fall back to the window colour.
QColor SkinColorToQColor(int Color) {
    if (Color >= 0) {
        const uint32_t c = static_cast<uint32_t>(Color);
        return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    }
    const QPalette pal = QApplication::palette();
    switch (Color & 0xFF) {
        case 15: return pal.color(QPalette::Button);
        case 8: return pal.color(QPalette::WindowText);
        case 18: return pal.color(QPalette::ButtonText);
        default: return pal.color(QPalette::Window);
    }
}

// Each row becomes one 1-pixel-high rectangle per run of non-white pixels. A row white, black,
// black, white, black gives (1,y,2,1) and (4,y,1,1). Alpha is masked out, and a null image gives
// an empty region.
QRegion BitmapToRegion(const QImage& Bitmap) {
    if (Bitmap.isNull()) return QRegion();
    const QImage img = Bitmap.convertToFormat(QImage::Format_RGB32);
    QVector<QRect> rects;
    for (int y = 0; y < img.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        int x = 0;
        while (x < img.width()) {
            while (x < img.width() && (row[x] & 0xFFFFFF) == 0xFFFFFF) ++x;
            const int x1 = x;
            while (x < img.width() && (row[x] & 0xFFFFFF) != 0xFFFFFF) ++x;
            if (x > x1) rects.append(QRect(x1, y, x - x1, 1));
        }
    }
    QRegion region;
    region.setRects(rects.constData(), static_cast<int>(rects.size()));
    return region;
}
