#pragma once
// Whether a widget shows its text whole, measured as the widget lays the text out when it paints:
// each answers "" when it does, else what the user sees cut and by how much.

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOption>
#include <QStyleOptionFrame>
#include <QStyleOptionViewItem>
#include <QTabWidget>
#include <QTableView>
#include <QTextDocument>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>

namespace kvtest {

// A list's cell: as wide as its delegate needs for the row's text, check box and icon, so nothing
// of the text is elided.
inline std::string CellCut(QTreeWidget* list, QTreeWidgetItem* item, int column) {
    const QModelIndex index = list->model()->index(list->indexOfTopLevelItem(item), column);
    if (!index.isValid()) return "no such cell";
    QStyleOptionViewItem opt;
    opt.initFrom(list);
    opt.widget = list;
    opt.font = list->font();
    opt.fontMetrics = QFontMetrics(opt.font);
    const int icon = list->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, list);
    opt.decorationSize = list->iconSize().isValid() ? list->iconSize() : QSize(icon, icon);
    const int need = list->itemDelegateForIndex(index)->sizeHint(opt, index).width();
    const int has = list->visualRect(index).width();
    if (has >= need) return "";
    return "\"" + item->text(column).toStdString() + "\" in " + std::to_string(has) + " px, it needs " + std::to_string(need);
}

// A line edit: the room it gives its text (its contents less its margins, QLineEdit's own 2 px on
// either side, and the cursor after the last letter) holds the whole text, so it does not scroll.
inline std::string EditCut(QLineEdit* edit) {
    QStyleOptionFrame opt;
    opt.initFrom(edit);
    opt.rect = edit->rect();
    opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
    opt.midLineWidth = 0;
    opt.state |= QStyle::State_Sunken;
    opt.features = QStyleOptionFrame::None;
    const QRect contents = edit->style()->subElementRect(QStyle::SE_LineEditContents, &opt, edit).marginsRemoved(edit->textMargins());
    const int room = contents.width() - 2 * 2;
    const int need = static_cast<int>(std::ceil(QFontMetricsF(edit->font()).horizontalAdvance(edit->text()))) + 1;
    if (room >= need) return "";
    return edit->objectName().toStdString() + " shows \"" + edit->text().toStdString() + "\" in " +
           std::to_string(room) + " px, it needs " + std::to_string(need);
}

// A label: as large as its text needs (the height its lines take at its width, when it wraps), and
// not cut by the widgets it lies in.
inline std::string LabelCut(QLabel* label) {
    const std::string name = label->objectName().toStdString() + " \"" + label->text().toStdString() + "\"";
    const QSize hint = label->sizeHint();
    if (label->wordWrap()) {
        if (label->height() < label->heightForWidth(label->width()))
            return name + " wraps into " + std::to_string(label->heightForWidth(label->width())) + " px of height, has " +
                   std::to_string(label->height());
    } else if (label->width() < hint.width() || label->height() < hint.height()) {
        return name + " is " + std::to_string(label->width()) + "x" + std::to_string(label->height()) + ", its text needs " +
               std::to_string(hint.width()) + "x" + std::to_string(hint.height());
    }
    for (QWidget* w = label; w->parentWidget() && !w->isWindow(); w = w->parentWidget()) {
        const QRect in = QRect(label->mapTo(w->parentWidget(), QPoint(0, 0)), label->size());
        if (!w->parentWidget()->rect().contains(in))
            return name + " at " + std::to_string(in.x()) + "," + std::to_string(in.y()) + " " + std::to_string(in.width()) +
                   "x" + std::to_string(in.height()) + " is cut by " + w->parentWidget()->objectName().toStdString() +
                   " of " + std::to_string(w->parentWidget()->width()) + "x" + std::to_string(w->parentWidget()->height());
    }
    return "";
}

namespace cut_detail {

inline std::string Name(const QWidget* w) {
    return (w->objectName().isEmpty() ? std::string(w->metaObject()->className()) : w->objectName().toStdString());
}

// What a button or title shows: "&&" is one "&", a lone "&" marks the key and takes no room.
inline QString Shown(QString t) {
    t.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    t.remove('&');
    t.replace(QChar(1), '&');
    return t;
}

inline int Advance(const QWidget* w, const QString& text) {
    int widest = 0;
    for (const QString& line : text.split('\n'))
        widest = std::max(widest, static_cast<int>(std::ceil(QFontMetricsF(w->font()).horizontalAdvance(line))));
    return widest;
}

// Every cell of a view's model below `parent` that the view shows (its rows, the children of an
// expanded row, its columns that are not hidden).
inline void EachCell(QAbstractItemView* view, const QModelIndex& parent, const std::function<void(const QModelIndex&)>& fn) {
    QAbstractItemModel* m = view->model();
    auto* tree = qobject_cast<QTreeView*>(view);
    auto* table = qobject_cast<QTableView*>(view);
    for (int r = 0; r < m->rowCount(parent); ++r) {
        if (tree && tree->isRowHidden(r, parent)) continue;
        if (table && table->isRowHidden(r)) continue;
        for (int c = 0; c < m->columnCount(parent); ++c) {
            if ((tree && tree->isColumnHidden(c)) || (table && table->isColumnHidden(c))) continue;
            const QModelIndex i = m->index(r, c, parent);
            if (!m->data(i, Qt::DisplayRole).toString().isEmpty()) fn(i);
        }
        const QModelIndex first = m->index(r, 0, parent);
        if (tree && m->hasChildren(first) && tree->isExpanded(first)) EachCell(view, first, fn);
    }
}

}  // namespace cut_detail

