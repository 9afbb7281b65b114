#pragma once
// An alarm manager for device tests whose schedule always has an active entry: it counts the
// alarms its device starts and ends and keeps the last trigger and time.

#include <atomic>

#include "devices/device_services.h"

namespace kvtest {

class CountingAlarmMgr : public TAlarmMgrIntf {
public:
    bool StartAlarm(int Trigger, const TAlarmInfo&, kv::TDateTime Time) override {
        trigger = Trigger;
        time = Time;
        ++starts;
        return true;
    }
    void EndAlarm() override { ++ends; }
    void AlarmTimer(int) override {}
    bool IsAlarming() const override { return false; }
    bool IsSnapshotting() const override { return false; }
    void SetAlarmEnabled(bool) override {}
    bool FindActiveEntry(int, int) override { return true; }
    TRecMgrIntf* GetRecMgr() override { return nullptr; }

    std::atomic<int> starts{0}, ends{0}, trigger{0};
    std::atomic<double> time{0};
};

}  // namespace kvtest
