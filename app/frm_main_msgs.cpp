// The main window's housekeeping timer, its window messages and its keys.
#include <cstring>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QTimer>
#include <QTreeWidget>

#include "alarms/alarm_mgr.h"
#include "app/frm_main.h"
#include "media/image_make.h"
#include "app/main_msg_records.h"
#include "core/auth_data.h"
#include "core/messages_ids.h"
#include "core/settings.h"
#include "core/tools.h"
#include "devices/dev_dll_910.h"
#include "devices/remote_dev_base.h"
#include "codec/jpeg.h"
#include "media/split_show.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/heap_trimmer.h"

namespace {

int g_reentryCloseDelayMs = 100000;

// A zero-terminated text of at most Size bytes (a missing terminator ends it at Size).
std::string BoundedText(const char* text, size_t size) { return text ? std::string(text, strnlen(text, size)) : ""; }

}  // namespace

void TfrmMain::SetReentryCloseDelay(int ms) { g_reentryCloseDelayMs = ms < 0 ? 0 : ms; }

// ---------------------------------------------------------------------------------------------
// Timer

void TfrmMain::Timer1Timer() {
    if (walking_) {
        // Entered again from a message loop that ran inside a device's tick: no second walk.
        ++FTimerEntries;
        return;
    }
    if (!FTrayChecked) {
        FTrayChecked = true;
        if (IsAutoRun()) GoToTray();
    }
    const int entries = FTimerEntries++;
    int errors = 0;
    walking_ = true;
    {
        std::lock_guard<std::recursive_mutex> g(FDevListLock);
        // A copy keeps every device alive for the walk even if one is removed meanwhile.
        const std::vector<std::shared_ptr<TRemote_Dev_Base>> devices = FDevList;
        for (const auto& dev : devices) {
            try {
                dev->Tick(Timer1->interval());
                const bool error = dev->HasDevError() ||
                                   (dev->GetErrorBits() & (ERRTYPE_VIDEO | ERRTYPE_PWD | ERRTYPE_CONNECT)) != 0;
                if (error) {
                    RefreshDevNode(dev.get());
                    if (dev->GetErrAlarmActive()) ++errors;
                }
                if (dev->IsStarted() && dev->IsRelayTimeUp()) {
                    StopDevice(dev);
                    kv::EventLog::Write(dev->GetID(), GetCurUserName(), "IDS_LOG_RELAYSTOP");
                }
            } catch (...) {
            }
        }
    }
    walking_ = false;
    if (FTimerEntries != entries + 1 && !reentered_) {
        // The walk was entered twice: the program closes in its normal order after the wait. The
        // wait is a timer, so nothing sleeps and no lock is held meanwhile.
        reentered_ = true;
        Timer1->stop();
        QTimer::singleShot(g_reentryCloseDelayMs, this, [this] {
            close();
            QCoreApplication::quit();
        });
    }
    ++FTickCount;
    if (GAlarmSound.load() && FTickCount % 3 == 0 && errors > 0) TTools::PlayWavResource("DEVERRALARM");
    // What a storm of alarms or a reconnect round freed inside the heap goes back to the system
    // now and then; malloc keeps it resident otherwise.
    static kv::HeapTrimmer trimmer(kv::SystemClock::Instance());
    trimmer.Tick();
}

// ---------------------------------------------------------------------------------------------
// Messages

std::shared_ptr<TRemote_Dev_Base> TfrmMain::DeviceOfMessage(const kv::Message& m) {
    // Messages name a device by ID and weak reference; one deleted meanwhile is dropped.
    auto* d = static_cast<TDeviceMsgData*>(m.data.get());
    if (!d) return nullptr;
    std::shared_ptr<TRemote_Dev_Base> dev = d->Device.lock();
    if (!dev || !HasDevice(dev.get())) return nullptr;
    return dev;
}

intptr_t TfrmMain::WndProc(const kv::Message& m) {
    switch (m.msg) {
    case WM_REPOST_TO_WINDOW:
        // The message layer drops a handle that is not (or no longer) a receiver.
        kv::PostMessage(static_cast<kv::MsgHandle>(m.wParam), WM_REPOST_TO_WINDOW, 0, m.lParam, m.data);
        return 0;
    case WM_DEVICE_STATUS:
        return WMDeviceStatus(m);
    case WM_DEVICE_ALARM:
        return WMDeviceAlarm(m);
    case WM_STORAGE_LOW:
        return WMStorageLow(m);
    case WM_UPDATE_CHECK_DONE:
        return WMUpdateCheckDone(m);
    case WM_SAVE_DEVICE_SNAPSHOT:
        return WMSaveDeviceSnapshot(m);
    case WM_EXTERNAL_ALARM:
        return WMExternalAlarm(m);
    case WM_SET_DEVICE_EXT_OSD:
        return WMSetDeviceExtOSD(m);
    case WM_DLL910_CREATE:
    case WM_DLL910_RELEASE:
        // The 910 library's connection objects live on this thread.
        return HandleDll910Message(m);
    default:
        return 0;
    }
}