// Every text a window shows that is cut at the size it shows at: labels, buttons and boxes'
// titles narrower than their text, column titles narrower than their section needs, and cells
// narrower than their row's text (with its check box and icon). What shows now counts.
inline std::vector<std::string> CutTextsShown(QWidget* window) {
    using namespace cut_detail;
    std::vector<std::string> out;
    const std::string form = Name(window);
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (w->window() != window || !w->isVisible()) continue;
        const std::string at = form + "/" + Name(w);
        if (auto* label = qobject_cast<QLabel*>(w)) {
            if (label->text().isEmpty() || !label->pixmap().isNull() || Qt::mightBeRichText(label->text())) continue;
            const std::string cut = LabelCut(label);
            if (!cut.empty()) out.push_back(form + "/" + cut);
            // A label that ends its text in an ellipsis, the whole text in its tip, cuts it too.
            else if (label->text().endsWith(QChar(0x2026)) && label->toolTip().size() >= label->text().size())
                out.push_back(at + " shows \"" + label->text().toStdString() + "\" of \"" + label->toolTip().toStdString() + "\"");
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            const QString text = Shown(b->text());
            if (text.isEmpty()) continue;
            auto* tb = qobject_cast<QToolButton*>(b);
            if (tb && (tb->toolButtonStyle() == Qt::ToolButtonIconOnly || !tb->icon().isNull())) continue;
            const int icon = b->icon().isNull() ? 0 : b->iconSize().width() + 4;
            int room = 0;
            if (qobject_cast<QCheckBox*>(b) || qobject_cast<QRadioButton*>(b)) {
                QStyleOptionButton opt;
                opt.initFrom(b);
                opt.text = b->text();
                opt.icon = b->icon();
                opt.iconSize = b->iconSize();
                const bool check = qobject_cast<QCheckBox*>(b) != nullptr;
                room = b->style()->subElementRect(check ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents, &opt, b).width();
            } else {
                // A push or tool button centres its text inside its frame.
                room = b->width() - 2 * b->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b);
            }
            const int need = Advance(b, text) + icon;
            if (room < need)
                out.push_back(at + " \"" + text.toStdString() + "\" in " + std::to_string(room) + " px, it needs " + std::to_string(need));
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            if (g->title().isEmpty()) continue;
            const int need = Advance(g, Shown(g->title())) + (g->isCheckable() ? 20 : 0) + 8;
            if (g->width() < need)
                out.push_back(at + " title \"" + g->title().toStdString() + "\" in " + std::to_string(g->width()) +
                              " px, it needs " + std::to_string(need));
        } else if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
            if (!view->model()) continue;
            QHeaderView* header = nullptr;
            if (auto* tree = qobject_cast<QTreeView*>(view)) header = tree->isHeaderHidden() ? nullptr : tree->header();
            else if (auto* table = qobject_cast<QTableView*>(view))
                header = table->horizontalHeader()->isHidden() ? nullptr : table->horizontalHeader();
            if (header)
                for (int c = 0; c < header->count(); ++c) {
                    if (header->isSectionHidden(c)) continue;
                    const QString title = view->model()->headerData(c, Qt::Horizontal).toString();
                    if (title.isEmpty()) continue;
                    const int need = header->sectionSizeHint(c);
                    if (header->sectionSize(c) < need)
                        out.push_back(at + " column title \"" + title.toStdString() + "\" in " +
                                      std::to_string(header->sectionSize(c)) + " px, it needs " + std::to_string(need));
                }
            // Cells: a list of one column without titles wraps or scrolls as the user sees fit.
            if (!header && !qobject_cast<QTreeView*>(view)) continue;
            EachCell(view, view->rootIndex(), [&](const QModelIndex& i) {
                QStyleOptionViewItem opt;
                opt.initFrom(view);
                opt.widget = view;
                opt.font = view->font();
                opt.fontMetrics = QFontMetrics(opt.font);
                const int icon = view->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, view);
                opt.decorationSize = view->iconSize().isValid() ? view->iconSize() : QSize(icon, icon);
                const int need = view->itemDelegateForIndex(i)->sizeHint(opt, i).width();
                const int has = view->visualRect(i).width();
                if (has < need)
                    out.push_back(at + " cell \"" + i.data().toString().toStdString() + "\" in " + std::to_string(has) +
                                  " px, it needs " + std::to_string(need));
            });
        }
    }
    return out;
}

// The same over every page of the window's page controls, each brought to the front as the user
// turns to it (a page never shown is never laid out), then the pages in front as they were.
inline std::vector<std::string> CutTexts(QWidget* window) {
    std::set<std::string> found;
    auto check = [&] {
        for (std::string& c : CutTextsShown(window)) found.insert(std::move(c));
    };
    check();
    for (QTabWidget* tabs : window->findChildren<QTabWidget*>()) {
        if (tabs->window() != window || !tabs->isVisible()) continue;
        const int was = tabs->currentIndex();
        for (int i = 0; i < tabs->count(); ++i) {
            if (i == was || !tabs->isTabEnabled(i)) continue;
            tabs->setCurrentIndex(i);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
            check();
        }
        tabs->setCurrentIndex(was);
        QCoreApplication::processEvents();
    }
    return std::vector<std::string>(found.begin(), found.end());
}

}  // namespace kvtest
