/*
 * Checks the language texts, which are read case-insensitively from the program's language file
 * (Korvelin2.len for en, Korvelin2.lcn for cn) in the program folder. That file is picked by
 * GLangCode and by the folder and name given to InitProgramPaths. Each case builds a ProgramFolder
 * and writes a language file into it. It then looks up, appends or formats texts, applies escapes
 * and fonts, or localizes a small designed form whose components are matched by name. Several
 * cases depend on the cache: a text read once stays until FreeLangCache, while a key that was
 * missing is looked up in the file again.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QWidget>

#include <thread>

#include "core/lang.h"
#include "core_fixture.h"
#include "support/alloc_probe.h"

TEST(LangText, MissingKeysAreReadAgainAndCaseIsIgnored) {
    ProgramFolder folder;
    folder.Write("Korvelin2.len", "[StrRes]\nIDS_A=first\n");
    // Before any language is set, the lookup goes to the .len file named after the program in the
    // program folder.
    EXPECT_EQ(LangFileName(), folder.Path("Korvelin2.len"));
    // An unknown key yields an empty text, not a failure.
    EXPECT_EQ(GetResString("IDS_MISSING"), "");
    // Case is ignored: ids_a finds the entry stored as IDS_A.
    EXPECT_EQ(GetResString("ids_a"), "first");
    // The file changes: a cached text stays, a missing one is found now.
    folder.Write("Korvelin2.len", "[StrRes]\nIDS_A=second\nIDS_MISSING=found\n");
    EXPECT_EQ(GetResString("IDS_A"), "first");
    EXPECT_EQ(GetResString("IDS_MISSING"), "found");
    // An empty key gives an empty text, even though the file was just read again for a missing
    // key.
    EXPECT_EQ(GetResString(""), "");
    // Freeing the cache drops "first", so the next lookup reads the rewritten file and gets
    // "second".
    FreeLangCache();
    EXPECT_EQ(GetResString("IDS_A"), "second");
    // Another language: the texts of the first file are not used.
    folder.Write("Korvelin2.lcn", "[StrRes]\nIDS_A=third\n");
    // Only the language code changes, and the cache is not freed, yet the lookup switches to
    // Korvelin2.lcn.
    GLangCode = "cn";
    EXPECT_EQ(GetResString("IDS_A"), "third");
}

// The language file is found once for a language, program folder and program name, and found
// again whenever one of them is set at run time, without the cache being freed in between.
TEST(LangText, TextsFollowTheLanguageFolderAndNameSetAtRunTime) {
    ProgramFolder folder;
    folder.Write("Korvelin2.len", "[StrRes]\nIDS_A=english\n");
    folder.Write("KORVELIN2.LCN", "[StrRes]\nIDS_A=chinese\n");   // found without regard to case
    folder.Write("other/Korvelin2.len", "[StrRes]\nIDS_A=other folder\n");
    folder.Write("Renamed.len", "[StrRes]\nIDS_A=renamed\n");
    // The steps switch back and forth so that a change of folder, program name or language is
    // noticed each time. jp has no file and gives an empty text. The last step shows that the
    // failed jp lookup left no stale file choice behind.
    struct Step { const char* dir; const char* exe; const char* lang; const char* text; } steps[] = {
        {"", "Korvelin2", "en", "english"},      {"", "Korvelin2", "cn", "chinese"},
        {"", "Korvelin2", "en", "english"},      {"", "Korvelin2", "cn", "chinese"},
        {"other/", "Korvelin2", "en", "other folder"}, {"", "Korvelin2", "en", "english"},
        {"", "Renamed", "en", "renamed"},        {"", "Korvelin2", "jp", ""},
        {"", "Korvelin2", "en", "english"},
    };
    for (const Step& s : steps) {
        // The step's dir is relative to the temporary program folder; an empty dir means the
        // folder itself.
        InitProgramPaths(folder.Path(s.dir), s.exe);
        GLangCode = s.lang;
        // The streamed folder, name and language identify the step that failed.
        EXPECT_EQ(GetResString("IDS_A"), s.text) << s.dir << s.exe << "." << s.lang;
    }
}

// Status texts and stamps are made again every few seconds from the same keys: once read, a text
// is appended from the cache without an allocation, whatever the case of the key.
TEST(LangText, AppendingAKnownTextAllocatesNothing) {
    ProgramFolder folder;
    folder.Write("Korvelin2.len", "[StrRes]\nIDS_LONG_STATUS_KEY=a text longer than a short string\nIDS_B=b\n");
    std::string out = "x:";
    // A found text is added after what the string already holds, and the call returns true.
    EXPECT_TRUE(AppendResString(out, "IDS_LONG_STATUS_KEY"));
    EXPECT_EQ(out, "x:a text longer than a short string");
    // Unknown and empty keys return false and leave the string as it was, as the next check
    // confirms.
    EXPECT_FALSE(AppendResString(out, "IDS_NONE"));
    EXPECT_FALSE(AppendResString(out, ""));
    EXPECT_EQ(out, "x:a text longer than a short string");
    // Allocations can only be counted when the build has allocation hooks; the checks above run in
    // every build.
    if (!kvtest::AllocProbe::Supported()) GTEST_SKIP() << "no allocation hooks in this build";
    // Reserving first keeps the string's own growth out of the count, and clear keeps that
    // capacity.
    out.reserve(256);
    // IDS_B gets its first, file-reading lookup here, before the probe starts counting; the long
    // key was already read above.
    EXPECT_TRUE(AppendResString(out, "IDS_B"));   // read once, as every text is
    kvtest::AllocProbe probe;
    for (int i = 0; i < 50; ++i) {
        out.clear();
        // Alternating the case of the key extends the zero-allocation check to lookups whose key
        // case differs from the file's.
        AppendResString(out, i % 2 ? "IDS_LONG_STATUS_KEY" : "ids_long_status_key");
        AppendResString(out, "IDS_B");
    }
    // 100 appends in all, and none may allocate.
    EXPECT_EQ(probe.Count(), 0);
    // Only the last round's two texts remain, because the string is cleared at the start of each
    // round.
    EXPECT_EQ(out, "a text longer than a short stringb");
}

TEST(LangText, EscapesInOrder) {
    // Escapes are replaced in a fixed order, not in one left-to-right pass. "$$n" keeps a $
    // because $n becomes CR LF before $$ becomes $, and "$$b" likewise gives "$ ". "$$t" yields
    // only a tab because $$ becomes $ first and the $t it forms is replaced afterwards. % is not
    // an escape.
    struct Case { const char* stored; const char* text; } cases[] = {
        {"A$cB$nC", "A=B\r\nC"}, {"$$n", "$\r\n"}, {"$$t", "\t"}, {"$$b", "$ "}, {"$b$b", "  "}, {"100%", "100%"},
    };
    for (auto& c : cases) EXPECT_EQ(ApplyLangEscapes(c.stored), c.text) << c.stored;
}

TEST(LangText, ManyThreadsLookUpAtOnce) {
    ProgramFolder folder;
    std::string file = "[StrRes]\n";
    for (int i = 0; i < 100; ++i) file += "IDS_K" + std::to_string(i) + "=text" + std::to_string(i) + "\n";
    folder.Write("Korvelin2.len", file);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // 16 threads each read the same 100 keys at the same time, so lookups and the filling of the
    // cache overlap. Every text that does not match its key is counted.
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                if (GetResString("IDS_K" + std::to_string(i)) != "text" + std::to_string(i)) ++wrong;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

TEST(LangText, FormatTextNeverTrustsTheFormat) {
    using kv::FmtArg;
    // A specifier without a matching argument stays as written: a missing argument, a string for
    // %d, or no arguments at all. "%1:s %0:s" picks arguments by index, giving "b a". Width, "-"
    // for left alignment and precision work as in printf: %.3d pads 7 to 007 and %.2s cuts to two
    // characters. %x prints uppercase hex, and %n prints a number with thousands separators and
    // two decimals.
    struct Case { const char* fmt; std::vector<FmtArg> args; const char* out; } cases[] = {
        {"%s and %d", {std::string("a"), int64_t(5)}, "a and 5"},
        {"%s and %d", {std::string("a")}, "a and %d"},
        {"100%", {}, "100%"},
        {"%%%s", {std::string("x")}, "%x"},
        {"%1:s %0:s", {std::string("a"), std::string("b")}, "b a"},
        {"[%5d|%-5s|%.3d]", {int64_t(42), std::string("ab"), int64_t(7)}, "[   42|ab   |007]"},
        {"%.2f %x %n", {2.5, int64_t(255), 1234567.0}, "2.50 FF 1,234,567.00"},
        {"%d", {std::string("text")}, "%d"},
        {"%s %s %s %n %p", {}, "%s %s %s %n %p"},
        {"%.2s", {std::string("abcdef")}, "ab"},
        {"%d of %u, %s", {size_t(3), 4u, "text"}, "3 of 4, text"},
    };
    for (auto& c : cases) EXPECT_EQ(kv::FormatText(c.fmt, c.args), c.out) << c.fmt;
}

TEST(LangFont, RulesPerLanguage) {
    // de shrinks 9 points to 8, and cn, b5 and jp raise 8 to 9 but keep 12. de, en and jp set
    // Tahoma, while cn and b5 set their own faces.
    struct Case { const char* code; int size; const char* face; int expected; } cases[] = {
        {"de", 9, "Tahoma", 8}, {"en", 12, "Tahoma", 12}, {"cn", 8, "\xE5\xAE\x8B\xE4\xBD\x93", 9},
        {"cn", 12, "\xE5\xAE\x8B\xE4\xBD\x93", 12}, {"b5", 8, "PMingLiU", 9}, {"jp", 8, "Tahoma", 9},
    };
    for (auto& c : cases) {
        // Starting from a face that no rule sets shows which languages replace the face.
        QFont f("Liberation Sans");
        f.setPointSize(c.size);
        ApplyLangFont(c.code, f);
        EXPECT_EQ(f.family().toStdString(), c.face) << c.code;
        EXPECT_EQ(f.pointSize(), c.expected) << c.code;
    }
}

namespace {

// A small designed form: components named as the designer named them.
struct SmallForm {
    // The form's object name selects the [Form_frmSmall] section.
    QWidget form;
    QPushButton* btnOk;
    QComboBox* cbxMode;
    QFrame* plTop;
    QLabel* lblName;
    QCheckBox* chkPlain;
    QTreeWidget* tvNodes;
    QWidget* sub;
    QPushButton* subOk;
    QObject* dlgOpen;
    QTabWidget* pcPages;
    QGroupBox* rgMode;
    QTableWidget* gridRows;

    SmallForm() {
        form.setObjectName("frmSmall");
        form.setWindowTitle("design caption");
        btnOk = new QPushButton("OK", &form);
        btnOk->setObjectName("btnOk");
        cbxMode = new QComboBox(&form);
        cbxMode->setObjectName("cbxMode");
        cbxMode->addItems({"zero", "one", "two"});
        plTop = new QFrame(&form);
        plTop->setObjectName("plTop");
        // The design class marks the frame as a panel; the checkbox and radio group below get
        // classes too, which decide how their entries apply.
        kv::SetDesignClass(plTop, "TTePanel");
        lblName = new QLabel("Name", plTop);  // nested inside a panel
        lblName->setObjectName("lblName");
        chkPlain = new QCheckBox("plain", &form);
        chkPlain->setObjectName("chkPlain");
        kv::SetDesignClass(chkPlain, "TCheckBox");
        tvNodes = new QTreeWidget(&form);
        tvNodes->setObjectName("tvNodes");
        tvNodes->setHeaderHidden(true);
        auto* root = new QTreeWidgetItem(tvNodes, QStringList{"root"});
        new QTreeWidgetItem(root, QStringList{"child"});
        new QTreeWidgetItem(tvNodes, QStringList{"second"});
        sub = new QWidget(&form);
        sub->setObjectName("frmSub");
        // Marks the inner widget as a form of its own, so its button keeps its text even though it
        // is also named btnOk.
        kv::MarkAsForm(sub);
        subOk = new QPushButton("inner", sub);
        subOk->setObjectName("btnOk");
        // A plain object whose kvFilter property holds the text for the dialog's Filter entry.
        dlgOpen = new QObject(&form);
        dlgOpen->setObjectName("dlgOpen");
        dlgOpen->setProperty("kvFilter", QString("All|*.*"));
        pcPages = new QTabWidget(&form);
        pcPages->setObjectName("pcPages");
        // Created without a parent; addTab reparents the page into the tab widget, which then owns
        // it.
        auto* tsFirst = new QWidget();
        tsFirst->setObjectName("tsFirst");
        pcPages->addTab(tsFirst, "first");
        rgMode = new QGroupBox("mode", &form);
        rgMode->setObjectName("rgMode");
        kv::SetDesignClass(rgMode, "TRadioGroup");
        // The radio buttons inside the group are the items numbered Items0 and Items1.
        new QRadioButton("a", rgMode);
        new QRadioButton("b", rgMode);
        // Zero rows and two columns, whose headers are numbered Columns0 and Columns1.
        gridRows = new QTableWidget(0, 2, &form);
        gridRows->setObjectName("gridRows");
        gridRows->setHorizontalHeaderLabels({"c0", "c1"});
    }
};

}  // namespace

TEST(LocalizeForm, TextsByComponentName) {
    ProgramFolder folder;
    folder.Write("Korvelin2.len",
                 "[Form_frmSmall]\n"
                 "Caption=Small$bform\n"
                 "btnOk.Caption=Confirm\n"
                 "btnOk.Hint=Press$nhere\n"
                 "cbxMode.Items0.Caption=Zero\n"
                 "cbxMode.Items2.Caption=Two\n"
                 "plTop.Caption=never\n"
                 "plTop.Hint=top panel\n"
                 "lblName.Caption=Full name\n"
                 "chkPlain.Caption=Plain\n"
                 "chkPlain.Hint=never\n"
                 "tvNodes.Items1.Text=Child\n"
                 "tvNodes.Items2.Text=Second\n"
                 "dlgOpen.Filter=Bitmap|*.bmp\n"
                 "tsFirst.Caption=First page\n"
                 "rgMode.Caption=Mode\n"
                 "rgMode.Items0.Caption=Alpha\n"
                 "rgMode.Items1.Caption=Beta\n"
                 "gridRows.Columns1.Caption=Second\n");
    SmallForm f;
    // Clears the record first, so that only keys missed by this localization are listed.
    kv::ClearLocalizeMissingKeys();
    LocalizeForm(&f.form);
    // The section's own Caption sets the window title, and $b becomes the space.
    EXPECT_EQ(f.form.windowTitle(), "Small form");
    EXPECT_EQ(f.btnOk->text(), "Confirm");
    EXPECT_EQ(f.btnOk->toolTip(), "Press\nhere");
    EXPECT_EQ(f.cbxMode->itemText(0), "Zero");
    // Items1 has no entry, so "one" stays and its key is recorded as missing.
    EXPECT_EQ(f.cbxMode->itemText(1), "one");
    EXPECT_EQ(f.cbxMode->itemText(2), "Two");
    // The panel takes its hint from plTop.Hint.
    EXPECT_EQ(f.plTop->toolTip(), "top panel");
    EXPECT_EQ(f.lblName->text(), "Full name");
    EXPECT_EQ(f.chkPlain->text(), "Plain");
    // The checkbox's Hint entry is not applied, so the tooltip stays empty.
    EXPECT_TRUE(f.chkPlain->toolTip().isEmpty());
    // Tree items are numbered through the whole tree in depth-first order: root 0, child 1, second
    // 2. Root has no entry and keeps its text.
    EXPECT_EQ(f.tvNodes->topLevelItem(0)->text(0), "root");
    EXPECT_EQ(f.tvNodes->topLevelItem(0)->child(0)->text(0), "Child");
    EXPECT_EQ(f.tvNodes->topLevelItem(1)->text(0), "Second");
    EXPECT_EQ(f.subOk->text(), "inner") << "a form inside the form keeps its own texts";
    EXPECT_EQ(f.dlgOpen->property("kvFilter").toString(), "Bitmap|*.bmp");
    EXPECT_EQ(f.pcPages->tabText(0), "First page");
    EXPECT_EQ(f.rgMode->title(), "Mode");
    auto radios = f.rgMode->findChildren<QRadioButton*>();
    ASSERT_EQ(radios.size(), 2);
    EXPECT_EQ(radios[0]->text(), "Alpha");
    EXPECT_EQ(radios[1]->text(), "Beta");
    // Columns0 has no entry, so the header keeps "c0".
    EXPECT_EQ(f.gridRows->horizontalHeaderItem(0)->text(), "c0");
    EXPECT_EQ(f.gridRows->horizontalHeaderItem(1)->text(), "Second");
    // The form's font is also set for the language; for en that is Tahoma.
    EXPECT_EQ(f.form.font().family(), "Tahoma");
    // Missing keys are listed as section/key in this order. The untranslated tree root is not
    // among them.
    auto missing = kv::LocalizeMissingKeys();
    EXPECT_EQ(missing, (std::vector<std::string>{"Form_frmSmall/cbxMode.Items1.Caption",
                                                 "Form_frmSmall/gridRows.Columns0.Caption"}));
}

TEST(LocalizeForm, MissingSectionKeepsTextsButSetsTheFont) {
    ProgramFolder folder;
    folder.Write("Korvelin2.lcn", "[StrRes]\n");
    GLangCode = "cn";
    SmallForm f;
    f.form.setFont(QFont("Liberation Sans", 8));
    // With a section name that the file lacks, every text keeps its designed value.
    LocalizeForm(&f.form, "OtherSection");
    EXPECT_EQ(f.form.windowTitle(), "design caption");
    EXPECT_EQ(f.btnOk->text(), "OK");
    // The font is still applied for cn: its face is set and 8 points become 9.
    EXPECT_EQ(f.form.font().family().toStdString(), "\xE5\xAE\x8B\xE4\xBD\x93");
    EXPECT_EQ(f.form.font().pointSize(), 9);
}
