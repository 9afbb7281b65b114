// What a user types into a camera's settings and reads in an alarm entry shows whole, in English
// and in Chinese, reached as the user reaches it from the main window: the Name and Address boxes
// of every layout of the settings hold an address with its port, and every text of every action's
// options in the alarm entry reads to its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>

#include "core/lang.h"
#include "signed_in.h"
#include "support/shown_whole.h"
#include "support/user_actions.h"

using namespace apptest;

namespace {

// The page of a page control that holds w brought to the front, as the user clicks its tab.
void ShowPageOf(QWidget* w) {
    // Walks up from w to its window; each ancestor that is a page of a tab control and not its
    // current page gets its tab clicked.
    for (QWidget* p = w; p && !p->isWindow(); p = p->parentWidget()) {
        // A QTabWidget keeps its pages in an inner QStackedWidget, so a page's parent is that
        // stack and the stack's parent is the tab control; any other ancestor gives null tabs and
        // is passed over.
        auto* stack = qobject_cast<QStackedWidget*>(p->parentWidget());
        auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
        if (!tabs || tabs->currentWidget() == p) continue;
        // The click lands at the centre of the page's tab on the tab bar, where a user would
        // click.
        QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(tabs->indexOf(p)).center());
    }
}

}  // namespace

TEST(WholeTexts, TheSettingsNameAndAddressBoxesHoldAnAddressWithItsPort) {
    // Type 922, "Front", is not added below; the other three are added as local rows.
    const struct Layout { int type; const char* name; } layouts[] = {
        {900, "Cam900"}, {903, "Cam903"}, {906, "Cam906"}, {922, "Front"}};
    // The colon and port make the text longer than a bare address, so each box must show all of
    // it.
    const std::string address = "127.0.0.1:18080";
    // Each language starts its own signed-in program; SCOPED_TRACE tags any failure with the
    // language.
    for (const char* lang : {"en", "cn"}) {
        SCOPED_TRACE(lang);
        SignedInProgram p(lang);
        ASSERT_TRUE(p.started) << p.cloud->Error();
        for (const Layout& l : layouts) {
            if (l.type == 922) continue;   // the account's camera
            TDevRow row;
            row.ID = row.name = l.name;
            row.devtype = l.type;
            row.username = "192.0.2.18";
            // Gives each row its own order: 900 gives 20, 903 gives 23, 906 gives 26.
            row.ord = 20 + l.type - 900;
            row.Options = "[Global]\nStream=0\n";
            p.localRows.push_back(row);
        }
        p.Run([&](TfrmMain& f) {
            for (const Layout& l : layouts) {
                QTreeWidgetItem* node = NodeNamed(f, l.name);
                ASSERT_NE(node, nullptr) << l.name;
                // Clicking the node makes it current, so the Settings button below opens that
                // node's settings.
                QTest::mouseClick(f.TreeView->viewport(), Qt::LeftButton, {}, f.TreeView->visualItemRect(node).center());
                // OpensWindow answers the name of the window that opened; an empty name means the
                // click opened none.
                const std::string opened = kvtest::OpensWindow([&] { QTest::mouseClick(f.spbDevSet, Qt::LeftButton); }, [&](QWidget* d) {
                    for (const char* box : {"edName", "edDnsID"}) {
                        auto* e = d->findChild<QLineEdit*>(box);
                        ASSERT_NE(e, nullptr) << l.type << " " << box;
                        // A box on a hidden tab page is out of the user's reach until its tab is
                        // clicked.
                        ShowPageOf(e);
                        kvtest::Type(e, address);
                        EXPECT_EQ(e->text().toStdString(), address) << l.type << " " << box;
                        // An empty cut means the typed text shows whole in the box.
                        EXPECT_EQ(kvtest::EditCut(e), "") << d->objectName().toStdString() << " of type " << l.type;
                    }
                    kvtest::CloseAsUser(d);
                });
                EXPECT_NE(opened, "") << "no settings of type " << l.type;
            }
        });
    }
}

TEST(WholeTexts, EveryTextOfTheAlarmActionsOptionsReadsToItsEnd) {
    for (const char* lang : {"en", "cn"}) {
        SCOPED_TRACE(lang);
        SignedInProgram p(lang);
        ASSERT_TRUE(p.started) << p.cloud->Error();
        p.Run([&](TfrmMain& f) {
            QTreeWidgetItem* front = NodeNamed(f, "Front");
            ASSERT_NE(front, nullptr);
            // Front is the account's camera; the alarm settings are read from its settings dialog.
            QTest::mouseClick(f.TreeView->viewport(), Qt::LeftButton, {}, f.TreeView->visualItemRect(front).center());
            kvtest::OpensWindow([&] { QTest::mouseClick(f.spbDevSet, Qt::LeftButton); }, [&](QWidget* settings) {
                auto* alarms = settings->findChild<QCheckBox*>("chkAlarmEnable");
                ASSERT_NE(alarms, nullptr);
                ShowPageOf(alarms);
                // The click at x=4, mid-height, hits the check box's left end rather than its
                // text; an already checked box is left alone so the click cannot clear it.
                if (!alarms->isChecked()) QTest::mouseClick(alarms, Qt::LeftButton, {}, QPoint(4, alarms->height() / 2));
                auto* add = settings->findChild<QPushButton*>("btnAlarmAdd");
                // Adding an alarm entry needs the Add button enabled, which follows from alarms
                // being on.
                ASSERT_TRUE(add && add->isEnabled());
                kvtest::OpensWindow([&] { QTest::mouseClick(add, Qt::LeftButton); }, [&](QWidget* entry) {
                    auto* actions = entry->findChild<QListWidget*>("CheckListBox1");
                    ASSERT_TRUE(actions && actions->count() > 0);
                    bool callUrl = false;
                    for (int i = 0; i < actions->count(); ++i) {
                        // Selecting each action in turn shows that action's options, whose labels
                        // are then read.
                        QTest::mouseClick(actions->viewport(), Qt::LeftButton, {},
                                          actions->visualItemRect(actions->item(i)).center());
                        const std::string action = actions->item(i)->text().toStdString();
                        for (QLabel* label : entry->findChildren<QLabel*>()) {
                            // Hidden, empty and picture labels hold no text to read.
                            if (!label->isVisible() || label->text().isEmpty() || !label->pixmap().isNull()) continue;
                            EXPECT_EQ(kvtest::LabelCut(label), "") << action;
                        }
                        // The Call-URL action shows this tip; callUrl records that some action
                        // showed it.
                        if (auto* tip = entry->findChild<QLabel*>("lblUrlTip"); tip && tip->isVisible()) {
                            callUrl = true;
                            EXPECT_EQ(tip->text().toStdString(), GetResString("IDS_CALLURL_TIP"));
                        }
                    }
                    EXPECT_TRUE(callUrl) << "the Call-URL action's tip never showed";
                    // The entry is closed before its settings dialog, innermost window first.
                    kvtest::CloseAsUser(entry);
                });
                kvtest::CloseAsUser(settings);
            });
        });
    }
}
