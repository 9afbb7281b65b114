/*
 * Reads the program's interface texts from a language INI file beside the program, applies them to
 * Qt forms, and formats texts with a small printf-like formatter. Single texts go through
 * AppendResString, which keeps a case-insensitive cache of the StrRes section. That cache is
 * dropped when the current language file changes, and the file is searched for again only when the
 * generation of GAppPath, GAppExeName or GLangCode moves. LocalizeForm keeps one open IniFile and
 * walks a form's child objects, matching each by object name to keys such as "<name>.Caption",
 * "<name>.Hint" or "<name>.Items<i>.Caption" in the form's section. Shown texts without a key are
 * gathered for LocalizeMissingKeys.
 */
#include "core/lang.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDockWidget>
#include <QFont>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "core/list_columns.h"
#include "core/settings.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace {

// The search resumes after the inserted text, so that text is never matched again; e.g. replacing
// "$$" with "$" in "$$$$" gives "$$", not "$".
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// Keys are found without regard to case; a lookup by a key as written allocates nothing.
char FoldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// FNV-1a over the folded bytes. It must fold exactly as FoldedEqual does, or keys that compare
// equal could land in different buckets; bytes outside A to Z are hashed unchanged.
struct FoldedHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
        size_t h = 14695981039346656037ull;
        for (char c : s) h = (h ^ static_cast<unsigned char>(FoldChar(c))) * 1099511628211ull;
        return h;
    }
};
struct FoldedEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (FoldChar(a[i]) != FoldChar(b[i])) return false;
        return true;
    }
};
using TextCache = std::unordered_map<std::string, std::string, FoldedHash, FoldedEqual>;

// The text cache lives for the whole process: worker threads may look texts up until they end.
std::mutex& LangTextLock() {
    static std::mutex lock;
    return lock;
}
TextCache& LangCache() {
    static auto* cache = new TextCache();
    return *cache;
}

// The language file the cached texts came from, and the settings it was found for: found again
// only when the program folder, its name or the language changed (or the cache was freed).
struct LangFileFound {
    std::string name;
    // FreeLangCache resets to these all-ones values, which forces the next CurrentLangFile call to
    // search for the file again.
    uint64_t path = ~uint64_t{0}, exe = ~uint64_t{0}, lang = ~uint64_t{0};
};
LangFileFound& CachedFile() {
    static auto* file = new LangFileFound();
    return *file;
}

// The current language file; LangTextLock held. A new one drops the texts of the old.
const std::string& CurrentLangFile() {
    LangFileFound& found = CachedFile();
    const uint64_t path = GAppPath.generation(), exe = GAppExeName.generation(), lang = GLangCode.generation();
    if (path != found.path || exe != found.exe || lang != found.lang) {
        std::string name = LangFileName();
        // Only a different file name drops the cached texts; a changed setting that leads to the
        // same file keeps them.
        if (name != found.name) LangCache().clear();
        found.name = std::move(name);
        found.path = path;
        found.exe = exe;
        found.lang = lang;
    }
    return found.name;
}

std::recursive_mutex& FormTextLock() {
    static std::recursive_mutex lock;
    return lock;
}
// The one language file shared by every LocalizeForm call, guarded by FormTextLock and replaced
// when the file name changes. Like the text cache, it is allocated once and never deleted.
std::unique_ptr<kv::IniFile>& FormTextFile() {
    static auto* file = new std::unique_ptr<kv::IniFile>();
    return *file;
}

// Guards g_skinCaptions and g_missingKeys.
std::mutex g_miscLock;
std::vector<std::string> g_skinCaptions;
std::vector<std::string> g_missingKeys;

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Line breaks of language texts are CR LF; widgets want LF.
QString WidgetText(const std::string& s) {
    std::string t = s;
    ReplaceAll(t, "\r\n", "\n");
    return Q(t);
}

// Applies one form section: ini is the open language file, section is "Form_<name>", and lang
// picks fonts. Each helper builds a key from an object name and a suffix and writes only when that
// key exists, so a widget without a text in the file keeps the text it was built with.
struct Localizer {
    kv::IniFile& ini;
    std::string section;
    std::string lang;

    bool Has(const std::string& key) const { return ini.ValueExists(section, key); }
    std::string Read(const std::string& key) const { return ReadLangString(ini, section, key, ""); }

