/* P2P transport used by the type-925 camera plug-in.
 *
 * Flat C interface over pointer-free handles. Procedures (callbacks) run only on the library's own
 * threads; every function may be called from any thread, including from inside a procedure.
 * Connection states travel through the message procedure as message types 0 and 1 (int32 payload).
 *
 * Results: 0 done or queued, -1 unknown or destroyed handle, -2 not initialised, -3 bad argument,
 * -4 queue full, -5 refused here (DeInitial from a library thread). */
#ifndef KV_P2PAPI_H
#define KV_P2PAPI_H

#include <stdint.h>

#if defined(__GNUC__)
#define P2PAPI_EXPORT __attribute__((visibility("default")))
#else
#define P2PAPI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 0 = none; a counter, never reused in a process, so a stale handle gives -1. */
typedef int64_t P2PHandle;

/* Live audio/video: 32-byte frame header plus payload. isVideo is 1 for video, 0 for audio. */
typedef void (*P2P_AVDataProc)(P2PHandle h, int32_t isVideo, const uint8_t* data, int32_t len, void* user);
/* Library messages 0 (state) and 1 (mode), and every camera message. */
typedef void (*P2P_MessageProc)(P2PHandle h, int32_t msgType, const uint8_t* data, int32_t len, void* user);
/* SD-card playback packets: 32-byte frame header plus payload. reserved is 0. */
typedef void (*P2P_PlaybackProc)(P2PHandle h, int32_t reserved, const uint8_t* data, int32_t len, void* user);

P2PAPI_EXPORT int32_t P2PAPI_InitialWithServer(const char* serverText);
P2PAPI_EXPORT int32_t P2PAPI_DeInitial(void);
P2PAPI_EXPORT int32_t P2PAPI_CreateInstance(P2PHandle* out);
P2PAPI_EXPORT int32_t P2PAPI_DestroyInstance(P2PHandle h);
P2PAPI_EXPORT int32_t P2PAPI_SetAVDataCallBack(P2PHandle h, P2P_AVDataProc p, void* user);
P2PAPI_EXPORT int32_t P2PAPI_SetMessageCallBack(P2PHandle h, P2P_MessageProc p, void* user);
P2PAPI_EXPORT int32_t P2PAPI_SetPlaybackAVDataCallBack(P2PHandle h, P2P_PlaybackProc p, void* user);
P2PAPI_EXPORT int32_t P2PAPI_Connect(P2PHandle h, const char* id, const char* user, const char* password,
                                     uint8_t flags);
P2PAPI_EXPORT int32_t P2PAPI_StartVideo(P2PHandle h, int32_t stream);
P2PAPI_EXPORT int32_t P2PAPI_StopVideo(P2PHandle h);
P2PAPI_EXPORT int32_t P2PAPI_StartAudio(P2PHandle h);
P2PAPI_EXPORT int32_t P2PAPI_StopAudio(P2PHandle h);
P2PAPI_EXPORT int32_t P2PAPI_StartTalk(P2PHandle h);
P2PAPI_EXPORT int32_t P2PAPI_StopTalk(P2PHandle h);
P2PAPI_EXPORT int32_t P2PAPI_TalkData(P2PHandle h, const uint8_t* data, int32_t len);
P2PAPI_EXPORT int32_t P2PAPI_SendMessage(P2PHandle h, int32_t type, const uint8_t* data, int32_t len);
P2PAPI_EXPORT int32_t P2PAPI_Close(P2PHandle h);

#ifdef __cplusplus
}
#endif

#endif
