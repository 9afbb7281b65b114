/* The entry points of the two outside camera libraries whose names match the plug-in interface
 * of dev_api.h but whose argument lists differ: "910/mpeg4zy.so" and "913/DevDll_913.so".
 * Function-pointer types only (C linkage): the bindings resolve each name with dlsym, and a
 * library built for tests checks its definitions against them. Handles and user values are
 * pointer-sized; the callback types and records are those of dev_api.h. */
#pragma once

#include <stdint.h>

#include "dev_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Shared by both libraries */
typedef TDevHandle (*T910913_Init)(void);
typedef void (*T910913_Unit)(TDevHandle* Handle);
typedef int32_t (*T910913_DisConnect)(TDevHandle h);
typedef void (*T910913_SetOnStatus)(TDevHandle h, TDevStatusProc Proc, void* User);
typedef void (*T910913_SetOnConnected)(TDevHandle h, TDevConnectedProc Proc, void* User);
typedef void (*T910913_SetOnData)(TDevHandle h, TDevDataProc Proc, void* User);
typedef void (*T910913_SetOnAlarm)(TDevHandle h, TDevAlarmProc Proc, void* User);
typedef int32_t (*T910913_put_vrate)(TDevHandle h, double Rate);
typedef int32_t (*T910913_put_devname)(TDevHandle h, const char* Name);
typedef int32_t (*T910913_StartRec)(TDevHandle h, int32_t Slot, const char* FileName, uint8_t TurnImage);
typedef int32_t (*T910913_StopRec)(TDevHandle h, int32_t Slot);

/* Type 910 ("mpeg4zy") */
typedef int32_t (*T910_Connect)(TDevHandle h, int32_t Mode);            /* 0 = connected */
typedef int32_t (*T910_Start)(TDevHandle h);                            /* 0 = started */
typedef int32_t (*T910_put_IP)(TDevHandle h, const char* ID, const char* Address, uint16_t Port,
                               uint16_t DataPort, uint16_t CtrlPort, uint16_t AlarmPort);
typedef int32_t (*T910_put_auth)(TDevHandle h, const char* User, const char* Password);
typedef double (*T910_GetRate)(TDevHandle h);                           /* dev_GetFrameRate, dev_GetDataRate */
typedef void (*T910_SetCache)(TDevHandle h, int32_t Frames);
typedef int32_t (*T910_StartDec)(TDevHandle h);
typedef void (*T910_StopDec)(TDevHandle h);
typedef int32_t (*T910_StartAudio)(TDevHandle h);                       /* also dev_StopAudio */
typedef int32_t (*T910_PTZ)(TDevHandle h, int32_t Command, int32_t Param);
typedef int32_t (*T910_DecodeOneFrame)(TDevHandle h, const uint8_t* Data, int32_t Len, uint8_t* RgbOut);
typedef int32_t (*T910_DecodeAudio)(TDevHandle h, const uint8_t* Data, int32_t Len, int16_t* PcmOut,
                                    int32_t* OutLen);

/* Type 913 */
typedef int32_t (*T913_Connect)(TDevHandle h);   /* runs the whole session; returns when it ends */
typedef int32_t (*T913_put_IP)(TDevHandle h, const char* ID, const char* Address, uint16_t Port);
typedef int32_t (*T913_put_auth)(TDevHandle h, const char* Authorization);   /* "Basic " + Base64 */

#ifdef __cplusplus
}
#endif