    // A blank shown text is not reported, since it needs no translation. Entries take the form
    // "<section>/<key>".
    void NoteMissing(const std::string& key, const QString& current) {
        if (current.trimmed().isEmpty()) return;
        std::lock_guard<std::mutex> lock(g_miscLock);
        g_missingKeys.push_back(section + "/" + key);
    }

    // Replaces text through set when the key exists; notes a shown text without a key.
    template <class Set>
    void Caption(const std::string& name, const char* suffix, const QString& current, Set set, bool note = true) {
        std::string key = name + suffix;
        if (Has(key))
            set(WidgetText(Read(key)));
        else if (note)
            NoteMissing(key, current);
    }
    template <class Set>
    void Hint(const std::string& name, Set set) {
        std::string key = name + ".Hint";
        if (Has(key)) set(WidgetText(Read(key)));
    }

    void Font(QWidget* w) {
        // Controls that follow their parent's font get the language font through the form.
        if (!w->testAttribute(Qt::WA_SetFont)) return;
        QFont f = w->font();
        ApplyLangFont(lang, f);
        w->setFont(f);
    }

    // Menu items get only a caption. Other actions also use the hint as both tool tip and status
    // tip; Component passes hint as false for the design class TMenuItem.
    void Action(QAction* a, const std::string& name, bool hint) {
        if (a->isSeparator()) return;
        Caption(name, ".Caption", a->text(), [a](const QString& t) { a->setText(t); });
        if (hint) Hint(name, [a](const QString& t) { a->setToolTip(t); a->setStatusTip(t); });
    }

    // Keys count from zero, e.g. "<name>.Items0.Caption", "<name>.Items1.Caption"; get supplies
    // the current text only for reporting a missing key.
    void Items(const std::string& name, int count, const char* suffix, const std::function<QString(int)>& get,
               const std::function<void(int, const QString&)>& set) {
        for (int i = 0; i < count; ++i) {
            std::string key = name + ".Items" + std::to_string(i) + suffix;
            if (Has(key)) set(i, WidgetText(Read(key)));
            else NoteMissing(key, get(i));
        }
    }

    // Header captions by column index, e.g. column 2 reads "<name>.Columns2.Caption"; a null model
    // is skipped.
    void Columns(const std::string& name, QAbstractItemModel* model) {
        if (!model) return;
        for (int i = 0; i < model->columnCount(); ++i) {
            std::string key = name + ".Columns" + std::to_string(i) + ".Caption";
            if (Has(key)) model->setHeaderData(i, Qt::Horizontal, WidgetText(Read(key)));
            else NoteMissing(key, model->headerData(i, Qt::Horizontal).toString());
        }
    }

    // Items are numbered in the iterator's order over the whole tree, children included, so nested
    // items take indexes too. Missing keys are not reported here, unlike in Items.
    void TreeItems(const std::string& name, QTreeWidget* tree) {
        int i = 0;
        for (QTreeWidgetItemIterator it(tree); *it; ++it, ++i) {
            QTreeWidgetItem* item = *it;
            std::string key = name + ".Items" + std::to_string(i) + ".Text";
            if (Has(key)) item->setText(0, WidgetText(Read(key)));
        }
    }

    void Component(QObject* obj);
};

// Walk neither localises these nor descends into them.
bool IsOwnForm(QObject* obj) {
    if (obj->property("kvForm").toBool()) return true;
    return qobject_cast<QDialog*>(obj) || qobject_cast<QMainWindow*>(obj);
}

