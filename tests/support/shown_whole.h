#pragma once
// Whether a widget shows its text whole, measured as the widget lays the text out when it paints:
// each answers "" when it does, else what the user sees cut and by how much.

#include <cmath>
#include <string>

#include <QAbstractItemView>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QStyleOptionViewItem>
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

}  // namespace kvtest
