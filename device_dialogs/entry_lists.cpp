/*
 * Builds and edits the recording-schedule list. The view's rows and the Times vector are kept in
 * the same order, so row i shows Times[i].
 */
#include "device_dialogs/entry_lists.h"

#include "device_dialogs/rec_time_add.h"

int CurrentRow(QTreeWidget* View) {
    QTreeWidgetItem* r = View->currentItem();
    // Only top-level rows count; with no current item the result is -1.
    return r ? View->indexOfTopLevelItem(r) : -1;
}

namespace {

void ShowRecTime(QTreeWidgetItem* Row, const TRecTimeItem& Item) {
    Row->setText(0, QString::fromStdString(TRec_Mgr::ScheduleItemCaption(Item)));
    Row->setText(1, QString::fromStdString(TRec_Mgr::ScheduleItemTimeText(Item)));
}

}  // namespace

void AppendRecTime(QTreeWidget* View, TRecTimes& Times, const TRecTimeItem& Item, bool Select) {
    // The entry is copied into a new heap item, and the row goes at the end so its index matches
    // the copy's.
    Times.push_back(std::make_unique<TRecTimeItem>(Item));
    auto* row = new QTreeWidgetItem(View);
    ShowRecTime(row, Item);
    if (Select) View->setCurrentItem(row);
}

bool AddRecTime(QWidget* Owner, QTreeWidget* View, TRecTimes& Times) {
    TRecTimeItem item;
    for (auto& d : item.Days) d = 1;
    // The defaults the header calls every day, the whole day.
    item.Start = 0.0;
    item.End = 0.9999958333;
    TfrmRecTime_Add dlg(Owner);
    dlg.setWindowTitle(QString::fromStdString(GetResString("IDS_RECTIME_ADD")));
    dlg.SetEntry(&item);
    // Any result other than 1 leaves both the list and the view unchanged.
    if (kv::RunDialog(dlg) != 1) return false;
    AppendRecTime(View, Times, item, true);
    return true;
}

void ModifyRecTime(QWidget* Owner, QTreeWidget* View, TRecTimes& Times) {
    const int i = CurrentRow(View);
    if (i < 0 || i >= static_cast<int>(Times.size())) return;
    TfrmRecTime_Add dlg(Owner);
    dlg.setWindowTitle(QString::fromStdString(GetResString("IDS_RECTIME_MODIFY")));
    // The form gets the stored entry itself, not a copy. On OK only the row's text is redrawn from
    // it.
    dlg.SetEntry(Times[i].get());
    if (kv::RunDialog(dlg) == 1) ShowRecTime(View->topLevelItem(i), *Times[i]);
}