// Dispatches on the object's Qt type, and on the design class from SetDesignClass where one Qt
// type serves several designs. Every branch returns, so an object matches at most one branch, and
// the order matters. Unnamed objects are skipped because every key starts with the name.
void Localizer::Component(QObject* obj) {
    const std::string name = S(obj->objectName());
    const std::string cls = obj->property("vclClass").toString().toStdString();
    if (name.empty()) return;

    if (auto* a = qobject_cast<QAction*>(obj)) {
        Action(a, name, cls != "TMenuItem");
        return;
    }
    if (obj->property("kvFilter").isValid()) {  // file dialog filter holder
        std::string key = name + ".Filter";
        if (Has(key)) obj->setProperty("kvFilter", Q(Read(key)));
        return;
    }
    auto* w = qobject_cast<QWidget*>(obj);
    if (!w) return;

    if (qobject_cast<QStatusBar*>(w) || qobject_cast<QToolBar*>(w)) {
        Font(w);
        return;
    }
    // Only menus with a title are translated, keyed by the menu's own object name.
    if (auto* menu = qobject_cast<QMenu*>(w)) {
        if (QAction* ma = menu->menuAction(); ma && !menu->title().isEmpty())
            Caption(name, ".Caption", menu->title(), [menu](const QString& t) { menu->setTitle(t); });
        return;
    }
    if (auto* label = qobject_cast<QLabel*>(w)) {
        // A label counts as an image when its design class is TImage, or, with no design class,
        // when it holds a pixmap; such a label takes only a hint.
        bool image = cls == "TImage" || (cls.empty() && !label->pixmap().isNull());
        if (image) {
            Hint(name, [label](const QString& t) { label->setToolTip(t); });
            return;
        }
        Font(w);
        Caption(name, ".Caption", label->text(), [label](const QString& t) { label->setText(t); });
        return;
    }
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        if (auto* tb = qobject_cast<QToolButton*>(w); tb && tb->defaultAction()) return;  // the action has it
        Font(w);
        Caption(name, ".Caption", b->text(), [b](const QString& t) { b->setText(t); });
        // Buttons with the TCheckBox design class take no hint; every other button does.
        if (cls != "TCheckBox") Hint(name, [b](const QString& t) { b->setToolTip(t); });
        return;
    }
    if (auto* g = qobject_cast<QGroupBox*>(w)) {
        Font(w);
        Caption(name, ".Caption", g->title(), [g](const QString& t) { g->setTitle(t); });
        // Only direct radio children count, so the i in "<name>.Items<i>.Caption" follows their
        // order among the group's children. Without a design class, a group counts as a radio
        // group only when marked with kvRadioGroup.
        QList<QRadioButton*> radios = g->findChildren<QRadioButton*>(QString(), Qt::FindDirectChildrenOnly);
        bool radioGroup = cls == "TRadioGroup" || cls == "TTeRadioGroup" || (cls.empty() && !radios.isEmpty() &&
                                                                             g->property("kvRadioGroup").toBool());
        if (radioGroup)
            Items(name, int(radios.size()), ".Caption", [&](int i) { return radios[i]->text(); },
                  [&](int i, const QString& t) { radios[i]->setText(t); });
        return;
    }
    if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
        Font(w);
        // Tab captions are keyed by each page's object name, not by the tab widget's, and unnamed
        // pages keep their text.
        for (int i = 0; i < tabs->count(); ++i) {
            QWidget* page = tabs->widget(i);
            std::string pageName = S(page->objectName());
            if (pageName.empty()) continue;
            Caption(pageName, ".Caption", tabs->tabText(i), [tabs, i](const QString& t) { tabs->setTabText(i, t); });
        }
        return;
    }
    if (auto* dock = qobject_cast<QDockWidget*>(w)) {
        Caption(name, ".Caption", dock->windowTitle(), [dock](const QString& t) { dock->setWindowTitle(t); });
        return;
    }
    if (auto* tree = qobject_cast<QTreeWidget*>(w)) {
        Font(w);
        // Tree views take item texts; any other tree widget is a list with column headers. Without
        // a design class, a hidden header marks a tree view.
        bool treeView = cls == "TTreeView" || cls == "TTeTreeView" || (cls.empty() && tree->isHeaderHidden());
        if (treeView) TreeItems(name, tree);
        else Columns(name, tree->model());
        // Titles in this language and the rows to come read whole, whatever width the form gave.
        if (!treeView) kv::KeepColumnsWhole(tree);
        return;
    }
    if (auto* list = qobject_cast<QListWidget*>(w)) {
        Font(w);
        // A file list box takes only the font; its entries are not looked up.
        if (cls == "TTeFileListBox") return;
        Items(name, list->count(), ".Caption", [list](int i) { return list->item(i)->text(); },
              [list](int i, const QString& t) { list->item(i)->setText(t); });
        return;
    }
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
        Font(w);
        Items(name, combo->count(), ".Caption", [combo](int i) { return combo->itemText(i); },
              [combo](int i, const QString& t) { combo->setItemText(i, t); });
        return;
    }
    if (auto* table = qobject_cast<QTableView*>(w)) {
        Font(w);
        Columns(name, table->model());
        return;
    }
    // Reached only by frames that no earlier branch took, since a QLabel is also a QFrame. Frames
    // with either panel class get a hint, and only TPanel also takes the font.
    if (auto* frame = qobject_cast<QFrame*>(w); frame && (cls == "TTePanel" || cls == "TPanel")) {
        if (cls == "TPanel") Font(w);
        Hint(name, [frame](const QString& t) { frame->setToolTip(t); });
        return;
    }
}