intptr_t TfrmMain::WMDeviceStatus(const kv::Message& m) {
    if (!FSplitShow) return 0;
    auto dev = DeviceOfMessage(m);
    if (!dev) return 0;
    if (TfrmRemote_Paint* pane = FSplitShow->FindPane(dev.get())) pane->SetStatusText(dev->GetStatusText());
    RefreshDevNode(dev.get());
    TalkFollowStatus(dev.get());
    return 0;
}

intptr_t TfrmMain::WMDeviceAlarm(const kv::Message& m) {
    // Alarms are ignored once the main timer is off (closing) and before the wall exists.
    if (!Timer1->isActive() || !FSplitShow) return 0;
    auto dev = DeviceOfMessage(m);
    if (!dev) return 0;
    std::vector<std::shared_ptr<TRemote_Dev_Base>> devices;
    {
        std::lock_guard<std::recursive_mutex> g(FDevListLock);
        devices = FDevList;
    }
    // The cells of the device get the state; the answer is the device to bring into view.
    std::shared_ptr<TRemote_Dev_Base> show;
    try {
        show = DispatchDeviceAlarm(m.data, m.lParam, devices);
    } catch (...) {
        return 0;
    }
    if (m.lParam == ALARM_STATE_END) FSplitShow->SetGroupFlag(dev.get(), 0);
    RefreshDevNode(dev.get());
    if (!show || show != dev) return 0;
    QTreeWidgetItem* node = FindDevNode(dev.get());
    FSplitShow->SetGroupFlag(dev.get(), 1);
    FSplitShow->ShowDevicePage(dev.get(), dev->GetIndex() - 1);
    FSplitShow->SelectDevicePane(dev.get());
    UpdatePageButtons();
    if (node) TreeView->scrollToItem(node, QAbstractItemView::PositionAtTop);
    return 0;
}

intptr_t TfrmMain::WMStorageLow(const kv::Message& m) {
    if (!devListMade_ || m.lParam == 0) return 0;   // no device list yet (login still running) or any more
    const std::string folder = BoundedText(reinterpret_cast<const char*>(m.lParam), 4096);
    if (folder.empty()) return 0;
    std::lock_guard<std::recursive_mutex> g(FDevListLock);
    for (const auto& dev : FDevList) {
        try {
            dev->StopRecInPath(folder);
        } catch (...) {
        }
    }
    return 0;
}

intptr_t TfrmMain::WMSaveDeviceSnapshot(const kv::Message& m) {
    if (m.wParam == 0 || m.lParam == 0) return -1;
    const std::string id = BoundedText(reinterpret_cast<const char*>(m.wParam), 256);
    const auto* rec = reinterpret_cast<const TSnapshotRecord*>(m.lParam);
    const std::string path = BoundedText(rec->path, 4096);
    auto dev = FindDevByID(id);
    if (!dev || path.empty()) return -1;
    std::shared_ptr<const TDevPicture> pic;
    try {
        pic = dev->GetSnapshot(true);
    } catch (...) {
        return -1;
    }
    if (!pic) return -1;
    const int w = pic->Header.biWidth;
    const int h = std::abs(pic->Header.biHeight);
    const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t(3);
    if (w <= 0 || h <= 0 || pic->Bits.size() < stride * static_cast<size_t>(h)) return -1;
    const bool bottomUp = pic->Header.biHeight > 0;
    bool saved = false;
    if (rec->mode == 1 || rec->mode == 2) {
        // Scaled into the largest width and height as a 1-bit file (0), JPEG (1) or GIF (2).
        saved = SaveScaledImage(DibToImage(pic->Bits.data(), pic->Bits.size(), w, pic->Header.biHeight), rec->kind,
                                rec->maxWidth, rec->maxHeight, path);
    } else {
        saved = kv::SaveJpeg(path, pic->Bits.data(), w, h, stride, bottomUp);
    }
    // Success only when the file was written.
    return saved ? 0 : -1;
}

