// The shared world of the dialog tests (a program folder, camsim and cloudsim), each test with an
// account of its own, and helpers that answer the dialogs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "core/settings.h"
#include "device_dialogs/dlg_util.h"
#include "devices/dev_type_table.h"
#include "e2e/common/shared_world.h"
#include "platform/paths.h"
#include "support/user_actions.h"

namespace dlgtest {

using WorldEnv = e2e::SharedWorldEnv;

// The prefix of a test's account, new for every run of a test (a repeated one too): the cloud keeps
// an account's devices from one run to the next.
inline std::string FreshAccountPrefix(const std::string& prefix) {
    static int runs = 0;
    return prefix + std::to_string(++runs) + "r";
}

class DlgTest : public e2e::AccountTest {
protected:
    DlgTest() : AccountTest(FreshAccountPrefix("acc")) {}
    // A camera known to camsim only (the dialog adds it to the account).
    void AddCamera(const std::string& id) { ASSERT_NO_FATAL_FAILURE(w->AddCamera(id)); }
    // A second account of the test's own beside `account`; its password is "pw-" + its name.
    std::string AddOtherAccount() {
        const std::string other = account + "b";
        w->cloud->AddAccount(other, "pw-" + other, other + "@example.com");
        return other;
    }
    void Start(const std::function<void(TfrmMain&)>& drive);
};

// Starts the program as its entry does on the world's folder (signed in to the account stored for
// the automatic login) and runs `drive` in its event loop once the main window shows; the window
// closes afterwards, as the program ends.
inline void StartProgram(e2e::World& world, const std::function<void(TfrmMain&)>& drive) {
    bool shown = false;
    world.Run([&](TfrmMain& form) {
        shown = true;
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
        drive(form);
    });
    EXPECT_TRUE(shown) << "the main window did not show";
}

inline void DlgTest::Start(const std::function<void(TfrmMain&)>& drive) { StartProgram(*w, drive); }

using kvtest::Child;
using kvtest::OpensWindow;
using kvtest::OpensWindowsInTurn;

// Brings the tabs that hold `w` to the front by clicking them, the outer ones first, as the user
// must before reaching a control; a control on a hidden tab is no control the user can reach.
inline void ShowTabOf(QWidget* w) {
    std::vector<std::pair<QTabWidget*, QWidget*>> path;
    for (QWidget* p = w; p && !p->isWindow(); p = p->parentWidget()) {
        QWidget* stack = p->parentWidget();
        auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
        if (tabs && tabs->indexOf(p) >= 0) path.emplace_back(tabs, p);
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        auto [tabs, page] = *it;
        if (tabs->currentWidget() == page) continue;
        const int i = tabs->indexOf(page);
        EXPECT_TRUE(tabs->isTabVisible(i) && tabs->isTabEnabled(i)) << "the tab of " << w->objectName().toStdString();
        QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(i).center());
    }
}

// A click where the user clicks, its tab brought to the front first.
inline void Click(QWidget* w, QPoint at = QPoint()) {
    if (!w) return;
    ShowTabOf(w);
    kvtest::Click(w, at);
}

// An entry of a drop-down list chosen from the keyboard, its tab brought to the front first.
inline void Choose(QComboBox* c, int index) {
    if (!c) return;
    ShowTabOf(c);
    kvtest::Choose(c, index);
}

// A check box or radio button brought to `on` by a click, its tab brought to the front first.
inline void SetChecked(QAbstractButton* box, bool on) {
    if (!box) return;
    ShowTabOf(box);
    kvtest::SetChecked(box, on);
}

// Text typed into an edit over what it held, its tab brought to the front first.
inline void Type(QLineEdit* e, const std::string& text) {
    if (!e) return;
    ShowTabOf(e);
    kvtest::Type(e, text);
}


// Sections added to the shipped skin's companion for one test (a companion shows what the skin
// hides); the file is put back at the end of the scope.
class SkinCompanion {
public:
    SkinCompanion(const std::string& dir, const std::string& sections) : file_(dir + "Skins/default.ini") {
        kv::ReadFileBytes(file_, saved_);
        kv::WriteFileAtomic(file_, saved_ + "\n" + sections);
    }
    ~SkinCompanion() { kv::WriteFileAtomic(file_, saved_); }
    SkinCompanion(const SkinCompanion&) = delete;
    SkinCompanion& operator=(const SkinCompanion&) = delete;

private:
    std::string file_, saved_;
};

// The main window on the screen, as its user sees it.
inline void ShowForm(TfrmMain& form) {
    form.resize(1000, 700);
    form.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
}

// A button of a dialog by its object name, clicked.
inline void ClickButton(QWidget* dlg, const char* name) { Click(Child<QAbstractButton>(dlg, name)); }

