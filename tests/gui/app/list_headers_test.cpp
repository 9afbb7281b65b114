// Every list the program's forms show under column titles, built as its form builds it, in English
// and in Chinese: each title comes from the form's section of the language file, and in Chinese
// reads in Chinese. The forms come from a table checked against a scan of the sources, so a list a
// form gains is in the table or the test names it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QHeaderView>
#include <QTest>
#include <QTableView>
#include <QTreeView>

#include "app/frm_log_mgr.h"
#include "app/frm_user_mgr_auth_set.h"
#include "app_fixture.h"
#include "core/lang.h"
#include "device_dialogs/cruise_set.h"
#include "device_dialogs/dev_list_info.h"
#include "device_dialogs/find_p2p.h"
#include "device_dialogs/param_set_925.h"
#include "device_dialogs/remote_dev_set_ipx.h"
#include "device_dialogs/remote_dev_set_p2p.h"
#include "devices/forms/frm_dev_multi_add.h"
#include "devices/forms/frm_finder_638.h"
#include "media/frm_cam_tools_img2.h"
#include "media/frm_mgr_alarm.h"
#include "media/frm_mgr_item.h"
#include "media/frm_mgr_rec.h"
#include "media/frm_sd_925.h"
#include "media/frm_video_view.h"
#include "support/shown_whole.h"

namespace fs = std::filesystem;
using namespace apptest;

namespace {

const std::string kSource = KV_SOURCE_DIR;

std::string ReadText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The program's sources by their path from the source folder (tests, the simulators and the
// benchmarks show no form of the program).
std::map<std::string, std::string> ProgramSources() {
    std::map<std::string, std::string> out;
    for (const auto& top : fs::directory_iterator(kSource)) {
        const std::string name = top.path().filename().string();
        static const std::set<std::string> skip = {"build", "tests", "tools", "bench", "resources", "cmake", "scripts"};
        if (!top.is_directory() || name.empty() || name[0] == '.' || skip.count(name)) continue;
        for (const auto& e : fs::recursive_directory_iterator(top.path())) {
            const std::string ext = e.path().extension().string();
            if (e.is_regular_file() && (ext == ".cpp" || ext == ".h"))
                out[fs::relative(e.path(), kSource).string()] = ReadText(e.path());
        }
    }
    return out;
}

// The lists with column titles that each source file makes, by their names: a view made with new
// and named with a literal, or made by a helper that returns a view and takes the name after the
// parent. A view whose title row is hidden is a tree without titles; a view that gets no name is
// reported as "?", since no language key can reach it.
std::map<std::string, std::set<std::string>> ListsInSources() {
    const std::vector<std::string> views = {"QTreeWidget", "QTableWidget", "QTreeView", "QTableView"};
    auto mentionsView = [&](const std::string& text) {
        for (const std::string& v : views)
            if (text.find(v) != std::string::npos) return true;
        return false;
    };
    const std::map<std::string, std::string> all = ProgramSources();
    std::map<std::string, std::string> sources;
    for (const auto& [file, text] : all)
        if (mentionsView(text)) sources[file] = text;
    const std::string anyView = "(?:QTreeWidget|QTableWidget|QTreeView|QTableView)";
    std::set<std::string> helpers;
    const std::regex helperDef("\\b" + anyView + "\\s*\\*\\s*(?:\\w+::)?(\\w+)\\s*\\(");
    for (const auto& [file, text] : sources)
        for (std::sregex_iterator it(text.begin(), text.end(), helperDef), end; it != end; ++it) helpers.insert((*it)[1]);
    std::map<std::string, std::set<std::string>> out;
    const std::regex made("\\b([\\w.>-]+)\\s*=\\s*new\\s+" + anyView + "\\s*\\(");
    const std::regex named("\\s*->\\s*setObjectName\\s*\\(\\s*(\"(\\w+)\")?");
    const std::regex hidden("\\s*->\\s*setHeaderHidden\\s*\\(\\s*true");
    for (const auto& [file, text] : sources) {
        for (std::sregex_iterator it(text.begin(), text.end(), made), end; it != end; ++it) {
            const std::string var = (*it)[1];
            // What the lines after the view's making do to it (its name, its title row).
            const std::string after = text.substr(it->position() + it->length(), 2000);
            std::string name = "?";
            bool helperBody = false, noTitles = false;
            for (size_t at = after.find(var); at != std::string::npos; at = after.find(var, at + 1)) {
                if (at > 0 && (std::isalnum(static_cast<unsigned char>(after[at - 1])) || after[at - 1] == '_')) continue;
                const std::string use = after.substr(at + var.size(), 200);
                std::smatch m;
                if (name == "?" && !helperBody && std::regex_search(use, m, named, std::regex_constants::match_continuous)) {
                    if (m[1].matched) name = m[2];
                    else helperBody = true;   // a helper's own body: its callers name the lists
                }
                noTitles |= std::regex_search(use, hidden, std::regex_constants::match_continuous);
            }
            if (!helperBody && !noTitles) out[file].insert(name);
        }
    }
    // The lists the helpers make, named by their callers after the parent.
    for (const auto& [file, text] : all)
        for (const std::string& h : helpers) {
            if (text.find(h + "(") == std::string::npos) continue;
            const std::regex call("\\b" + h + "\\s*\\(\\s*[^,;()]+,\\s*\"(\\w+)\"");
            for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) out[file].insert((*it)[1]);
        }
    return out;
}

