#pragma once
// Constants and small records shared by the device layer and the subsystems that use it.

#include <cstdint>
#include <string>
#include <vector>

#include "dev_api.h"
#include "core/messages_ids.h"
#include "platform/date_time.h"

// Device error bits (a device keeps them beside its connection state; 4 is never set).
constexpr int ERRTYPE_VIDEO = 1;
constexpr int ERRTYPE_PWD = 2;
constexpr int ERRTYPE_CONNECT = 8;
constexpr int ERRTYPE_CONNSERVER = 0x10;
constexpr int ERRTYPE_SERVEROTHER = 0x20;

// Connection state bits of a device.
constexpr int CONNSTATE_IDLE = 0;
constexpr int CONNSTATE_CONNECTING = 0x10;
constexpr int CONNSTATE_CONNECTED = 0x20;

// Alarm triggers (the alarm states ALARM_STATE_* are with the message numbers in core).
constexpr int TRIGGER_MOTION = 1;
constexpr int TRIGGER_INPUT = 2;
constexpr int TRIGGER_SENSOR = 3;

// Contact data of a device node, in the stored order.
struct TAttInfo {
    std::string User, Addr, Tel, Memo, User2, Tel2, User3, Tel3, CheckInfo, dtStart, dtEnd;
};

// One of the nine extended on-screen text lines of a device.
struct TOSDInfo {
    bool Show = true;
    int Pos = -1;   // anchor 0..8 as in the renderer; -1 = line not set
    int X = 0;
    int Y = 0;
    std::string Text;
};

struct TCruisePos {
    int Pos = 0;    // preset number, 1-based
    int Time = 0;   // dwell in seconds
};

struct TCruise {
    std::string Name;
    std::vector<TCruisePos> Points;
};

// What an alarm source hands to RaiseAlarm besides the trigger: the input number, or for a sensor
// alarm the camera's record (Data/Len, valid during the call only).
struct TAlarmInfo {
    int32_t Value = 0;
    const void* Data = nullptr;
    size_t Len = 0;
};

// A decoded picture: 24-bit bottom-up B,G,R rows with its header. Shared read-only once handed out.
struct TDevPicture {
    BITMAPINFOHEADER Header{};
    std::vector<uint8_t> Bits;
};

// Result of the ID-server lookups.
struct TDevIPInfo {
    bool Found = false;
    std::string ChannelName;
    std::string WanHost;
    int Port = 0;
    std::string Host;
    std::string LanHost;
    std::string ClientHost;
    int ClientPort = 0;
    int DataPort = 8168;
    uint16_t UsePort = 0;
    int LanPort = 0;
    int Mode = 1;           // 1 direct, 2 mapped UDP port, 4 relayed
    std::string Model;
    bool Relayed = false;
    bool UseLan = false;
};
