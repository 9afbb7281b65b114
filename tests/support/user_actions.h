#pragma once
// What a user does to the running program, for the tests that drive the program: click a
// button, pop up a menu by a right click or by its button and click an item, and answer the
// window that a command opens (a modal one inside its own loop, as the user would).

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDateEdit>
#include <QDateTimeEdit>
#include <QDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "platform/log.h"
#include "platform/paths.h"

namespace kvtest {

// The child of a window by its object name; a failure names the one that is not there.
template <class T>
T* Child(QWidget* w, const char* name) {
    T* c = w ? w->findChild<T*>(name) : nullptr;
    EXPECT_NE(c, nullptr) << (w ? w->objectName().toStdString() : std::string("?")) << "." << name;
    return c;
}

// A left click where the user clicks: at `at` when given, else on a check box's or radio
// button's box, else in the middle.
inline void Click(QWidget* w, QPoint at = QPoint()) {
    if (!w) return;
    if (at.isNull()) {
        const bool box = qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w);
        at = box ? QPoint(8, w->height() / 2) : w->rect().center();
    }
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at);
}

// A history form opened by its tool button (`form` finds it) and searched with its Find button, as
// the user searches; nullptr when it did not open.
template <class F>
F* OpenHistory(QToolButton* button, F* (*form)()) {
    Click(button);
    F* f = form();
    if (!f || !QTest::qWaitForWindowExposed(f)) return nullptr;
    Click(f->btnFind);
    return f;
}

// Where the user clicks a row of a list: scrolled into view first, near the left of the row (on
// its text, not on an indent or a check box). False (and a failed test) when there is no row.
inline bool RowPoint(QTreeWidget* list, QTreeWidgetItem* row, const char* doing, QPoint& at) {
    if (!list || !row) {
        ADD_FAILURE() << "no row to " << doing;
        return false;
    }
    list->scrollToItem(row);
    const QRect r = list->visualItemRect(row);
    at = QPoint(std::min(r.left() + 60, r.center().x()), r.center().y());
    return true;
}

// A left click on a row of a list.
inline void ClickRow(QTreeWidget* list, QTreeWidgetItem* row) {
    QPoint at;
    if (RowPoint(list, row, "click", at)) Click(list->viewport(), at);
}

// A left click on the header of a list's column (it sorts by that column).
inline void ClickHeader(QTreeWidget* list, int section) {
    QHeaderView* h = list->header();
    Click(h->viewport(), QPoint(h->sectionViewportPosition(section) + h->sectionSize(section) / 2, h->height() / 2));
}

// A double click on a node of a tree (or a row of a list), as the user opens it.
inline void DoubleClickRow(QTreeWidget* list, QTreeWidgetItem* row) {
    QPoint at;
    if (!RowPoint(list, row, "double-click", at)) return;
    // QTest's double click is the second click only: the view wants the first one before it.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
}

// The surface a live cell draws its picture on: what the user's mouse meets on a cell.
inline QWidget* CellPicture(QWidget* cell) { return Child<QWidget>(cell, "PaintBox1"); }

// True when the user can reach a control (shown and enabled); otherwise the test fails naming
// the control and what could not be done to it.
inline bool UserCanReach(QWidget* w, const std::string& doing) {
    if (w->isVisible() && w->isEnabled()) return true;
    ADD_FAILURE() << w->objectName().toStdString() << ": cannot be " << doing << " (shown " << w->isVisible()
                  << ", enabled " << w->isEnabled() << ")";
    return false;
}