// The forms that hold the lists of each source file, built as the program builds them.
using Maker = std::function<QWidget*()>;
template <class F>
Maker Make() {
    return [] { return static_cast<QWidget*>(new F(nullptr)); };
}
struct ListSource {
    const char* file;
    std::vector<Maker> forms;
};
std::vector<ListSource> Table() {
    return {
        {"app/frm_log_mgr.cpp", {Make<TfrmLogMgr>()}},
        {"app/frm_user_mgr_auth_set.cpp", {Make<TfrmUserMgr_AuthSet>()}},
        {"devices/forms/frm_finder_638.cpp", {Make<TfrmFinder_638>()}},
        {"devices/forms/frm_dev_multi_add.cpp", {Make<TfrmDev_MultiAdd>()}},
        {"device_dialogs/find_p2p.cpp", {Make<TfrmFind_P2P>()}},
        {"device_dialogs/remote_dev_set_base.cpp",
         {Make<TfrmRemote_DevSet_P2P>(), Make<TfrmRemote_DevSet_IPx>(), Make<TfrmRemote_DevSet_Q>(),
          Make<TfrmRemote_DevSet_638>()}},
        {"device_dialogs/remote_dev_set_ipx.cpp", {Make<TfrmRemote_DevSet_IPx>(), Make<TfrmRemote_DevSet_Q>()}},
        {"device_dialogs/dev_list_info.cpp", {Make<TFrmDevListInfo>()}},
        {"device_dialogs/cruise_set.cpp", {Make<TfrmCruiseAdd>(), Make<TfrmCruiseSet>()}},
        {"device_dialogs/param_set_925.cpp", {Make<TfrmParamSet_925>()}},
        {"media/frm_video_view.cpp", {Make<TfrmVideoView>()}},
        {"media/frm_mgr_base.cpp", {Make<TfrmMgr_Rec>(), Make<TfrmMgr_Alarm>()}},
        {"media/frm_sd_925.cpp", {Make<TfrmSD_925>()}},
        {"media/frm_mgr_item.cpp", {Make<TfrmMgr_Item>()}},
        {"media/frm_cam_tools_img2.cpp", {Make<TfrmCamTools_Img2>()}},
    };
}

// The column titles a form shows, by "form/list/column".
struct Titles {
    std::map<std::string, std::string> text;
    std::set<std::string> lists;   // the names of the lists with titles
};

Titles TitlesOf(QWidget* form) {
    Titles t;
    for (QAbstractItemView* v : form->findChildren<QAbstractItemView*>()) {
        QHeaderView* header = nullptr;
        if (auto* tree = qobject_cast<QTreeView*>(v)) header = tree->isHeaderHidden() ? nullptr : tree->header();
        else if (auto* table = qobject_cast<QTableView*>(v)) header = table->horizontalHeader()->isHidden() ? nullptr : table->horizontalHeader();
        if (!header || !v->model()) continue;
        t.lists.insert(v->objectName().toStdString());
        for (int c = 0; c < v->model()->columnCount(); ++c)
            t.text[form->objectName().toStdString() + "/" + v->objectName().toStdString() + "/" + std::to_string(c)] =
                v->model()->headerData(c, Qt::Horizontal).toString().toStdString();
    }
    return t;
}