// Goes depth first in child order. A component that throws is skipped, but its own children are
// still visited.
void Walk(Localizer& loc, QObject* parent) {
    for (QObject* child : parent->children()) {
        if (IsOwnForm(child)) continue;
        try {
            loc.Component(child);
        } catch (...) {
            // One component that cannot take its text leaves the others localised.
        }
        Walk(loc, child);
    }
    // Actions added to a widget but owned elsewhere (menus of a toolbar) are reached through
    // their owners; actions owned by this widget are among its children already.
}

// Stand-ins for the faces the language rules name, so that they resolve on this system.
void RegisterFontSubstitutions() {
    // Runs once per process; ApplyLangFont calls it before every font change, so the substitutions
    // are in place before the first form is localised.
    static std::once_flag once;
    std::call_once(once, [] {
        QFont::insertSubstitutions(QString::fromUtf8("宋体"),
                                   {"SimSun", "Noto Sans CJK SC", "Noto Serif CJK SC", "WenQuanYi Zen Hei",
                                    "AR PL UMing CN", "DejaVu Sans"});
        QFont::insertSubstitutions("SimSun", {"Noto Sans CJK SC", "WenQuanYi Zen Hei", "AR PL UMing CN",
                                              "DejaVu Sans"});
        QFont::insertSubstitutions("PMingLiU", {"Noto Sans CJK TC", "AR PL UMing TW", "DejaVu Sans"});
        QFont::insertSubstitutions("Tahoma", {"DejaVu Sans", "Liberation Sans"});
    });
}

}  // namespace

// Each escape kind is replaced over the result of the previous one, in this order; e.g. "A$bB$nC"
// becomes "A B", CR LF, "C".
std::string ApplyLangEscapes(std::string text) {
    ReplaceAll(text, "$b", " ");
    ReplaceAll(text, "$c", "=");
    ReplaceAll(text, "$n", "\r\n");
    ReplaceAll(text, "$$", "$");
    ReplaceAll(text, "$t", "\t");
    return text;
}

// The default passes through the escapes too.
std::string ReadLangString(const kv::IniFile& ini, const std::string& section, const std::string& key,
                           const std::string& defaultValue) {
    return ApplyLangEscapes(ini.ReadString(section, key, defaultValue));
}

// E.g. program name "app" with language code "cn" looks for "app.lcn" in the program folder.
std::string LangFileName() {
    // Found without regard to case, like every file beside the program.
    return kv::FindFileNoCase(GAppPath.get(), GAppExeName + ".l" + GLangCode);
}

std::string GetResString(const std::string& key) {
    std::string text;
    AppendResString(text, key);
    return text;
}

// Works in three phases. First, under the lock, a cached non-empty text answers at once. Otherwise
// the file name is noted and the lock released while the file is read, so a slow read does not
// block other lookups. Finally, under the lock again, the result is cached only if that file is
// still current. Returns whether any text was appended; an empty key appends nothing.
bool AppendResString(std::string& out, std::string_view key) {
    if (key.empty()) return false;
    std::string file;
    {
        std::lock_guard<std::mutex> lock(LangTextLock());
        const std::string& current = CurrentLangFile();
        auto it = LangCache().find(key);
        if (it != LangCache().end() && !it->second.empty()) {
            out += it->second;
            return true;
        }
        file = current;
    }
    std::string text;
    {
        kv::IniFile ini(file);
        text = ReadLangString(ini, "StrRes", std::string(key), "");
    }
    {
        // Texts of another language file (the language was set during the read) are not kept.
        std::lock_guard<std::mutex> lock(LangTextLock());
        if (CurrentLangFile() == file) {
            auto it = LangCache().find(key);
            if (text.empty()) {
                if (it != LangCache().end()) LangCache().erase(it);  // a missing text is read again next time
            } else if (it != LangCache().end()) {
                it->second = text;
            } else {
                // New entries are stored lower-cased; because the hash and comparison fold case, a
                // later lookup in any case finds them.
                LangCache().emplace(kv::LowerCase(std::string(key)), text);
            }
        }
    }
    out += text;
    return !text.empty();
}

