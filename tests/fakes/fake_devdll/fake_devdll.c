/* A device plug-in for tests: counts its calls, and in its full form can hold one call
 * (dev_SetParam) until the test releases it. Built twice: full (FAKE_FULL) and minimal, the
 * minimal one lacking most entry points so the binding must answer "not supported". */
#include <pthread.h>
#include <time.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>

#include "dev_api.h"

#define EXPORT __attribute__((visibility("default")))

enum { C_INIT2, C_UNIT, C_CONNECT, C_DISCONNECT, C_START, C_STOP, C_CLEARCB, C_SETPARAM, C_PTZ2, C_GETSETPARAM,
       C_COUNT };
static atomic_int counts[C_COUNT];
static atomic_int blockSetParam;
static atomic_int insideSetParam;
static int handleStorage;

EXPORT int fake_Count(int which) { return which >= 0 && which < C_COUNT ? atomic_load(&counts[which]) : -1; }
EXPORT void fake_Block(int on) { atomic_store(&blockSetParam, on); }
EXPORT int fake_Inside(void) { return atomic_load(&insideSetParam); }

EXPORT TDevHandle dev_Init2(const char* ServerText) {
    (void)ServerText;
    atomic_fetch_add(&counts[C_INIT2], 1);
    return &handleStorage;
}
EXPORT void dev_Unit(TDevHandle* Handle) {
    atomic_fetch_add(&counts[C_UNIT], 1);
    if (Handle) *Handle = 0;
}
EXPORT int32_t dev_Connect(TDevHandle h, int32_t Stream) {
    (void)Stream;
    atomic_fetch_add(&counts[C_CONNECT], 1);
    return h ? 0 : -1;
}
EXPORT int32_t dev_Start(TDevHandle h) {
    atomic_fetch_add(&counts[C_START], 1);
    return h ? 0 : -1;
}
EXPORT void dev_SetOnGetSetParam(TDevHandle h, TDevGetParamProc GetProc, void* GetUser, TDevSetParamProc SetProc,
                                 void* SetUser) {
    (void)h, (void)GetProc, (void)GetUser, (void)SetProc, (void)SetUser;
    atomic_fetch_add(&counts[C_GETSETPARAM], 1);
}

#ifdef FAKE_FULL
EXPORT int32_t dev_DisConnect(TDevHandle h) {
    (void)h;
    atomic_fetch_add(&counts[C_DISCONNECT], 1);
    return 0;
}
EXPORT int32_t dev_Stop(TDevHandle h) {
    (void)h;
    atomic_fetch_add(&counts[C_STOP], 1);
    return 0;
}
EXPORT void dev_SetOnStatus(TDevHandle h, TDevStatusProc Proc, void* User) {
    (void)h, (void)User;
    if (!Proc) atomic_fetch_add(&counts[C_CLEARCB], 1);
}
EXPORT void dev_SetOnConnected(TDevHandle h, TDevConnectedProc Proc, void* User) { (void)h, (void)Proc, (void)User; }
EXPORT void dev_SetOnVSample(TDevHandle h, TDevDataProc Proc, void* User) { (void)h, (void)Proc, (void)User; }
EXPORT void dev_SetOnASample(TDevHandle h, TDevDataProc Proc, void* User) { (void)h, (void)Proc, (void)User; }
EXPORT void dev_SetOnUnVSample(TDevHandle h, TDevDataProc Proc, void* User) { (void)h, (void)Proc, (void)User; }
EXPORT void dev_SetOnUnASample(TDevHandle h, TDevDataProc Proc, void* User) { (void)h, (void)Proc, (void)User; }
EXPORT void dev_SetOnAlarm(TDevHandle h, TDevAlarmProc Proc, void* User) { (void)h, (void)Proc, (void)User; }
EXPORT int32_t dev_put_IP(TDevHandle h, const char* ID, const char* Address, int32_t Port, uint16_t a, uint16_t b,
                          uint16_t c) {
    (void)h, (void)ID, (void)Address, (void)Port, (void)a, (void)b, (void)c;
    return 1;
}
EXPORT int32_t dev_put_auth(TDevHandle h, const char* User, const char* Password) {
    (void)h, (void)User, (void)Password;
    return 1;
}
EXPORT int32_t dev_put_vrate(TDevHandle h, double Rate) {
    (void)h, (void)Rate;
    return 1;
}
EXPORT int32_t dev_OnTimer(TDevHandle h, int32_t ElapsedMs) {
    (void)h, (void)ElapsedMs;
    return 1;
}
EXPORT int32_t dev_SetParam(TDevHandle h, int32_t Code, const uint8_t* Data, int32_t Len) {
    (void)h, (void)Code, (void)Data, (void)Len;
    atomic_fetch_add(&counts[C_SETPARAM], 1);
    atomic_fetch_add(&insideSetParam, 1);
    while (atomic_load(&blockSetParam)) {
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, 0);
    }
    atomic_fetch_sub(&insideSetParam, 1);
    return 0;
}
EXPORT int32_t dev_PTZ2(TDevHandle h, const char* Text, int32_t Cmd, int32_t Param) {
    (void)h, (void)Text, (void)Cmd, (void)Param;
    atomic_fetch_add(&counts[C_PTZ2], 1);
    return 7;
}
#endif

#ifdef FAKE_922
/* The outside P2P plug-in's own entry points: two levels, a password and a Wi-Fi list of two
 * networks; the test reads back what was set. */
static atomic_int vq = 2, md = 1, setVq, setMd;
static char lastPwd[64];
static unsigned char lastWifi[76];
EXPORT int32_t dev_GetVideoQuality(TDevHandle h) { (void)h; return atomic_load(&vq); }
EXPORT int32_t dev_SetVideoQuality(TDevHandle h, int32_t Level, int32_t Extra) {
    (void)h, (void)Extra;
    atomic_fetch_add(&setVq, 1);
    atomic_store(&vq, Level);
    return 0;
}
EXPORT int32_t dev_GetMDValue(TDevHandle h) { (void)h; return atomic_load(&md); }
EXPORT int32_t dev_SetMDValue(TDevHandle h, int32_t Level, int32_t Extra) {
    (void)h, (void)Extra;
    atomic_fetch_add(&setMd, 1);
    atomic_store(&md, Level);
    return 0;
}
EXPORT int32_t dev_ModifyPwd(TDevHandle h, const char* Current, const char* New) {
    (void)h;
    if (!Current || !New || strcmp(Current, "pw") != 0 || strlen(New) >= sizeof lastPwd) return -1;
    strcpy(lastPwd, New);
    return 0;
}
EXPORT int32_t dev_GetWiFiList(TDevHandle h, void* Buffer, int32_t Size) {
    (void)h;
    if (!Buffer || Size < 4 + 2 * 36) return -1;
    unsigned char* b = (unsigned char*)Buffer;
    memset(b, 0, (size_t)Size);
    b[0] = 2;
    memcpy(b + 4, "Garden", 6);
    b[4 + 32] = 3, b[4 + 33] = 4;
    memcpy(b + 40, "Attic", 5);
    b[40 + 32] = 5, b[40 + 33] = 6;
    return 0;
}
EXPORT int32_t dev_SetWiFi(TDevHandle h, const void* Record) {
    (void)h;
    if (!Record) return -1;
    memcpy(lastWifi, Record, sizeof lastWifi);
    return 0;
}
EXPORT int fake_SetCounts(int which) { return which == 0 ? atomic_load(&setVq) : atomic_load(&setMd); }
EXPORT const char* fake_LastPwd(void) { return lastPwd; }
EXPORT const unsigned char* fake_LastWifi(void) { return lastWifi; }
#endif