// A title the Chinese file gives: Chinese, or an abbreviation or sign that reads the same in both
// ("DDNS", "ID", "#"), never an English word.
bool ReadsInChinese(const std::string& text) {
    bool han = false, lower = false;
    for (const QChar c : QString::fromStdString(text)) {
        han |= c.script() == QChar::Script_Han;
        lower |= c >= 'a' && c <= 'z';
    }
    return han || !lower;
}

bool IsRawKey(const std::string& text) {
    return text.rfind("IDS_", 0) == 0 || text.find(".Caption") != std::string::npos ||
           text.find(".Columns") != std::string::npos;
}

}  // namespace

TEST(ListHeaders, TheTableHoldsEveryListOfTheSources) {
    const auto found = ListsInSources();
    ASSERT_FALSE(found.empty()) << "no list found in " << kSource;
    std::set<std::string> inTable;
    for (const ListSource& s : Table()) inTable.insert(s.file);
    for (const auto& [file, lists] : found) {
        EXPECT_EQ(lists.count("?"), 0u) << file << " makes a list without a name";
        EXPECT_EQ(inTable.count(file), 1u) << file << " makes lists with titles (" << *lists.begin()
                                           << "...) whose forms the table does not build";
    }
    for (const std::string& file : inTable) EXPECT_EQ(found.count(file), 1u) << file << " makes no list with titles now";
}

TEST(ListHeaders, EveryColumnTitleOfEveryFormComesFromTheLanguageFileAndReadsInChinese) {
    const auto found = ListsInSources();
    std::map<std::string, std::string> english;   // "form/list/column" -> its English title
    std::vector<std::string> wrong;
    for (const char* lang : {"en", "cn"}) {
        const bool chinese = std::string(lang) == "cn";
        AppFolder folder(lang);
        ASSERT_EQ(GLangCode.get(), lang);
        for (const ListSource& s : Table()) {
            std::set<std::string> shown;
            for (const Maker& make : s.forms) {
                kv::ClearLocalizeMissingKeys();
                std::unique_ptr<QWidget> form(make());
                const Titles t = TitlesOf(form.get());
                if (t.lists.empty()) wrong.push_back(form->objectName().toStdString() + " shows no list with titles");
                shown.insert(t.lists.begin(), t.lists.end());
                for (const std::string& missing : kv::LocalizeMissingKeys())
                    if (missing.find(".Columns") != std::string::npos) wrong.push_back(std::string(lang) + " has no " + missing);
                for (const auto& [where, text] : t.text) {
                    const std::string shows = std::string(lang) + " " + where + " shows \"" + text + "\"";
                    if (text.empty() || IsRawKey(text)) wrong.push_back(shows + ", no title");
                    if (!chinese) {
                        english[where] = text;
                        continue;
                    }
                    const auto en = english.find(where);
                    if (en == english.end()) wrong.push_back(shows + ", a column English has not");
                    else if (text == en->second && !ReadsInChinese(text)) wrong.push_back(shows + ", the English title");
                    else if (!ReadsInChinese(text)) wrong.push_back(shows + ", not Chinese");
                }
            }
            // Every list the source file makes is among the lists its forms show.
            const auto lists = found.find(s.file);
            if (lists == found.end()) continue;
            for (const std::string& name : lists->second)
                if (!shown.count(name)) wrong.push_back(std::string(s.file) + " makes " + name + ", which none of its forms shows");
        }
    }
    std::string lines;
    for (const std::string& w : wrong) lines += "\n  " + w;
    EXPECT_TRUE(wrong.empty()) << lines;
    EXPECT_GE(english.size(), 60u) << "titles checked";
}

// Every form of the table as it first shows, in English and in Chinese: each of its labels,
// buttons, titles and column titles reads whole (the forms the main window opens are checked with
// their lists filled where the user opens them).
TEST(ListHeaders, EveryFormShowsItsTextsWholeInBothLanguages) {
    std::vector<std::string> cut;
    int forms = 0;
    for (const char* lang : {"en", "cn"}) {
        AppFolder folder(lang);
        ASSERT_EQ(GLangCode.get(), lang);
        for (const ListSource& s : Table())
            for (const Maker& make : s.forms) {
                std::unique_ptr<QWidget> form(make());
                form->show();
                QTest::qWait(20);   // what fits itself once shown
                ++forms;
                for (const std::string& c : kvtest::CutTexts(form.get())) cut.push_back(std::string(lang) + " " + c);
            }
    }
    std::string lines;
    for (const std::string& c : cut) lines += "\n  " + c;
    EXPECT_TRUE(cut.empty()) << lines;
    EXPECT_GT(forms, 0);
}
