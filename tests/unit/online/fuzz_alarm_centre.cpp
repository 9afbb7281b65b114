// Datagrams pushed to the alarm-centre client: any bytes are read without a crash.
#include <cstdint>
#include <string>

#include "online/alarmcentre/client_alarm_reg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TServerAlarmInfo info;
    TClientAlarmReg::ParseAlarm(std::string(reinterpret_cast<const char*>(data), size), info);
    return 0;
}
