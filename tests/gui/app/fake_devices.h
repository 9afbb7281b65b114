#pragma once
// Devices of the tests' own for the main window's tests: built from real Devs rows and per-device
// files like every device, but with no stream thread; Start and Stop only change the state.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/frm_main.h"
#include "core/auth_data.h"
#include "devices/remote_dev_base.h"
#include "platform/ini_file.h"

namespace apptest {

class FakeDev : public TRemote_Dev_Base {
public:
    FakeDev(const std::string& id, int type, const kv::IniFile& ini, const TDevRow& row)
        : TRemote_Dev_Base(id, 0, type, &ini, &row) {
        FinishCreate(&ini);
    }
    void Tick(int IntervalMs) override {
        ++ticks;
        lastInterval = IntervalMs;
        if (onTick) onTick();
    }
    bool IsRelayTimeUp() override { return relayUp; }
    std::shared_ptr<const TDevPicture> GetSnapshot(bool) override { return picture; }
    void StopRecInPath(const std::string& Path) override { stoppedPaths.push_back(Path); }

    std::atomic<int> ticks{0};
    int lastInterval = 0;
    bool relayUp = false;
    std::function<void()> onTick;
    std::shared_ptr<const TDevPicture> picture;
    std::vector<std::string> stoppedPaths;
    void SetRecorder(std::unique_ptr<TRecMgrIntf> Rec) { FRecMgr = std::move(Rec); }
    void ShortcutAction() override { ++shortcuts; }
    bool Start() override { FStarted = true; return true; }
    bool Stop() override { FStarted = false; FConnState = CONNSTATE_IDLE; return true; }
    void SetConnected() { FConnState = CONNSTATE_CONNECTED; }
    void SetGroupOnFull(bool on) { FDisconnGroupOnFull = on; }
    int shortcuts = 0;
};

// Makes FakeDev for every type but 77 (a type without a device class).
inline void UseFakeDevices() {
    TfrmMain::SetDeviceCreator([](int Type, int, const kv::IniFile& Ini, const std::string& ID, const TDevRow& R)
                                   -> std::shared_ptr<TRemote_Dev_Base> {
        if (Type == 77) return nullptr;
        return std::make_shared<FakeDev>(ID, Type, Ini, R);
    });
}

}  // namespace apptest
