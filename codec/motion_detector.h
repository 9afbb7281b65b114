// Local motion detection over decoded pictures, behind the flat `dn_` interface the playback
// viewer and the devices call. Handles are table indexes; `dn_UnInit` waits for a sample in
// flight on another thread, so no callback follows its return.
//
// Level: percentage (0..100) of the area's 16 x 16 blocks whose mean brightness moved away from
// a slowly learned background. An alert is raised, in detect state only, when Level x 10 is
// above the threshold (0..600), at most once per second of picture time.
#pragma once

#include "dib.h"

#include <cstdint>

extern "C" {

typedef int32_t dn_handle;
typedef int32_t (*dn_alert_proc)(double Level, int32_t V1, int32_t V2, int32_t V3, void* User);
typedef int32_t (*dn_level_proc)(double Level, void* User);

struct dn_guid { uint32_t Data1; uint16_t Data2, Data3; uint8_t Data4[8]; };

// The RGB24 media subtype, the only one accepted by dn_OnConnected.
extern const dn_guid DN_MEDIASUBTYPE_RGB24;

dn_handle dn_Init(void);
void dn_UnInit(dn_handle h);
void dn_SetOpitimizeMode(dn_handle h, int32_t mode);
void dn_OnConnected(dn_handle h, const kv::BitmapInfoHeader* fmt, dn_guid subtype);
void dn_OnSample(dn_handle h, const uint8_t* bits, const kv::BitmapInfoHeader* fmt, int64_t time100ns,
                 void* user);
void dn_SetThreshold(dn_handle h, int32_t threshold);
int32_t dn_SetDetectState(dn_handle h, int32_t state);   // 2 detect, 0 idle; answers the old state
void dn_SetOnAlertCallBack(dn_handle h, dn_alert_proc proc, void* user);
void dn_SetOnGetThresholdCallBack(dn_handle h, dn_level_proc proc, void* user);
void dn_SetAreaApply(dn_handle h, int32_t apply);
void dn_SetAreaFile(dn_handle h, const char* path);     // 24-bit BMP, black = area; "" none

}  // extern "C"
