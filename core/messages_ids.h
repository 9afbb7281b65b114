#pragma once
// Window message numbers. The numbers are fixed; the same number may mean different things to
// different receivers, so the message layer dispatches per receiver.

#include <cstdint>

// Windows' own numbers that the main window handles.
inline constexpr uint32_t WM_MOVE = 3;
inline constexpr uint32_t WM_NCMOUSEMOVE = 160;

// Main window.
inline constexpr uint32_t WM_REPOST_TO_WINDOW = 1025;     // wParam window handle: post 1025 on to it
inline constexpr uint32_t WM_SAVE_DEVICE_SNAPSHOT = 1314; // wParam device ID, lParam snapshot record
inline constexpr uint32_t WM_DEVICE_ALARM = 1315;         // wParam device, lParam ALARM_STATE_*
inline constexpr uint32_t WM_DEVICE_STATUS = 1319;        // lParam device
inline constexpr uint32_t WM_UPDATE_CHECK_DONE = 1321;    // wParam 0 downloaded, 1 no connection, 2 unusable
inline constexpr uint32_t WM_STORAGE_LOW = 1325;          // wParam folder index, lParam folder path
inline constexpr uint32_t WM_EXTERNAL_ALARM = 3126;       // lParam external-alarm record
inline constexpr uint32_t WM_SET_DEVICE_EXT_OSD = 3127;   // lParam OSD record
inline constexpr uint32_t WM_DLL910_RELEASE = 5026;
inline constexpr uint32_t WM_DLL910_CREATE = 5027;

// Video cells.
inline constexpr uint32_t WM_VIEW_FORMAT = 1044;
inline constexpr uint32_t WM_VIEW_FORMAT_PENDING = 1047;
inline constexpr uint32_t WM_PANE_SETTINGS_CHANGED = 2024;

// Players and the playback viewer.
inline constexpr uint32_t WM_PLAYER_STATE = 1025;
inline constexpr uint32_t WM_PLAYBACK_MOTION_ALERT = 1315;
inline constexpr uint32_t WM_PLAYBACK_MOTION_LEVEL = 2024;

// Online services, forms.
inline constexpr uint32_t WM_DDNS_STATE = 1025;
inline constexpr uint32_t WM_PARAMSET_PARAM_ARRIVED = 3127;
inline constexpr uint32_t WM_FINDER_DEVICE_FOUND = 2126;
inline constexpr uint32_t WM_USERMGR_PROBE = 2171;

// lParam of WM_DEVICE_ALARM.
inline constexpr int ALARM_STATE_END = 0;
inline constexpr int ALARM_STATE_START = 1;
inline constexpr int ALARM_STATE_TICK = 2;
