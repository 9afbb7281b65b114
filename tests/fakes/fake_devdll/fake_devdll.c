/* A device plug-in for tests: counts its calls, and in its full form can hold one call
 * (dev_SetParam) until the test releases it. Built twice: full (FAKE_FULL) and minimal, the
 * minimal one lacking most entry points so the binding must answer "not supported".
 * The full form also keeps, per kind of call, its order and calling thread, flags a teardown call
 * that overlaps another call, can refuse the connection, and once started can stream a picture
 * of a chosen size from a thread of its own, as a camera would. */
#define _GNU_SOURCE
#include <pthread.h>
#include <time.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dev_api.h"

#define EXPORT __attribute__((visibility("default")))

enum { C_INIT2, C_UNIT, C_CONNECT, C_DISCONNECT, C_START, C_STOP, C_CLEARCB, C_SETPARAM, C_PTZ2, C_GETSETPARAM,
       C_STARTREC, C_PUTDEVNAME, C_COUNT };
static atomic_int counts[C_COUNT];
static atomic_int blockSetParam;
static atomic_int insideSetParam;
static int handleStorage;
/* Order (1, 2, ...) and thread of the last call of each kind. */
static atomic_int seqNext;
static atomic_int lastSeq[C_COUNT];
static atomic_ulong lastThread[C_COUNT];
/* Calls inside the plug-in now; teardown calls that began while another call ran. */
static atomic_int busy, overlaps;
static atomic_int connectResult;

static void Note(int which) {
    atomic_fetch_add(&counts[which], 1);
    atomic_store(&lastSeq[which], atomic_fetch_add(&seqNext, 1) + 1);
    atomic_store(&lastThread[which], (unsigned long)pthread_self());
}
static void Enter(int teardown) {
    if (atomic_fetch_add(&busy, 1) > 0 && teardown) atomic_fetch_add(&overlaps, 1);
}
static void Leave(void) { atomic_fetch_sub(&busy, 1); }

EXPORT int fake_Count(int which) { return which >= 0 && which < C_COUNT ? atomic_load(&counts[which]) : -1; }
EXPORT int fake_Seq(int which) { return which >= 0 && which < C_COUNT ? atomic_load(&lastSeq[which]) : -1; }
EXPORT unsigned long fake_Thread(int which) {
    return which >= 0 && which < C_COUNT ? atomic_load(&lastThread[which]) : 0;
}
EXPORT int fake_Overlaps(void) { return atomic_load(&overlaps); }
/* dev_Connect answers this (0: connects). */
EXPORT void fake_SetConnectResult(int r) { atomic_store(&connectResult, r); }
EXPORT void fake_Block(int on) { atomic_store(&blockSetParam, on); }
EXPORT int fake_Inside(void) { return atomic_load(&insideSetParam); }

static void StopStream(void);
static void StartStream(void);

EXPORT TDevHandle dev_Init2(const char* ServerText) {
    (void)ServerText;
    Note(C_INIT2);
    return &handleStorage;
}
EXPORT void dev_Unit(TDevHandle* Handle) {
    Enter(1);
    Note(C_UNIT);
    StopStream();
    if (Handle) *Handle = 0;
    Leave();
}
EXPORT int32_t dev_Connect(TDevHandle h, int32_t Stream) {
    (void)Stream;
    Enter(0);
    Note(C_CONNECT);
    Leave();
    if (!h) return -1;
    return atomic_load(&connectResult);
}
EXPORT int32_t dev_Start(TDevHandle h) {
    Enter(0);
    Note(C_START);
    if (h) StartStream();
    Leave();
    return h ? 0 : -1;
}
EXPORT void dev_SetOnGetSetParam(TDevHandle h, TDevGetParamProc GetProc, void* GetUser, TDevSetParamProc SetProc,
                                 void* SetUser) {
    (void)h, (void)GetProc, (void)GetUser, (void)SetProc, (void)SetUser;
    atomic_fetch_add(&counts[C_GETSETPARAM], 1);
}

/* The stream: callbacks as registered, delivered from the fake's own thread. Pictures are
 * delivered under the connection lock (a setter waits for a delivery in flight); the status,
 * the format and alarms without it. Stop, DisConnect and Unit end the stream thread. */
static pthread_mutex_t cbLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static TDevStatusProc statusProc;
static void* statusUser;
static TDevConnectedProc formatProc;
static void* formatUser;
static TDevDataProc pictureProc, rawProc;
static void *pictureUser, *rawUser;
static TDevAlarmProc alarmProc;
static void* alarmUser;
static atomic_int streamW, streamH, streamMs, alarmAfterFormat[2];
static atomic_int streamRun, framesSent;
static pthread_t streamThread;
static int streamStarted; /* under cbLock */

/* Start streaming Width x Height pictures every Ms after the next successful dev_Start; after the
 * format the alarms A1 and A2 (when not 0) are raised. */
EXPORT void fake_SetStream(int Width, int Height, int Ms, int A1, int A2) {
    atomic_store(&streamW, Width);
    atomic_store(&streamH, Height);
    atomic_store(&streamMs, Ms);
    atomic_store(&alarmAfterFormat[0], A1);
    atomic_store(&alarmAfterFormat[1], A2);
}
EXPORT int fake_FramesSent(void) { return atomic_load(&framesSent); }