// An entry of a drop-down list chosen as the user does from the keyboard: the list takes the
// focus and the arrow keys walk to the entry wanted (also in a list one can type into). The list
// reacts as to a user (its `activated` signal), and a hidden or disabled list fails the test
// instead of moving.
inline void Choose(QComboBox* list, int index) {
    if (!list) return;
    if (!list->isVisible() || !list->isEnabled() || index < 0 || index >= list->count()) {
        ADD_FAILURE() << list->objectName().toStdString() << ": cannot choose entry " << index << " (shown "
                      << list->isVisible() << ", enabled " << list->isEnabled() << ", entries " << list->count() << ")";
        return;
    }
    list->setFocus(Qt::OtherFocusReason);
    for (int step = 0; step <= list->count() && list->currentIndex() != index; ++step)
        QTest::keyClick(list, list->currentIndex() > index ? Qt::Key_Up : Qt::Key_Down);
    EXPECT_EQ(list->currentIndex(), index) << list->objectName().toStdString();
}

// A check box or radio button brought to `on` by clicking it when it is not so already.
inline void SetChecked(QAbstractButton* box, bool on) {
    if (!box) return;
    if (!UserCanReach(box, "clicked")) return;
    if (box->isChecked() != on) Click(box);
    EXPECT_EQ(box->isChecked(), on) << box->objectName().toStdString();
}

// A click on a slider's groove where its handle stands for `value`: a slider that jumps to the
// click (the program's position bars) moves there as under the user's mouse, pressed and released.
inline void ClickSlider(QSlider* s, int value) {
    if (!s) return;
    if (!s->isVisible() || !s->isEnabled() || value < s->minimum() || value > s->maximum()) {
        ADD_FAILURE() << s->objectName().toStdString() << ": cannot click at " << value << " (shown " << s->isVisible()
                      << ", enabled " << s->isEnabled() << ", range " << s->minimum() << ".." << s->maximum() << ")";
        return;
    }
    QStyleOptionSlider so;
    so.initFrom(s);
    so.orientation = s->orientation();
    so.minimum = s->minimum();
    so.maximum = s->maximum();
    so.sliderPosition = s->sliderPosition();
    so.sliderValue = s->value();
    const bool horizontal = s->orientation() == Qt::Horizontal;
    so.upsideDown = horizontal ? (s->invertedAppearance() != (s->layoutDirection() == Qt::RightToLeft))
                               : !s->invertedAppearance();
    const QRect groove = s->style()->subControlRect(QStyle::CC_Slider, &so, QStyle::SC_SliderGroove, s);
    const QRect handle = s->style()->subControlRect(QStyle::CC_Slider, &so, QStyle::SC_SliderHandle, s);
    // The slider takes a click as the place of the handle's centre.
    const int handleLen = horizontal ? handle.width() : handle.height();
    const int span = (horizontal ? groove.width() : groove.height()) - handleLen;
    const int along = QStyle::sliderPositionFromValue(s->minimum(), s->maximum(), value, span, so.upsideDown) +
                      (handleLen - 1) / 2;
    const QPoint at = horizontal ? QPoint(groove.left() + along, groove.center().y())
                                 : QPoint(groove.center().x(), groove.top() + along);
    QTest::mouseClick(s, Qt::LeftButton, {}, at);
}

// Text typed into an edit, over what it held.
inline void Type(QLineEdit* e, const std::string& text) {
    if (!e) return;
    e->clear();
    QTest::keyClicks(e, QString::fromStdString(text));
}

// A number typed into a spin box over what it held (the box takes it as it is typed).
inline void TypeNumber(QSpinBox* box, int value) {
    if (!box) return;
    if (!UserCanReach(box, "typed into")) return;
    box->setFocus(Qt::OtherFocusReason);
    box->selectAll();
    QTest::keyClicks(box, QString::number(value));
    EXPECT_EQ(box->value(), value) << box->objectName().toStdString();
}

