#pragma once
// The entry lists of the settings dialogs (recording schedule, alarm schedule, actions): row i of
// the view shows Copies[i], the dialog's own copy of the entry, saved only on OK.

#include <QTreeWidget>

#include <memory>
#include <string>
#include <vector>

#include "core/lang.h"
#include "device_dialogs/dlg_util.h"
#include "devices/rec_mgr.h"

class QWidget;

// The index of the view's current row, or -1.
int CurrentRow(QTreeWidget* View);

// Delete (after the confirmation of ConfirmKey) the current row and its copy.
template <class T>
void DeleteEntryRow(QWidget* Owner, QTreeWidget* View, std::vector<T>& Copies, const char* ConfirmKey) {
    const int i = CurrentRow(View);
    if (i < 0 || i >= static_cast<int>(Copies.size())) return;
    if (kv::DlgMessage(GetResString(ConfirmKey), "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION, Owner) != kv::IDYES)
        return;
    Copies.erase(Copies.begin() + i);
    delete View->takeTopLevelItem(i);
}

// Clear (after the confirmation of ConfirmKey) every row and copy.
template <class T>
void ClearEntryRows(QWidget* Owner, QTreeWidget* View, std::vector<T>& Copies, const char* ConfirmKey) {
    if (View->topLevelItemCount() == 0) return;
    if (kv::DlgMessage(GetResString(ConfirmKey), "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION, Owner) != kv::IDYES)
        return;
    Copies.clear();
    View->clear();
}

// The recording schedule's entries.
using TRecTimes = std::vector<std::unique_ptr<TRecTimeItem>>;
// A row for a copy of Item at the end.
void AppendRecTime(QTreeWidget* View, TRecTimes& Times, const TRecTimeItem& Item, bool Select);
// The add form for a new entry (every day, the whole day); appended and selected when confirmed.
bool AddRecTime(QWidget* Owner, QTreeWidget* View, TRecTimes& Times);
// The modify form for the current row's entry.
void ModifyRecTime(QWidget* Owner, QTreeWidget* View, TRecTimes& Times);
