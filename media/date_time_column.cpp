/*
 * Widens a tree column just enough for a full date and time in the list's font, its header title
 * and, once there are rows, its items.
 */
#include "media/date_time_column.h"

#include <algorithm>

#include <QFontMetrics>
#include <QHeaderView>
#include <QStyle>
#include <QTreeWidget>

namespace kv {

void FitDateTimeColumn(QTreeWidget* List, int Column) {
    if (!List || Column < 0 || Column >= List->columnCount()) return;
    const QFontMetrics fm(List->font());
    QChar widest('0');
    for (char c = '0'; c <= '9'; ++c)
        if (fm.horizontalAdvance(QChar(c)) > fm.horizontalAdvance(widest)) widest = QChar(c);
    QString sample = QStringLiteral("0000-00-00 00:00:00");
    sample.replace(QChar('0'), widest);
    // The style's focus-frame margin plus one pixel, counted on both sides; a space's width is
    // added on top of it below.
    const int margin = 2 * (List->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, List) + 1);
    int width = std::max(fm.horizontalAdvance(sample) + margin + fm.horizontalAdvance(QChar(' ')),
                         List->header()->sectionSizeHint(Column));
    if (List->topLevelItemCount() > 0)
        width = std::max(width, static_cast<QAbstractItemView*>(List)->sizeHintForColumn(Column));
    // Only ever grows the column, so a width the user set larger is kept.
    if (List->columnWidth(Column) < width) List->setColumnWidth(Column, width);
}

}  // namespace kv