// A date or a time typed into its edit: the user tabs into it (its first part taken) and types
// the digits of each part as the edit shows them; a full part moves on to the next one.
inline void TypeDateTimeParts(QDateTimeEdit* e, const QString& shown) {
    // Keys reach a part only in the window that has the keyboard (a dialog just opened may not).
    if (!e->window()->isActiveWindow()) {
        e->window()->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(e->window(), 5000)) << e->objectName().toStdString();
    }
    e->setFocus(Qt::TabFocusReason);
    QString digits = shown;
    digits.remove(QRegularExpression(QStringLiteral("[^0-9]")));
    QTest::keyClicks(e, digits);
}
inline void TypeDate(QDateEdit* e, QDate date) {
    if (!e || !UserCanReach(e, "typed into")) return;
    TypeDateTimeParts(e, date.toString(e->displayFormat()));
    EXPECT_EQ(e->date(), date) << e->objectName().toStdString();
}
inline void TypeTime(QTimeEdit* e, QTime time) {
    if (!e || !UserCanReach(e, "typed into")) return;
    TypeDateTimeParts(e, time.toString(e->displayFormat()));
    EXPECT_EQ(e->time(), time) << e->objectName().toStdString();
}

// A click on the tab of a page, as the user turns to it.
inline void ClickTab(QTabWidget* tabs, QWidget* page) {
    if (!tabs || !page) return;
    const int i = tabs->indexOf(page);
    if (i < 0 || !tabs->isTabVisible(i) || !tabs->isTabEnabled(i)) {
        ADD_FAILURE() << page->objectName().toStdString() << ": no tab the user can click";
        return;
    }
    Click(tabs->tabBar(), tabs->tabBar()->tabRect(i).center());
    EXPECT_EQ(tabs->currentWidget(), page) << page->objectName().toStdString();
}

// A left click on a row of a flat list, near the left of its text (not on its check box).
inline void ClickRow(QListWidget* list, QListWidgetItem* row) {
    if (!list || !row) {
        ADD_FAILURE() << "no row to click";
        return;
    }
    list->scrollToItem(row);
    const QRect r = list->visualItemRect(row);
    Click(list->viewport(), QPoint(std::min(r.left() + 60, r.center().x()), r.center().y()));
}

// A row's check box of a flat list brought to `on`: the row clicked, then the space bar.
inline void SetRowChecked(QListWidget* list, QListWidgetItem* row, bool on) {
    ClickRow(list, row);
    if (!row || (row->checkState() == Qt::Checked) == on) return;
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(row->checkState() == Qt::Checked, on) << list->objectName().toStdString() << " row " << list->row(row);
}

// Top-level windows on the screen now (menus and tool tips are no windows of their own here).
inline std::set<QWidget*> ShownWindows() {
    std::set<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = w->windowType();
        if (w->isVisible() && type != Qt::Popup && type != Qt::ToolTip) out.insert(w);
    }
    return out;
}

// The window that shows now and did not before, else null. A form that brings windows of its own
// (a floating tool bar) is the one named, not those.
inline QWidget* NewWindow(const std::set<QWidget*>& before) {
    std::set<QWidget*> fresh;
    for (QWidget* w : ShownWindows())
        if (!before.count(w)) fresh.insert(w);
    for (QWidget* w : fresh) {
        QWidget* owner = w->parentWidget() ? w->parentWidget()->window() : nullptr;
        if (!owner || !fresh.count(owner)) return w;
    }
    return nullptr;
}

// Closes a window as its user would: Escape for a dialog, the close command for the others.
inline void CloseAsUser(QWidget* w) {
    if (auto* d = qobject_cast<QDialog*>(w)) {
        QTest::keyClick(d, Qt::Key_Escape);
        if (d->isVisible()) d->reject();
    } else {
        w->close();
    }
}

