// Every form the main window opens, opened as the user opens it, in English and in Chinese, on a
// 1280x800 and on a 1600x1000 screen: each text it shows comes from the language file (what its
// lists hold and what fills its texts in too), a command has one name in all its menus, and it
// opens inside the screen's work area at a size that shows the caption the window manager shows,
// its controls, and its lists' columns, each under a title of its own. Every text it shows reads
// whole at that size: labels, buttons, titles, column titles and the cells of lists filled with
// what a user's lists hold (a deleted camera's alarm and recording, a whole-day alarm schedule,
// the day's log).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QTreeWidget>

#include "alarms/alarm_mgr.h"
#include "core/alarm_dm.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "media/frm_cam_tools_img2.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "platform/desktop/window_placement.h"
#include "platform/ini_file.h"
#include "platform/serial_port.h"
#include "signed_in.h"
#include "support/shown_whole.h"
#include "support/user_actions.h"

using namespace apptest;
using namespace kvtest;

namespace {

std::string Normal(QString t) {
    t.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    t.remove('&');
    t.replace(QChar(1), '&');
    return t.simplified().toStdString();
}

bool HasLetter(const std::string& t) {
    for (const QChar c : QString::fromStdString(t))
        if (c.isLetter()) return true;
    return false;
}

// Every text of the shown language file, as a form would show it, and its texts with directives
// as patterns.
class LanguageTexts {
public:
    explicit LanguageTexts(const std::string& file) {
        std::string data;
        kv::ReadFileBytes(file, data);
        const QStringList lines = QString::fromStdString(data).split('\n');
        for (QString line : lines) {
            line = line.trimmed();
            if (line.isEmpty() || line.startsWith('[') || line.startsWith(';')) continue;
            const int eq = line.indexOf('=');
            if (eq <= 0) continue;
            const std::string value = Normal(QString::fromStdString(ApplyLangEscapes(line.mid(eq + 1).toStdString())));
            if (value.empty()) continue;
            values_.insert(value);
            static const std::regex directive(R"(%(\d+:)?-?\d*(\.\d+)?[sdufgxemnp])");
            // A text made only of directives ("%s") would cover anything: it is no pattern.
            if (value.find('%') != std::string::npos && HasLetter(std::regex_replace(value, directive, ""))) {
                std::string escaped;
                for (char c : value) {
                    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
                    escaped += c;
                }
                // The directive's letters were not escaped: replace them by what fills them in.
                patterns_.emplace_back(std::regex_replace(escaped, directive, "(.*)"));
            }
        }
    }

