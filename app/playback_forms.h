// The main window's doors to the history forms, the SD-card browser and the snapshot tool.
#pragma once

class TfrmMain;
class TfrmMgr_Rec;
class TfrmMgr_Alarm;

// Connects btnRecordMgr, btnAlarmRec and mnuSD and installs the cells' snapshot, SD-card and
// extended-text hooks. RemovePlaybackForms undoes the hooks and closes the open forms.
void InstallPlaybackForms(TfrmMain& Form);
void RemovePlaybackForms();
// The open history forms (tests); nullptr when not open.
TfrmMgr_Rec* RecordHistoryForm();
TfrmMgr_Alarm* AlarmHistoryForm();
class TfrmSD_925;
TfrmSD_925* SDCardForm();