// Runs a user's action and answers the windows it opens, one after the other, each with its
// answer (an empty answer closes it). A modal window is answered inside its own loop while the
// action still runs; another one once it shows. Answers the windows' object names (their class
// names when they have none) in the order they showed; fewer when fewer opened within the bound.
// A window that one answer opens inside its own loop is that answer's to handle (OpensWindow again
// inside it); windows that open one after another (a chooser, then the form it chose) are answered
// here in turn.
inline std::vector<std::string> OpensWindowsInTurn(const std::function<void()>& action,
                                                   const std::vector<std::function<void(QWidget*)>>& answers,
                                                   int boundMs = 10000) {
    std::set<QWidget*> known = ShownWindows();
    std::vector<std::string> names;
    bool busy = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (busy || names.size() >= answers.size()) return;
        QWidget* w = NewWindow(known);
        if (!w) return;
        busy = true;
        known.insert(w);
        // Qt's own dialogs (the text input) have no object name: their class names them.
        names.push_back(w->objectName().isEmpty() ? std::string(w->metaObject()->className())
                                                  : w->objectName().toStdString());
        const auto& answer = answers[names.size() - 1];
        QPointer<QWidget> window(w);
        if (answer) answer(w);
        else CloseAsUser(w);
        // A modal window its answer left open (a step that failed) would hold the test for ever.
        if (window && window->isVisible() && QApplication::activeModalWidget() == window) CloseAsUser(window);
        busy = false;
        if (names.size() >= answers.size()) poll.stop();
    });
    poll.start();
    action();
    if (names.size() < answers.size()) (void)QTest::qWaitFor([&] { return names.size() >= answers.size(); }, boundMs);
    poll.stop();
    return names;
}

// Runs a user's action and answers the window it opens with `answer` (default: closes it), as
// OpensWindowsInTurn does. Answers the window's object name, "" when none opened within the bound.
inline std::string OpensWindow(const std::function<void()>& action,
                               const std::function<void(QWidget*)>& answer = {}, int boundMs = 10000) {
    const std::vector<std::string> names = OpensWindowsInTurn(action, {answer}, boundMs);
    return names.empty() ? std::string() : names.front();
}

// Answers every modal dialog that opens while it lives, inside the dialog's own loop, as its user
// would: `answer` clicks and types in it; a dialog the answer leaves open is closed. It looks for
// QApplication::activeModalWidget() every 10 ms, so a dialog is answered within that time.
class ModalAnswerer {
public:
    std::function<void(QDialog&)> answer;

    explicit ModalAnswerer(std::function<void(QDialog&)> Answer = {}) : answer(std::move(Answer)) {
        poll_.setInterval(10);
        QObject::connect(&poll_, &QTimer::timeout, [this] { Poll(); });
        poll_.start();
    }
    int Opened() const { return opened_; }

private:
    // A dialog is answered once. A dialog that an answer opens in a loop of its own is that
    // answer's to handle (OpensWindow inside it): Qt runs no timer again while its slot runs.
    void Poll() {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!d || d->property("kvAnswered").toBool()) return;
        d->setProperty("kvAnswered", true);
        ++opened_;
        QPointer<QDialog> dialog(d);
        if (answer) answer(*d);
        if (dialog && dialog->isVisible()) CloseAsUser(dialog);
    }
    QTimer poll_;
    int opened_ = 0;
};

// The popup menu that shows now, else null.
inline QMenu* ShownMenu() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }

// A right click at `at` in a widget: the button goes down and up, and the window system asks for
// the context menu there (QTest's mouse events reach the widget directly, so the request that a
// window system makes of a right click is sent here). Answers the menu that pops up, else null.
inline QMenu* RightClick(QWidget* w, QPoint at) {
    QTest::mouseClick(w, Qt::RightButton, {}, at);
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, w->mapToGlobal(at));
    QApplication::sendEvent(w, &request);
    (void)QTest::qWaitFor([] { return ShownMenu() != nullptr; }, 3000);
    return ShownMenu();
}

// A right click on a node of the tree (null: on the empty space below the nodes).
inline QMenu* RightClickTree(QTreeWidget* tree, QTreeWidgetItem* node) {
    const QPoint at = node ? tree->visualItemRect(node).center()
                           : QPoint(tree->viewport()->width() / 2, tree->viewport()->height() - 4);
    return RightClick(tree->viewport(), at);
}