    // True when `text` is a text of the file, a text of the file formatted with data or with
    // texts of the file, or data around a text of the file (numbers, the names the test made).
    // What a text's directive is filled with counts too: a caption read from a data file is no
    // language text ("Add %s" filled with an English type name in a Chinese window).
    bool Covers(const std::string& text, const std::vector<std::string>& data, int depth = 0) const {
        if (values_.count(text)) return true;
        if (QString::fromStdString(text).size() == 1) return true;   // a key's letter, a sign
        auto withoutData = [&](std::string t) {
            for (const std::string& d : data)
                for (size_t at = t.find(d); !d.empty() && at != std::string::npos; at = t.find(d)) t.erase(at, d.size());
            return t;
        };
        auto filled = [&](const std::string& part) {
            return part.empty() || !HasLetter(withoutData(part)) || (depth < 2 && Covers(Normal(QString::fromStdString(part)), data, depth + 1));
        };
        for (const std::regex& p : patterns_) {
            std::smatch m;
            if (!std::regex_match(text, m, p)) continue;
            bool all = true;
            for (size_t i = 1; i < m.size() && all; ++i) all = filled(m[i].str());
            if (all) return true;
        }
        if (!HasLetter(withoutData(text))) return true;
        for (const std::string& v : values_)
            if (v.size() >= 2 && text.compare(0, v.size(), v) == 0 && !HasLetter(withoutData(text.substr(v.size()))))
                return true;
        return false;
    }

private:
    std::set<std::string> values_;
    std::vector<std::regex> patterns_;
};

// A widget the user sees when its window shows: it and every parent up to the window are shown,
// where the pages of a page control count as shown (the user turns to them).
bool SeenInWindow(QWidget* w, QWidget* window) {
    for (QWidget* x = w; x && x != window; x = x->parentWidget()) {
        QWidget* parent = x->parentWidget();
        const bool page = parent && (qobject_cast<QStackedWidget*>(parent) || qobject_cast<QTabWidget*>(parent));
        if (x->isHidden() && !page) return false;
    }
    return true;
}

// The texts a window shows, each with where it stands.
std::vector<std::pair<std::string, std::string>> ShownTexts(QWidget* window) {
    std::vector<std::pair<std::string, std::string>> out;
    auto add = [&](QObject* where, const QString& text) {
        const std::string t = Normal(Qt::mightBeRichText(text) ? [&] {
            QTextDocument doc;
            doc.setHtml(text);
            return doc.toPlainText();
        }() : text);
        if (!t.empty()) out.emplace_back(where->objectName().toStdString() + "(" + where->metaObject()->className() + ")", t);
    };
    add(window, window->windowTitle());
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (w->window() != window || !SeenInWindow(w, window)) continue;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            if (label->pixmap().isNull()) add(w, label->text());
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            auto* box = qobject_cast<QDialogButtonBox*>(w->parentWidget());
            if (box && box->standardButton(b) != QDialogButtonBox::NoButton) continue;   // Qt's own translation
            auto* tb = qobject_cast<QToolButton*>(w);
            if (tb && tb->toolButtonStyle() == Qt::ToolButtonIconOnly && !tb->icon().isNull()) continue;
            add(w, b->text());
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            add(w, g->title());
        } else if (auto* tabs = qobject_cast<QTabBar*>(w)) {
            for (int i = 0; i < tabs->count(); ++i) add(w, tabs->tabText(i));
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            for (int i = 0; i < combo->count(); ++i) add(w, combo->itemText(i));
        } else if (auto* tree = qobject_cast<QTreeWidget*>(w)) {
            // Column titles, and what the rows show in every column the user sees.
            const int columns = tree->isHeaderHidden() ? 1 : tree->columnCount();
            for (int c = 0; c < columns; ++c) {
                if (tree->isColumnHidden(c)) continue;
                if (!tree->isHeaderHidden()) add(w, tree->headerItem()->text(c));
                for (QTreeWidgetItemIterator it(tree); *it; ++it) add(w, (*it)->text(c));
            }
        } else if (auto* list = qobject_cast<QListWidget*>(w)) {
            for (int i = 0; i < list->count(); ++i)
                if (!list->item(i)->isHidden()) add(w, list->item(i)->text());
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            add(w, edit->placeholderText());
        } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(w)) {
            if (auto* s = qobject_cast<QSpinBox*>(spin)) {
                add(w, s->prefix());
                add(w, s->suffix());
            }
        }
    }
    for (QMenu* menu : window->findChildren<QMenu*>())
        for (QAction* a : menu->actions())
            if (ItemShown(a)) add(a, a->text());
    return out;
}

struct Screen {
    const char* name;
    QRect geometry;
};

// What one run found wrong: texts without a language key, windows off the screen or too small.
class FormChecker {
public:
    FormChecker(const LanguageTexts& lang, const QRect& area, std::vector<std::string> data)
        : lang_(lang), area_(area), data_(std::move(data)) {}

