// The recording history: normal recordings of table rec, played in the embedded viewer.
#pragma once

#include "media/frm_mgr_base.h"

class TfrmMgr_Rec : public TfrmMgr_Base {
public:
    explicit TfrmMgr_Rec(QWidget* parent = nullptr);
};
