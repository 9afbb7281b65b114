#pragma once
// A camsim camera (password "pw") made a stored P2P device of type 922 with the settings text
// Ini, its managers on a manual clock and saving below a folder of its own; the recording options
// are set for every recording manager made from now on.

#include <memory>
#include <string>

#include "alarms/alarm_mgr.h"
#include "alarms_fixture.h"
#include "camsim/camsim.h"
#include "devices/rec_mgr.h"
#include "support/stored_device.h"

namespace almtest {

struct LiveCamera {
    kv::ManualClock clock;
    std::string root;
    std::shared_ptr<TRemote_Dev_Base> dev;
    TDeviceFactoriesPtr managers;

    LiveCamera(const std::string& camId, const std::string& id, const std::string& ini, TRec_Mgr::Options ro = {},
               int subSizeCode = -1, TMailOptions mail = {}) {
        Sim();
        root = NewDir(id);
        const std::string r = root;
        managers = InstallManagers(
            &clock,
            [r](std::string& f) {
                f = r;
                return true;
            },
            ro, mail);
        camsim::CameraConfig c;
        c.id = camId;
        c.password = "pw";
        c.subSizeCode = subSizeCode;
        Sim().AddCamera(c);
        dev = kvtest::MakeStoredDevice(AppDir(), {.Type = 922, .ID = id, .Address = camId, .Password = "pw", .IniText = ini,
                                              .Factories = managers});
    }
    ~LiveCamera() {
        if (dev) dev->Stop();
        dev.reset();
    }
    TRec_Mgr* Rec() { return dynamic_cast<TRec_Mgr*>(dev->GetRecMgr(false)); }
    TAlarm_Mgr* Alarms() { return dynamic_cast<TAlarm_Mgr*>(dev->GetAlarmMgr()); }
    bool Connected() {
        return WaitUntil([&] { return dev->IsConnected() && dev->GetFrameBuffer(false) != nullptr; });
    }
};

}  // namespace almtest
