// The alarm history: rows of table Alarm, marked read when looked at, with the alarm folder's
// pictures and recordings in the embedded viewer.
#pragma once

#include "media/frm_mgr_base.h"

class TfrmMgr_Alarm : public TfrmMgr_Base {
public:
    explicit TfrmMgr_Alarm(QWidget* parent = nullptr);
};