// Both texts come from the StrRes section; the box is placed over the active window, which may be
// none.
int LangMessageBox(const std::string& textKey, const std::string& captionKey, unsigned flags) {
    return kv::Desktop().MessageBox(GetResString(textKey), GetResString(captionKey), flags,
                                    QApplication::activeWindow());
}

// For cn, b5 and jp, 8-point text grows to 9; every other code shrinks 9-point text to 8, and
// other sizes stay. jp takes Tahoma, the same face as the codes outside that group.
void ApplyLangFont(const std::string& langCode, QFont& font) {
    RegisterFontSubstitutions();
    int size = font.pointSize();
    if (langCode == "cn" || langCode == "b5" || langCode == "jp") {
        font.setFamily(langCode == "cn" ? QString::fromUtf8("宋体") : langCode == "b5" ? "PMingLiU" : "Tahoma");
        if (size == 8) font.setPointSize(9);
    } else {
        font.setFamily("Tahoma");
        if (size == 9) font.setPointSize(8);
    }
}

// Reopens the language file only when its name differs from the one held, so successive forms
// reuse one parsed file. The form's own title and font are set before its children are walked. An
// exception ends the rest of this form without a report; one from a single component has already
// been absorbed in Walk.
void LocalizeForm(QWidget* form, const std::string& sectionName) {
    if (!form) return;
    std::lock_guard<std::recursive_mutex> lock(FormTextLock());
    auto& file = FormTextFile();
    const std::string path = LangFileName();
    if (!file || file->FileName() != path) file = std::make_unique<kv::IniFile>(path);

    Localizer loc{*file, "Form_" + (sectionName.empty() ? S(form->objectName()) : sectionName), GLangCode.get()};
    try {
        if (loc.Has("Caption")) form->setWindowTitle(WidgetText(loc.Read("Caption")));
        else loc.NoteMissing("Caption", form->windowTitle());
        QFont f = form->font();
        ApplyLangFont(loc.lang, f);
        form->setFont(f);
        Walk(loc, form);
    } catch (...) {
    }
}

// Reads the six texts outside g_miscLock and swaps them in whole, so SkinCaptionTexts never sees a
// partly filled list. An absent text becomes an empty entry, which keeps the positions fixed.
void LoadSkinCaptionTexts() {
    std::vector<std::string> texts;
    for (const char* key : {"IDS_SKsMaximize", "IDS_SKsMinimize", "IDS_SKsClose", "IDS_SKsRollup", "IDS_SKsRestore",
                            "IDS_SKsMinToTray"})
        texts.push_back(GetResString(key));
    std::lock_guard<std::mutex> lock(g_miscLock);
    g_skinCaptions = std::move(texts);
}

std::vector<std::string> SkinCaptionTexts() {
    std::lock_guard<std::mutex> lock(g_miscLock);
    return g_skinCaptions;
}