// Answers the type chooser as its user does: the type's radio button, then OK.
inline void ChooseTypeByClick(QWidget* chooser, int type) {
    const QString want = QString::fromStdString(kv::FormatResString("IDS_DEVTYPENAME", {TDevTypeTable::Caption(type)}));
    for (QRadioButton* rb : chooser->findChildren<QRadioButton*>())
        if (rb->text() == want) {
            Click(rb);
            EXPECT_TRUE(rb->isChecked()) << type;
            ClickButton(chooser, "btnOK");
            return;
        }
    ADD_FAILURE() << "type " << type << " is not offered";
}

// The Add button under the tree: the type chooser, then the settings dialog answered by `answer`.
// Answers the names of the windows that opened.
inline std::vector<std::string> AddDeviceByClick(TfrmMain& form, int type, const std::function<void(QWidget*)>& answer) {
    return OpensWindowsInTurn([&] { Click(form.spbAddDev2); },
                              {[type](QWidget* d) { ChooseTypeByClick(d, type); }, answer});
}

// A click on a node of the tree, which makes it the current one.
inline void ClickNode(QTreeWidget* tree, QTreeWidgetItem* node) {
    if (!node) {
        ADD_FAILURE() << "no such node";
        return;
    }
    tree->scrollToItem(node);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(node).center());
}

// The node's settings as the user opens them: a click on the node, then the Settings button under
// the tree. Answers the name of the window that opened.
inline std::string OpenSettingsByClick(TfrmMain& form, QTreeWidgetItem* node, const std::function<void(QWidget*)>& answer) {
    ClickNode(form.TreeView, node);
    return OpensWindow([&] { Click(form.spbDevSet); }, answer);
}

// A click on the tab that shows `page`.
inline void ClickTab(QTabWidget* tabs, QWidget* page) {
    const int i = tabs->indexOf(page);
    ASSERT_GE(i, 0);
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(i).center());
    EXPECT_EQ(tabs->currentWidget(), page);
}

// An item of a drop-down list chosen with the keyboard, as its user may: to the top, then down.
inline void Pick(QComboBox* c, int index) {
    ASSERT_TRUE(c);
    ShowTabOf(c);
    c->setFocus();
    if (c->isEditable()) {
        c->lineEdit()->selectAll();
        QTest::keyClicks(c->lineEdit(), c->itemText(index));
    } else {
        QTest::keyClick(c, Qt::Key_Home);
        for (int i = 0; i < index; ++i) QTest::keyClick(c, Qt::Key_Down);
    }
    EXPECT_EQ(c->currentIndex(), index) << c->objectName().toStdString();
}

// An item of a drop-down list by its text: typed into an editable one, else picked.
inline void PickText(QComboBox* c, const QString& text) {
    ASSERT_TRUE(c);
    ShowTabOf(c);
    if (c->isEditable()) {
        c->setFocus();
        c->lineEdit()->selectAll();
        QTest::keyClicks(c->lineEdit(), text);
        EXPECT_EQ(c->currentText(), text);
        return;
    }
    const int i = c->findText(text);
    ASSERT_GE(i, 0) << text.toStdString();
    Pick(c, i);
}

// A row of a list with check boxes made the current one by a click and checked with the space bar.
inline void CheckListRow(QListWidget* list, int row) {
    ASSERT_TRUE(list && row >= 0 && row < list->count());
    ShowTabOf(list);
    QListWidgetItem* item = list->item(row);
    list->scrollToItem(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
    EXPECT_EQ(list->currentRow(), row);
    if (item->checkState() != Qt::Checked) QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(item->checkState(), Qt::Checked) << item->text().toStdString();
}

// Answers Qt's own text question (a Wi-Fi key): the text typed in, then its OK button. Answers the
// question's prompt.
inline std::string AnswerTextInput(QWidget* question, const std::string& text) {
    auto* d = qobject_cast<QInputDialog*>(question);
    if (!d) {
        ADD_FAILURE() << "not a text question: " << question->metaObject()->className();
        return "";
    }
    Type(d->findChild<QLineEdit*>(), text);
    auto* box = d->findChild<QDialogButtonBox*>();
    if (!box) return "";
    for (QAbstractButton* b : box->buttons())
        if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) kvtest::Click(b);
    return d->labelText().toStdString();
}

// The row of an action in an alarm entry dialog's list (TfrmAlarmTime_Add2), by its caption.
inline int ActionRow(QListWidget* actions, const char* CaptionKey) {
    const QString want = QString::fromStdString(GetResString(CaptionKey));
    for (int i = 0; actions && i < actions->count(); ++i)
        if (actions->item(i)->text() == want) return i;
    return -1;
}

// A number typed into a spin box over what it held.
inline void TypeNumber(QAbstractSpinBox* s, int value) {
    ASSERT_TRUE(s);
    ShowTabOf(s);
    s->setFocus();
    s->selectAll();
    QTest::keyClicks(s, QString::number(value));
}

// A check box brought to `on` by a click when it is not so.
inline void SetCheck(QAbstractButton* box, bool on) {
    ASSERT_TRUE(box);
    if (box->isChecked() != on) Click(box);
    EXPECT_EQ(box->isChecked(), on) << box->objectName().toStdString();
}

}  // namespace dlgtest