static void* StreamMain(void* arg) {
    (void)arg;
    const int w = atomic_load(&streamW), h = atomic_load(&streamH);
    TDevStatusProc sp;
    void* su;
    TDevConnectedProc fp;
    void* fu;
    pthread_mutex_lock(&cbLock);
    sp = statusProc, su = statusUser, fp = formatProc, fu = formatUser;
    pthread_mutex_unlock(&cbLock);
    if (sp) sp("IDS_RECEIVING", su);
    BITMAPINFOHEADER v;
    memset(&v, 0, sizeof v);
    v.biSize = 40, v.biWidth = w, v.biHeight = h, v.biPlanes = 1, v.biBitCount = 24;
    v.biSizeImage = (uint32_t)(w * h * 3);
    WAVEFORMATEX a;
    memset(&a, 0, sizeof a);
    a.wFormatTag = 1, a.nChannels = 1, a.nSamplesPerSec = 8000, a.nAvgBytesPerSec = 16000, a.nBlockAlign = 2;
    a.wBitsPerSample = 16;
    if (fp) fp(&v, &a, fu);
    for (int i = 0; i < 2; ++i) {
        const int type = atomic_load(&alarmAfterFormat[i]);
        pthread_mutex_lock(&cbLock);
        TDevAlarmProc ap = alarmProc;
        void* au = alarmUser;
        pthread_mutex_unlock(&cbLock);
        if (type && ap) ap(type, 0, au);
    }
    const size_t size = (size_t)w * (size_t)h * 3;
    static uint8_t raw[1024];
    uint8_t* picture = (uint8_t*)calloc(size ? size : 1, 1);
    while (atomic_load(&streamRun)) {
        memset(picture, atomic_load(&framesSent) & 0xFF, size);
        pthread_mutex_lock(&cbLock);
        if (rawProc) rawProc(raw, (int32_t)sizeof raw, rawUser);
        if (pictureProc) pictureProc(picture, (int32_t)size, pictureUser);
        pthread_mutex_unlock(&cbLock);
        atomic_fetch_add(&framesSent, 1);
        const long ms = atomic_load(&streamMs);
        struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&ts, 0);
    }
    free(picture);
    return 0;
}
static void StartStream(void) {
    if (atomic_load(&streamW) <= 0 || atomic_load(&streamH) <= 0) return;
    pthread_mutex_lock(&cbLock);
    if (!streamStarted) {
        atomic_store(&streamRun, 1);
        streamStarted = pthread_create(&streamThread, 0, StreamMain, 0) == 0;
    }
    pthread_mutex_unlock(&cbLock);
}
static void StopStream(void) {
    pthread_mutex_lock(&cbLock);
    const int started = streamStarted;
    streamStarted = 0;
    atomic_store(&streamRun, 0);
    pthread_mutex_unlock(&cbLock);
    if (started) pthread_join(streamThread, 0);
}

#define SET_CB(proc, user, P, U)   \
    do {                           \
        pthread_mutex_lock(&cbLock); \
        proc = P;                  \
        user = U;                  \
        pthread_mutex_unlock(&cbLock); \
    } while (0)

#ifdef FAKE_FULL
EXPORT int32_t dev_DisConnect(TDevHandle h) {
    (void)h;
    Enter(1);
    Note(C_DISCONNECT);
    StopStream();
    Leave();
    return 0;
}
EXPORT int32_t dev_Stop(TDevHandle h) {
    (void)h;
    Enter(1);
    Note(C_STOP);
    StopStream();
    Leave();
    return 0;
}
EXPORT void dev_SetOnStatus(TDevHandle h, TDevStatusProc Proc, void* User) {
    (void)h;
    if (!Proc) atomic_fetch_add(&counts[C_CLEARCB], 1);
    SET_CB(statusProc, statusUser, Proc, User);
}
EXPORT void dev_SetOnConnected(TDevHandle h, TDevConnectedProc Proc, void* User) {
    (void)h;
    SET_CB(formatProc, formatUser, Proc, User);
}
EXPORT void dev_SetOnVSample(TDevHandle h, TDevDataProc Proc, void* User) {
    (void)h;
    SET_CB(pictureProc, pictureUser, Proc, User);
}
EXPORT void dev_SetOnASample(TDevHandle h, TDevDataProc Proc, void* User) { (void)h, (void)Proc, (void)User; }
EXPORT void dev_SetOnUnVSample(TDevHandle h, TDevDataProc Proc, void* User) {
    (void)h;
    SET_CB(rawProc, rawUser, Proc, User);
}
EXPORT void dev_SetOnUnASample(TDevHandle h, TDevDataProc Proc, void* User) { (void)h, (void)Proc, (void)User; }
EXPORT void dev_SetOnAlarm(TDevHandle h, TDevAlarmProc Proc, void* User) {
    (void)h;
    SET_CB(alarmProc, alarmUser, Proc, User);
}
EXPORT int32_t dev_put_devname(TDevHandle h, const char* Name) {
    (void)Name;
    Enter(0);
    Note(C_PUTDEVNAME);
    Leave();
    return h ? 0 : -1;
}
/* Records only; answers 1 with a connection handle. The handle of the last call is kept. */
static atomic_int startRecNullHandle;
EXPORT int fake_StartRecNullHandle(void) { return atomic_load(&startRecNullHandle); }
EXPORT int32_t dev_StartRec(TDevHandle h, int32_t Slot, const char* FileName, uint8_t TurnImage) {
    (void)FileName, (void)TurnImage;
    Enter(0);
    Note(C_STARTREC);
    atomic_store(&startRecNullHandle, h == 0);
    Leave();
    return h && (Slot == 0 || Slot == 1) ? 1 : -1;
}
EXPORT int32_t dev_StopRec(TDevHandle h, int32_t Slot) { return h && (Slot == 0 || Slot == 1) ? 1 : -1; }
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