// At most one translator is installed: the previous one is removed and deleted first, so "en" or
// an empty code returns Qt to its untranslated texts. The program's codes map to locales as cn to
// zh_CN, b5 to zh_TW and jp to ja; other codes are used as given. A translation that fails to load
// leaves none installed.
void ApplyQtTranslations(const std::string& langCode) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    static QTranslator* installed = nullptr;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    const std::string code = kv::LowerCase(langCode);
    if (code.empty() || code == "en") return;
    const QString locale = code == "cn"   ? QStringLiteral("zh_CN")
                           : code == "b5" ? QStringLiteral("zh_TW")
                           : code == "jp" ? QStringLiteral("ja")
                                          : QString::fromStdString(code);
    auto* translator = new QTranslator(app);
    if (!translator->load(QStringLiteral("qtbase_") + locale, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
}

// Drops the open form file, the cached texts and the found file name, so the next lookup of either
// kind starts from the file system.
void FreeLangCache() {
    {
        std::lock_guard<std::recursive_mutex> lock(FormTextLock());
        FormTextFile().reset();
    }
    std::lock_guard<std::mutex> lock(LangTextLock());
    LangCache().clear();
    CachedFile() = LangFileFound();
}

namespace kv {

void MarkAsForm(QWidget* widget) {
    if (widget) widget->setProperty("kvForm", true);
}

void SetDesignClass(QObject* object, const char* className) {
    if (object) object->setProperty("vclClass", QString::fromLatin1(className));
}

// The TTeSpeedButton class makes Component treat it as a plain button that takes both caption and
// hint.
QToolButton* MakeSpeedButton(QWidget* parent, const char* name, const char* text) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(text);
    SetDesignClass(b, "TTeSpeedButton");
    return b;
}

// The caller chooses the OK button's name, while Cancel is always btnCancel, so every form reads
// its Cancel text from "btnCancel.Caption".
void AddOkCancel(QWidget* parent, QBoxLayout* row, QPushButton*& ok, QPushButton*& cancel, const char* okName,
                 bool autoDefault) {
    ok = new QPushButton("OK", parent);
    ok->setObjectName(okName);
    cancel = new QPushButton("Cancel", parent);
    cancel->setObjectName("btnCancel");
    for (QPushButton* b : {ok, cancel}) {
        if (!autoDefault) b->setAutoDefault(false);
        row->addWidget(b);
    }
}

// A stretch before the buttons pushes them to the right; the caller takes the returned layout into
// its own.
QBoxLayout* OkCancelRow(QWidget* parent, QPushButton*& ok, QPushButton*& cancel, const char* okName, bool autoDefault) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    AddOkCancel(parent, row, ok, cancel, okName, autoDefault);
    return row;
}

QToolButton* AddToolButton(QWidget* parent, QLayout* lay, const char* name, const char* text) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(text);
    lay->addWidget(b);
    return b;
}

QLabel* MakeNamedLabel(QWidget* parent, const char* name, const char* text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    return l;
}

// Differs from MakeNamedLabel only by the TLabel class, which keeps Component from treating the
// label as an image even if it later shows a pixmap.
QLabel* MakeDesignLabel(QWidget* parent, const char* name, const char* text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    SetDesignClass(l, "TLabel");
    return l;
}

std::vector<std::string> LocalizeMissingKeys() {
    std::lock_guard<std::mutex> lock(g_miscLock);
    return g_missingKeys;
}

void ClearLocalizeMissingKeys() {
    std::lock_guard<std::mutex> lock(g_miscLock);
    g_missingKeys.clear();
}