    void Check(QWidget* w) {
        QTest::qWait(30);   // a form placed once its own show handler ran
        const std::string name = w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName().toStdString();
        seen.push_back(name);
        for (const auto& [where, text] : ShownTexts(w)) {
            ++texts;
            if (!lang_.Covers(text, data_)) untranslated.push_back(name + "/" + where + ": \"" + text + "\"");
        }
        for (const std::string& c : CutTexts(w)) cut.insert(c);
        // One command reads the same in every menu of the window that offers it.
        std::map<std::string, std::string> commands;   // a command's name -> the text it showed
        for (QMenu* menu : w->findChildren<QMenu*>())
            for (QAction* a : menu->actions()) {
                if (a->objectName().isEmpty() || a->isSeparator() || !ItemShown(a)) continue;
                const std::string text = Normal(a->text());
                const auto [it, fresh] = commands.emplace(a->objectName().toStdString(), text);
                if (!fresh && it->second != text)
                    twoNames.push_back(it->first + ": \"" + it->second + "\" and \"" + text + "\"");
            }
        // Lists: every column the user sees has a title of its own, and is as wide as its rows need.
        for (QTreeWidget* tree : w->findChildren<QTreeWidget*>()) {
            if (tree->window() != w || !SeenInWindow(tree, w) || tree->isHeaderHidden()) continue;
            std::map<std::string, int> titles;
            for (int c = 0; c < tree->columnCount(); ++c) {
                if (tree->isColumnHidden(c)) continue;
                const std::string title = Normal(tree->headerItem()->text(c));
                if (!title.empty() && titles[title]++ == 1)
                    misplaced.push_back(name + "/" + tree->objectName().toStdString() + ": two columns headed \"" + title + "\"");
                const int need = static_cast<QAbstractItemView*>(tree)->sizeHintForColumn(c);
                if (tree->topLevelItemCount() > 0 && tree->columnWidth(c) < need)
                    misplaced.push_back(name + "/" + tree->objectName().toStdString() + ": column \"" + title + "\" " +
                                        std::to_string(tree->columnWidth(c)) + " px wide, its rows need " +
                                        std::to_string(need));
            }
        }
        // The caption the window manager shows: the title, a dash and the program's name.
        const QString app = QGuiApplication::applicationDisplayName();
        const QString title = w->windowTitle();
        const QString shown = title.isEmpty() || title.endsWith(app) ? (title.isEmpty() ? app : title)
                                                                    : title + QString::fromUtf8(" \u2014 ") + app;
        if (kv::ShownTitle(w) != shown)
            misplaced.push_back(name + " measures its caption as \"" + kv::ShownTitle(w).toStdString() +
                                "\", the window manager shows \"" + shown.toStdString() + "\"");
        if (kv::PlacesItself(w)) return;
        const QRect outer = w->geometry().marginsAdded(kv::FrameMargins(w));
        if (!area_.contains(outer))
            misplaced.push_back(name + " at " + Rect(outer) + " outside the work area " + Rect(area_));
        const QSize need = w->minimumSizeHint().expandedTo(w->minimumSize());
        if (w->width() < need.width() || w->height() < need.height())
            misplaced.push_back(name + " " + Rect(w->geometry()) + " smaller than its controls need");
        if (w->width() < kv::CaptionWidth(w))
            misplaced.push_back(name + " " + std::to_string(w->width()) + " px wide, narrower than its caption \"" +
                                w->windowTitle().toStdString() + "\"");
    }
    // Checks the window, then closes it as the user would.
    std::function<void(QWidget*)> CheckAndClose() {
        return [this](QWidget* w) {
            Check(w);
            CloseAsUser(w);
        };
    }

    std::vector<std::string> seen, untranslated, misplaced, twoNames;
    std::set<std::string> cut;
    int texts = 0;

private:
    static std::string Rect(const QRect& r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
               std::to_string(r.height());
    }
    const LanguageTexts& lang_;
    QRect area_;
    std::vector<std::string> data_;
};

std::string Lines(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += "\n  " + s;
    return out;
}

}  // namespace