intptr_t TfrmMain::WMExternalAlarm(const kv::Message& m) {
    if (!Timer1->isActive() || m.lParam == 0) return 0;
    const auto* rec = reinterpret_cast<const TExternalAlarmRecord*>(m.lParam);
    auto dev = FindDevByAddr(BoundedText(rec->key, 256));
    if (!dev || !dev->IsStarted()) return 0;
    TAlarmInfo info;
    info.Value = rec->param;
    dev->RaiseAlarm(dev.get(), true, rec->trigger, info, 0);
    return 0;
}

intptr_t TfrmMain::WMSetDeviceExtOSD(const kv::Message& m) {
    if (m.lParam == 0) return -1;
    const auto* rec = reinterpret_cast<const TExtOSDRecord*>(m.lParam);
    if (rec->kind != 1) return -1;
    if (rec->line < 0 || rec->line > 8) return -1;
    std::shared_ptr<TRemote_Dev_Base> dev;
    const std::string id = BoundedText(rec->id, sizeof(rec->id));
    if (!id.empty()) dev = FindDevByID(id);
    if (!dev) dev = FindDevByAddr(BoundedText(rec->key, sizeof(rec->key)));
    if (!dev) dev = FindDevInText(BoundedText(rec->addrText, sizeof(rec->addrText)));
    if (!dev) return -1;
    std::string text = BoundedText(rec->text, sizeof(rec->text));
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += "\r\n";
            ++i;
        } else {
            out += text[i];
        }
    }
    dev->SetOSDLine(rec->line, rec->pos, out, rec->x, rec->y);
    if (FSplitShow)
        if (TfrmRemote_Paint* pane = FSplitShow->FindPane(dev.get())) pane->LoadExtOSD();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Keys

bool TfrmMain::HandleShortcut(QKeyEvent* e) {
    if (!isVisible() || !created_ || closed_) return false;
    // A single pane in full screen of its own takes the keys, unless the wall is in full screen.
    if (!fullForm_ && FSplitShow && FSplitShow->GetFullScreenPane()) return false;
    const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
    const int key = e->key();
    if (mods == Qt::NoModifier && key == Qt::Key_F1) {
        mnuHelpClick();
        return true;
    }
    if (mods == (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier) && key == Qt::Key_B) {
        TfrmRemote_Paint* selected = FSplitShow ? FSplitShow->GetSelectedPane() : nullptr;
        if (selected && selected->GetDevice()) {
            selected->GetDevice()->ShortcutAction();
            return true;
        }
    }
    if ((mods & ~Qt::ShiftModifier) == (Qt::ControlModifier | Qt::AltModifier) && key == GShowKey.load()) {
        HideCommand();
        return true;
    }
    if (mods == Qt::NoModifier && key == Qt::Key_F5) {
        StartAll(false);
        return true;
    }
    if (mods == Qt::NoModifier && key == Qt::Key_F6) {
        StopAll(true);
        return true;
    }
    TfrmRemote_Paint* pane = FSplitShow ? FSplitShow->GetSelectedPane() : nullptr;
    // Ctrl with the arrows, plus and minus; the main keyboard's plus and minus keys may need
    // Shift ("+" on "=", "_" on "-"), so Shift is allowed beside Ctrl.
    if ((mods & ~Qt::ShiftModifier) == Qt::ControlModifier && pane) {
        // The cell's own directions: up (0, -5), left (-5, 0), right (5, 0), down (0, 5).
        switch (key) {
        case Qt::Key_Up: pane->StartMove(0, 0, 31, -5); return false;
        case Qt::Key_Left: pane->StartMove(1, -5, 31, 0); return false;
        case Qt::Key_Right: pane->StartMove(2, 5, 31, 0); return false;
        case Qt::Key_Down: pane->StartMove(3, 0, 31, 5); return false;
        case Qt::Key_Plus:
        case Qt::Key_Equal: pane->StartZoom(26, 31); return false;
        case Qt::Key_Minus:
        case Qt::Key_Underscore: pane->StartZoom(27, 31); return false;
        default: break;
        }
    }
    if (mods != Qt::NoModifier || !FSplitShow) return false;
    if (key == Qt::Key_F && !fullForm_) {
        spbFullScrnClick();
        return true;
    }
    if (TreeView->hasFocus()) return false;
    switch (key) {
    case Qt::Key_PageDown:
    case Qt::Key_PageUp:
        TurnPage(key == Qt::Key_PageDown);
        return true;
    case Qt::Key_Left:
    case Qt::Key_Up:
        FSplitShow->SelectNextPane(false);
        return true;
    case Qt::Key_Right:
    case Qt::Key_Down:
        FSplitShow->SelectNextPane(true);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (pane) pane->plShowDblClick();
        return true;
    default:
        return false;
    }
}