// How an item of a popped-up menu looks to the user.
inline bool ItemShown(QAction* a) { return a && a->isVisible() && !a->isSeparator(); }

// Clicks an item of the menu that shows; the menu closes. False (and the menu closed) when the
// item is not there to click: hidden or disabled.
inline bool ClickItem(QMenu* menu, QAction* a) {
    if (!menu) return false;
    if (!ItemShown(a) || !a->isEnabled() || !menu->actions().contains(a)) {
        menu->close();
        return false;
    }
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
    return true;
}

// Clicks a button whose menu drops down and runs `inMenu` on the menu once it shows (in the menu's
// own loop). False when no menu dropped within the bound.
inline bool WithButtonMenu(QToolButton* button, const std::function<void(QMenu*)>& inMenu) {
    bool done = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QMenu* menu = ShownMenu();
        if (done || !menu) return;
        done = true;
        poll.stop();
        inMenu(menu);
    });
    poll.start();
    QTest::mouseClick(button, Qt::LeftButton);
    if (!done) (void)QTest::qWaitFor([&] { return done; }, 5000);
    poll.stop();
    return done;
}

// Clicks a button whose menu drops down (in the menu's own loop), then the item in it. `shown`
// tells whether the item was there to click (visible and enabled).
inline void ChooseFromButtonMenu(QToolButton* button, QAction* item, bool* shown = nullptr) {
    WithButtonMenu(button, [&](QMenu* menu) {
        const bool ok = ClickItem(menu, item);
        if (shown) *shown = ok;
    });
}

// Clicks a button whose menu drops down and runs `look` on the menu while it shows; the menu then
// closes as the user leaves it, by Escape. False when no menu dropped.
inline bool LookAtButtonMenu(QToolButton* button, const std::function<void(QMenu*)>& look) {
    return WithButtonMenu(button, [&](QMenu* menu) {
        look(menu);
        QTest::keyClick(menu, Qt::Key_Escape);
        if (menu->isVisible()) menu->close();
    });
}

// A tool button as the user sees it: on the bar (its action shown) and enabled.
inline bool Shown(QWidget* w) { return w && w->isVisible(); }

// The node of a tree with that text, else null.
inline QTreeWidgetItem* TreeNode(QTreeWidget* tree, const QString& text) {
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->text(0) == text) return *it;
    return nullptr;
}

// Answers the program's login dialog as its user does: the account and password typed in, then
// the login button.
inline void SignInAs(QWidget* loginDialog, const char* account, const char* password) {
    auto* acc = loginDialog->findChild<QComboBox*>("cmbAcc");
    auto* pwd = loginDialog->findChild<QLineEdit*>("edPwd");
    auto* login = loginDialog->findChild<QPushButton*>("btnLogin");
    if (!acc || !pwd || !login) {
        ADD_FAILURE() << "not the login dialog: " << loginDialog->objectName().toStdString();
        return;
    }
    acc->setEditText(QString::fromUtf8(account));
    pwd->clear();
    QTest::keyClicks(pwd, QString::fromUtf8(password));
    QTest::mouseClick(login, Qt::LeftButton);
}

// Answers the program's one-line question (a name asked for): the text typed in, then OK.
inline void AnswerQuestion(QWidget* question, const char* text) {
    auto* edit = question->findChild<QLineEdit*>("edValue");
    auto* ok = question->findChild<QPushButton*>("btnOK");
    if (!edit || !ok) {
        ADD_FAILURE() << "not the one-line question: " << question->objectName().toStdString();
        return;
    }
    edit->selectAll();
    QTest::keyClicks(edit, QString::fromUtf8(text));
    QTest::mouseClick(ok, Qt::LeftButton);
}

// The lines of today's day file of a device's log (deviceId "" = the system's own log).
inline std::string TodaysLog(const std::string& deviceId) {
    std::string text;
    kv::ReadFileBytes(kv::EventLog::DayFilePath(deviceId, kv::Now()), text);
    return text;
}

}  // namespace kvtest
