/*
 * Keeps at most one record-history, one alarm-history and one SD-card form open, each deleted on
 * close and watched through a QPointer that turns null then. InstallPlaybackForms wires the main
 * window's buttons and menu item to open them after a rights check, and puts SD-card, snapshot and
 * extended-OSD functions into the paint hooks; RemovePlaybackForms clears those hooks and the
 * alarm texts and deletes whatever forms are still open. The accessor functions return the current
 * forms, or null when none is open.
 */
#include "playback_forms.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include "alarms/alarm_mgr.h"
#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/tools.h"
#include "devices/remote_dev_base.h"
#include "media/frm_cam_tools_img2.h"
#include "media/frm_ext_osd_show_setting.h"
#include "media/frm_mgr_alarm.h"
#include "media/frm_mgr_rec.h"
#include "media/frm_remote_paint.h"
#include "media/frm_sd_925.h"
#include "media/image_make.h"

namespace {

// These read null once their window has closed and been deleted, after which the next open builds
// a fresh form.
QPointer<TfrmMgr_Rec> g_rec;
QPointer<TfrmMgr_Alarm> g_alarm;
QPointer<TfrmSD_925> g_sd;

// An existing form is only brought to the front; a new one gets a device-name lookup that answers
// false once the main window or the device is gone.
template <class F>
void OpenHistory(TfrmMain& Form, QPointer<F>& slot) {
    if (!slot) {
        slot = new F(nullptr);
        slot->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<TfrmMain> main(&Form);
        slot->SetOnGetDevName([main](const std::string& ID, std::string& Name) {
            auto dev = main ? main->FindDevByID(ID) : nullptr;
            if (!dev) return false;
            Name = dev->GetName();
            return true;
        });
    }
    slot->show();
    slot->raise();
    slot->activateWindow();
}

void ShowSDCard(TfrmMain& Form, const std::shared_ptr<TRemote_Dev_Base>& Device) {
    if (!Device || !TAuthData::CheckDeviceAccess(Device->GetID(), true)) return;
    // Only the cameras this operator may use, and only those the type-925 plug-in reaches (the P2P
    // cameras and type 918, whose tree menu offers the list), the chosen one always.
    std::vector<TSDDevice> list;
    for (const auto& d : Form.Devices())
        if (d && (d == Device || d->IsP2PUID() || d->GetDevType() == 918) &&
            TAuthData::CheckDeviceAccess(d->GetID(), false))
            list.push_back({d->GetName(), d->GetID(), d->GetAcc(), d->GetPwd(), d->GetAddress()});
    // Unlike the history forms, the SD-card form is rebuilt on each call so that it starts from
    // the new device list.
    if (g_sd) g_sd->close();
    g_sd = new TfrmSD_925(nullptr);
    g_sd->setAttribute(Qt::WA_DeleteOnClose);
    g_sd->SetDevices(list, Device->GetID());
    g_sd->show();
}

}  // namespace

TfrmMgr_Rec* RecordHistoryForm() { return g_rec.data(); }
TfrmMgr_Alarm* AlarmHistoryForm() { return g_alarm.data(); }
TfrmSD_925* SDCardForm() { return g_sd.data(); }

void InstallPlaybackForms(TfrmMain& Form) {
    TfrmMgr_Base::SetAlarmTexts({[](int Trigger) { return TAlarm_Mgr::TriggerText(Trigger, 0); },
                                 [](const std::string& A) { return TAlarm_Mgr::ActionListText(A); }});
    // &Form is the connection context, so these connections end when the main window is destroyed.
    QObject::connect(Form.btnRecordMgr, &QToolButton::clicked, &Form, [&Form] {
        if (TAuthData::CheckRight(Auth_ViewHis, true)) OpenHistory(Form, g_rec);
    });
    QObject::connect(Form.btnAlarmRec, &QToolButton::clicked, &Form, [&Form] {
        if (TAuthData::CheckRight(Auth_ViewAlarm, true)) OpenHistory(Form, g_alarm);
    });
    QObject::connect(Form.mnuSD, &QAction::triggered, &Form, [&Form] {
        ShowSDCard(Form, Form.DeviceOfNode(Form.TreeView->currentItem()));
    });

    // Starts from the current hooks so that the hooks not set here are kept.
    TPaintHooks hooks = PaintHooks();
    QPointer<TfrmMain> main(&Form);
    // The hook holds a QPointer, so once the main window is gone it does nothing.
    hooks.ShowSDCardFiles = [main](const std::shared_ptr<TRemote_Dev_Base>& Device) {
        if (main) ShowSDCard(*main, Device);
    };
    hooks.Snapshot = [](TfrmRemote_Paint&, const std::shared_ptr<TRemote_Dev_Base>& Device,
                        std::function<std::shared_ptr<const TDevPicture>()> Source) {
        // Source may be empty or return null; the picture callback then yields an empty QImage.
        TfrmCamTools_Img2* tool = TfrmCamTools_Img2::Instance(true);
        tool->SetOnGetPicture([Source]() -> QImage {
            auto pic = Source ? Source() : nullptr;
            if (!pic) return {};
            return DibToImage(pic->Bits.data(), pic->Bits.size(), pic->Header.biWidth, pic->Header.biHeight);
        });
        if (Device) {
            tool->SetNamePrefix(Device->GetName());
            // The picture is fetched here only to size the tool; a negative DIB height marks a
            // top-down bitmap, hence std::abs.
            if (auto pic = Source ? Source() : nullptr)
                tool->SetPictureSize(pic->Header.biWidth, std::abs(pic->Header.biHeight));
        }
        tool->spbCaptureBmpClick();
        tool->show();
        tool->raise();
    };
    hooks.ExtOSDDialog = [](QWidget* Owner, bool Show[9]) { return ShowExtOSDSetting(Owner, Show); };
    SetPaintHooks(std::move(hooks));
}

// Clears only the three hooks InstallPlaybackForms set and leaves the rest in place.
void RemovePlaybackForms() {
    TPaintHooks hooks = PaintHooks();
    hooks.ShowSDCardFiles = nullptr;
    hooks.Snapshot = nullptr;
    hooks.ExtOSDDialog = nullptr;
    SetPaintHooks(std::move(hooks));
    TfrmMgr_Base::SetAlarmTexts({});
    // Each form still open is closed and deleted at once, after which the QPointers read null.
    for (QWidget* w : std::initializer_list<QWidget*>{g_rec.data(), g_alarm.data(), g_sd.data(),
                                                      TfrmCamTools_Img2::Instance(false)})
        if (w) {
            w->close();
            delete w;
        }
}
