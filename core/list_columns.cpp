/*
 * Keeps each visible column of a tree widget at least as wide as its title and rows need. A
 * ColumnKeeper, made a child of the list, turns the model's row, data, header and column signals
 * into a single zero-delay timer, and Fit then widens any column that is too narrow.
 * KeepColumnsWhole attaches at most one keeper per list, found by its object name.
 */
#include "core/list_columns.h"

#include <algorithm>

#include <QHeaderView>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>

namespace kv {

namespace {

class ColumnKeeper : public QObject {
public:
    explicit ColumnKeeper(QTreeWidget* List) : QObject(List), list_(List) {
        setObjectName(QStringLiteral("kvColumnKeeper"));
        QAbstractItemModel* m = List->model();
        connect(m, &QAbstractItemModel::rowsInserted, this, [this] { Schedule(); });
        connect(m, &QAbstractItemModel::dataChanged, this, [this] { Schedule(); });
        connect(m, &QAbstractItemModel::headerDataChanged, this, [this] { Schedule(); });
        connect(m, &QAbstractItemModel::columnsInserted, this, [this] { Schedule(); });
        Schedule();
    }

private:
    void Schedule() {
        // A burst of signals, such as many inserted rows, queues only one fit until the timer
        // runs.
        if (pending_) return;
        pending_ = true;
        QTimer::singleShot(0, this, [this] {
            pending_ = false;
            Fit();
        });
    }

    void Fit() {
        QTreeWidget* l = list_;
        // The QPointer is null once the list is destroyed.
        if (!l || l->isHeaderHidden()) return;
        for (int c = 0; c < l->columnCount(); ++c) {
            if (l->isColumnHidden(c)) continue;
            int need = l->header()->sectionSizeHint(c);
            // Called through the base class, where sizeHintForColumn is public, and only when rows
            // exist.
            if (l->topLevelItemCount() > 0) need = std::max(need, static_cast<QAbstractItemView*>(l)->sizeHintForColumn(c));
            // The stretched last column too: with no room left for it, the list scrolls to it.
            if (l->columnWidth(c) < need) l->setColumnWidth(c, need);
        }
    }

    QPointer<QTreeWidget> list_;
    bool pending_ = false;
};

}  // namespace

void KeepColumnsWhole(QTreeWidget* List) {
    // The keeper's object name lets a repeated call find it among direct children and return.
    if (!List || List->findChild<ColumnKeeper*>(QStringLiteral("kvColumnKeeper"), Qt::FindDirectChildrenOnly)) return;
    new ColumnKeeper(List);
}

}  // namespace kv