TEST(EveryForm, ShowsOnlyLanguageTextsAndOpensInsideTheScreen) {
    struct Case {
        const char* lang;
        Screen screen;
    } cases[] = {
        {"en", {"1280x800", QRect(0, 0, 1280, 800)}},
        {"cn", {"1600x1000", QRect(0, 0, 1600, 1000)}},
        {"en", {"1600x1000", QRect(0, 0, 1600, 1000)}},
        {"cn", {"1280x800", QRect(0, 0, 1280, 800)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " on " + c.screen.name);
        SignedInProgram p(c.lang, "ProxyIP=relay.example.com\n");
        ASSERT_TRUE(p.started) << p.cloud->Error();
        // A camera addressed by name, whose settings show the address hint.
        TDevRow hall;
        hall.ID = hall.name = "Hall";
        hall.devtype = 900;
        hall.username = "hall.example.com";
        hall.ord = 10;
        // Alarms the whole day, recording, taking pictures and mailing: its settings list the entry.
        hall.Options = "[Global]\nStream=0\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A19A31A14?60\n";
        p.localRows.push_back(hall);
        // A camera the user deleted, whose alarm and recording the histories still list.
        {
            TDevRow gone;
            gone.ID = "KVGONE0001";
            gone.name = "Cam Rec";
            gone.devtype = 900;
            gone.username = "192.0.2.19";
            gone.ord = 30;
            TAuthData auth(p.folder.Dir() + "set.db", 0);
            ASSERT_TRUE(auth.AppendDevRow(gone));
            ASSERT_TRUE(auth.DeleteDevRowKeepName(gone.ID));
            TAlarmDM dm(p.folder.Dir() + "alarm.db");
            ASSERT_TRUE(dm.AddAlarm(gone.ID, kv::Now(), 1, 0, "A19A31A14", "", "", "", 0));
            ASSERT_TRUE(dm.AddRecord(gone.ID, kv::Now(), p.folder.Dir() + "data/video/" + gone.ID + "/1.avi"));
        }
        p.folder.desktop.SetScreens({c.screen.geometry});
        // The sounds the program ships, which the alarm entry's sound action lists.
        const std::filesystem::path wave = std::filesystem::path(KV_APP_DIR) / "Wave";
        ASSERT_TRUE(std::filesystem::is_directory(wave)) << "the build ships a Wave folder";
        std::filesystem::copy(wave, p.folder.Dir() + "Wave", std::filesystem::copy_options::recursive);
        const LanguageTexts lang(p.folder.Dir() + (std::string("Korvelin2.l") + c.lang));
        // Data the forms show as they are: the test's names, the layouts' names from their file, time
        // zones, picture sizes and mail security by their standard names, the words a text of the
        // alarm actions may hold, the machine's serial ports. The device types' names are language
        // texts: the type table names them by key.
        std::vector<std::string> data = {"Front", "Back", "Old", "Cam Rec", "KVGONE0001", "carol", "Korvelin2", "KVCMDTEST00001",
                                         "KVCMDTEST00002", "192.0.2.18", p.folder.Dir(), "admin", "GMT", "HD",
                                         "relay.example.com", ".example.com", "hall.example.com", "Hall", "hall", "mycamera",
                                         p.folder.Dir() + "data/", "STARTTLS", "TLS", "$$AlarmTime$$", "$$DevName$$",
                                         "$$Trigger$$"};
        for (const std::string& port : kv::SerialPort::ListPorts()) data.push_back(port);   // the machine's own
        // The deleted camera's rows: its name with the mark, its file, its size in bytes, its
        // alarm's actions by their names.
        data.push_back("Cam Rec " + GetResString("IDS_DEVDELETED"));
        data.push_back(p.folder.Dir() + "data/video/KVGONE0001/1.avi");
        data.push_back("Byte");
        data.push_back(TAlarm_Mgr::ActionListText("A19A31A14"));
        for (const std::string& layout : kv::IniFile(p.folder.Dir() + "Layout.ini").ReadSections()) data.push_back(layout);
        std::sort(data.begin(), data.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        FormChecker check(lang, c.screen.geometry, data);
        kv::ClearLocalizeMissingKeys();
        p.Run([&](TfrmMain& f) {
            check.Check(&f);
            QTreeWidgetItem* front = NodeNamed(f, "Front");
            ASSERT_NE(front, nullptr);
            auto open = [&](const std::function<void()>& action, const std::function<void(QWidget*)>& answer = {}) {
                const std::string name = OpensWindow(action, answer ? answer : check.CheckAndClose());
                EXPECT_NE(name, "") << "no form opened";
            };
            auto click = [](QAbstractButton* b) { return [b] { QTest::mouseClick(b, Qt::LeftButton); }; };
            auto more = [&](QAction* item) { return [&f, item] { ChooseFromButtonMenu(f.spbOthers, item); }; };

            open(click(f.btnOption));
            // The histories with what their Find lists.
            auto found = [&](QWidget* w) {
                auto* find = w->findChild<QPushButton*>("btnFind");
                ASSERT_NE(find, nullptr);
                QTest::mouseClick(find, Qt::LeftButton);
                auto* rows = w->findChild<QTreeWidget*>("lvFile");
                EXPECT_TRUE(rows && rows->topLevelItemCount() > 0) << "the deleted camera's rows";
                check.Check(w);
                CloseAsUser(w);
            };
            open(click(f.btnRecordMgr), found);
            open(click(f.btnAlarmRec), found);
            open(more(f.mnuAbout));
            open(more(f.mnuLogMgr));
            open(more(f.mnuDevListInfo));
            open(more(f.mnuChangePwd));
            open(more(f.mnuChangeUser));
            open(more(f.mnuUpdateCheck));
            if (QAction* pub = f.findChild<QAction*>("mnuAVIPublisher")) open(more(pub));
            // The operator manager and the two forms it opens.
            open(more(f.mnuUserMgr), [&](QWidget* w) {
                check.Check(w);
                auto* tree = w->findChild<QTreeWidget*>("TreeView");
                if (tree && tree->topLevelItemCount() > 0) tree->setCurrentItem(tree->topLevelItem(0));
                for (const char* button : {"spbAdd", "spbModifyPwd"}) {
                    auto* b = w->findChild<QToolButton*>(button);
                    if (b && b->isEnabled()) open(click(b));
                    else ADD_FAILURE() << "frmUserMgr." << button << " cannot be clicked";
                }
                CloseAsUser(w);
            });
            // Adding and changing devices.
            f.TreeView->setCurrentItem(front);
            open(click(f.spbAddDev2));
            // The settings, and the alarm entry with the options of each of its actions.
            open(click(f.spbDevSet), [&](QWidget* w) {
                check.Check(w);
                auto* alarms = w->findChild<QCheckBox*>("chkAlarmEnable");
                ASSERT_NE(alarms, nullptr);
                if (!alarms->isChecked()) QTest::mouseClick(alarms, Qt::LeftButton, {}, QPoint(4, alarms->height() / 2));
                auto* add = w->findChild<QPushButton*>("btnAlarmAdd");
                ASSERT_TRUE(add && add->isEnabled()) << "the alarm entry cannot be added";
                open(click(add), [&](QWidget* entry) {
                    auto* actions = entry->findChild<QListWidget*>("CheckListBox1");
                    ASSERT_TRUE(actions && actions->count() > 0) << "no actions listed";
                    for (int i = 0; i < actions->count(); ++i) {
                        QTest::mouseClick(actions->viewport(), Qt::LeftButton, {}, actions->visualItemRect(actions->item(i)).center());
                        check.Check(entry);
                    }
                    CloseAsUser(entry);
                });
                CloseAsUser(w);
            });
            // The settings of a camera addressed by name: the address hint names the relay's domain.
            f.TreeView->setCurrentItem(NodeNamed(f, "Hall"));
            open(click(f.spbDevSet), [&](QWidget* w) {
                check.Check(w);
                auto* hint = w->findChild<QLabel*>("lblDnsDescrip");
                ASSERT_NE(hint, nullptr) << w->objectName().toStdString();
                EXPECT_NE(hint->text().toStdString().find(".example.com"), std::string::npos) << hint->text().toStdString();
                EXPECT_GT(hint->text().size(), 20) << "an address hint, not a bare word";
                CloseAsUser(w);
            });
            open([&] { ClickItem(RightClickTree(f.TreeView, front), f.mnuAddMultiDev2); });
            open([&] { ClickItem(RightClickTree(f.TreeView, NodeNamed(f, "Old")), f.mnuSD); });
            // The live snapshot tool, as a cell's snapshot button shows it (this table's cameras never
            // connect, and the button waits for a picture).
            open([] { TfrmCamTools_Img2::Instance(true)->show(); });
            open(click(f.spbFullScrn));
        });
        EXPECT_EQ(check.untranslated, std::vector<std::string>{}) << "texts without a language key:" << Lines(check.untranslated);
        EXPECT_EQ(check.twoNames, std::vector<std::string>{}) << "commands named two ways:" << Lines(check.twoNames);
        EXPECT_EQ(check.misplaced, std::vector<std::string>{}) << Lines(check.misplaced);
        EXPECT_EQ(check.cut, std::set<std::string>{})
            << "texts cut:" << Lines(std::vector<std::string>(check.cut.begin(), check.cut.end()));
        // The alarm entry is checked once per action it lists: forms are counted once each.
        EXPECT_GE(std::set<std::string>(check.seen.begin(), check.seen.end()).size(), 18u)
            << "forms checked:" << Lines(check.seen);
        EXPECT_GE(check.texts, 300) << "texts checked";
    }
}