namespace {

// Pads with blanks up to width, on the right when left is set. A width of zero or less, or text
// that is already as wide, leaves it unchanged; text is never cut.
std::string Pad(std::string s, int width, bool left) {
    if (width > 0 && int(s.size()) < width) {
        std::string fill(width - s.size(), ' ');
        s = left ? s + fill : fill + s;
    }
    return s;
}

// Inserts a comma every three digits from the right of the integer part and keeps the sign and
// fraction; e.g. "-1234567.50" gives "-1,234,567.50".
std::string WithThousands(const std::string& fixed) {
    size_t dot = fixed.find('.');
    std::string intPart = fixed.substr(0, dot);
    std::string rest = dot == std::string::npos ? "" : fixed.substr(dot);
    bool negative = !intPart.empty() && intPart[0] == '-';
    if (negative) intPart.erase(0, 1);
    std::string out;
    for (size_t i = 0; i < intPart.size(); ++i) {
        if (i > 0 && (intPart.size() - i) % 3 == 0) out += ',';
        out += intPart[i];
    }
    return (negative ? "-" : "") + out + rest;
}

// One directive with its argument; false when the argument does not fit.
bool FormatOne(char type, const FmtArg& fmtArg, int prec, std::string& out) {
    const auto& arg = fmtArg.value;
    char buf[512];
    const bool isInt = std::holds_alternative<int64_t>(arg);
    const bool isDouble = std::holds_alternative<double>(arg);
    switch (type) {
    case 's':
        if (isInt) out = std::to_string(std::get<int64_t>(arg));
        else if (isDouble) {
            std::snprintf(buf, sizeof buf, "%.15g", std::get<double>(arg));
            out = buf;
        } else out = std::get<std::string>(arg);
        // For s, a precision cuts the text to at most that many bytes.
        if (prec >= 0 && int(out.size()) > prec) out.resize(prec);
        return true;
    case 'd':
    case 'u': {
        if (!isInt) return false;
        int64_t v = std::get<int64_t>(arg);
        // u prints only the low 32 bits as unsigned, so -1 gives 4294967295.
        if (type == 'u') std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(static_cast<uint32_t>(v)));
        else std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
        out = buf;
        // A precision pads the digits with zeros after any sign, e.g. %.4d of -7 gives "-0007";
        // precisions of 64 and above are ignored.
        if (prec > 0 && prec < 64) {
            bool neg = !out.empty() && out[0] == '-';
            std::string digits = neg ? out.substr(1) : out;
            if (int(digits.size()) < prec) digits = std::string(prec - digits.size(), '0') + digits;
            out = (neg ? "-" : "") + digits;
        }
        return true;
    }
    case 'x':
        if (!isInt) return false;
        // Upper-case hex of the full 64-bit pattern, so -1 prints sixteen F digits.
        std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(std::get<int64_t>(arg)));
        out = buf;
        if (prec > 0 && prec < 64 && int(out.size()) < prec) out = std::string(prec - out.size(), '0') + out;
        return true;
    case 'p':
        if (!isInt) return false;
        std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(std::get<int64_t>(arg)));
        out = buf;
        return true;
    case 'f':
    case 'g':
    case 'e':
    case 'n':
    case 'm': {
        if (!isInt && !isDouble) return false;
        double v = isInt ? double(std::get<int64_t>(arg)) : std::get<double>(arg);
        if (!std::isfinite(v)) return false;
        // The default precision is 15 for g and e and 2 for f, n and m, capped at 30. For e the
        // precision counts all significant digits, so one is taken off for the digits after the
        // point; %.3e of 1234.5 gives mantissa 1.23. Infinite and NaN values are rejected, which
        // leaves the directive as written.
        int p = prec < 0 ? (type == 'g' ? 15 : type == 'e' ? 15 : 2) : std::min(prec, 30);
        if (type == 'e') std::snprintf(buf, sizeof buf, "%.*E", p > 0 ? p - 1 : 0, v);
        else if (type == 'g') std::snprintf(buf, sizeof buf, "%.*g", p, v);
        else std::snprintf(buf, sizeof buf, "%.*f", p, v);
        out = buf;
        if (type == 'n' || type == 'm') out = WithThousands(out);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

// Copies the text and expands each directive; the type letter is matched without regard to case.
// Without an index, a directive takes the argument after the one last used, so an index also moves
// the sequence: in "%1:s %s" the second directive takes argument 2. A directive whose argument is
// missing or of the wrong kind is copied as written and does not advance the sequence, and one cut
// off by the end of the format is copied as it stands.
std::string FormatText(const std::string& format, const std::vector<FmtArg>& args) {
    std::string out;
    size_t next = 0;
    size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // %[index:][-][width][.prec]type
        size_t j = i + 1;
        // Reads at most six digits and leaves j after them; returns whether any digit was read.
        auto number = [&](int& v) {
            size_t start = j;
            long long n = 0;
            while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])) && j - start < 6)
                n = n * 10 + (format[j++] - '0');
            v = static_cast<int>(n);
            return j > start;
        };
        int index = -1, width = 0, prec = -1, n = 0;
        bool left = false;
        size_t save = j;
        // Digits followed by ':' form an index; otherwise j goes back and the same digits are read
        // again as the width.
        if (number(n) && j < format.size() && format[j] == ':') {
            index = n;
            ++j;
        } else {
            j = save;
        }
        if (j < format.size() && format[j] == '-') {
            left = true;
            ++j;
        }
        number(width);
        if (j < format.size() && format[j] == '.') {
            ++j;
            // A '.' with no digits after it means precision 0.
            if (!number(prec)) prec = 0;
        }
        if (j >= format.size()) {
            out += format.substr(i);
            break;
        }
        char type = static_cast<char>(std::tolower(static_cast<unsigned char>(format[j])));
        size_t argIndex = index >= 0 ? size_t(index) : next;
        std::string piece;
        if (argIndex < args.size() && FormatOne(type, args[argIndex], prec, piece)) {
            out += Pad(piece, width, left);
            next = argIndex + 1;
        } else {
            out += format.substr(i, j + 1 - i);  // left as written
        }
        i = j + 1;
    }
    return out;
}

// The text comes from the StrRes section; an absent key gives an empty result.
std::string FormatResString(const std::string& key, const std::vector<FmtArg>& args) {
    return FormatText(GetResString(key), args);
}

}  // namespace kv
