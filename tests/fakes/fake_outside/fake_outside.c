/* The outside camera libraries for tests: built as "910/mpeg4zy.so" (FAKE_910) and as
 * "913/DevDll_913.so" (FAKE_913). Every call is recorded with its arguments and the calling
 * thread; once connected a thread of the library's own delivers a status key, a format, pictures
 * (RGB for 910, the JPEG frames the test set for 913, in turn), audio and, on request, alarms.
 * Tests reach the fake_ functions by dlopen of the same path, which gives the instance the
 * binding loaded. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The plug-in interface header declares other argument lists under the same names. */
#define dev_Connect dev_Connect_plugin
/* The #undef lines after the include let the definitions below use the plain names, so each
   exported symbol keeps the name the binding looks up. */
#define dev_put_IP dev_put_IP_plugin
#define dev_put_auth dev_put_auth_plugin
#include "devices/dev_api_910_913.h"
#undef dev_Connect
#undef dev_put_IP
#undef dev_put_auth

/* Default visibility keeps each marked function exported even when the library is built with
   hidden visibility, so dlsym in the binding and in the tests finds it. */
#define EXPORT __attribute__((visibility("default")))

/* ---- call records ---- */
#define MAX_NAMES 48
/* One slot per distinct call name: count adds up over calls, while args and thread are
   overwritten, so only the last call's arguments and thread are kept; name is cut to 31 characters
   and args to 511. */
struct Record {
    char name[32];
    int count;
    char args[512];
    unsigned long thread;
};
/* Slots fill in order of first call and are only emptied all together by fake_Reset, so the first
   empty slot ends a search; a 49th distinct name finds no slot and is not recorded. */
static struct Record records[MAX_NAMES];
static pthread_mutex_t recLock = PTHREAD_MUTEX_INITIALIZER;

/* The format attribute makes the compiler check every Rec call's arguments against its format
   string. */
static void Rec(const char* name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
#include <stdarg.h>
/* Scanning stops at the name's slot or at the first empty one; since no slot after an empty one is
   ever used, claiming the empty slot cannot make a second entry for the same name. */
static void Rec(const char* name, const char* fmt, ...) {
    pthread_mutex_lock(&recLock);
    struct Record* r = NULL;
    for (int i = 0; i < MAX_NAMES; ++i) {
        if (records[i].name[0] == 0) {
            snprintf(records[i].name, sizeof records[i].name, "%s", name);
            r = &records[i];
            break;
        }
        if (strcmp(records[i].name, name) == 0) {
            r = &records[i];
            break;
        }
    }
    /* r stays NULL only when all 48 slots hold other names. */
    if (r) {
        ++r->count;
        r->thread = (unsigned long)pthread_self();
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(r->args, sizeof r->args, fmt, ap);
        va_end(ap);
    }
    pthread_mutex_unlock(&recLock);
}

/* A name never recorded matches no slot and gives 0. */
EXPORT int fake_Count(const char* name) {
    int n = 0;
    pthread_mutex_lock(&recLock);
    for (int i = 0; i < MAX_NAMES; ++i)
        if (strcmp(records[i].name, name) == 0) n = records[i].count;
    pthread_mutex_unlock(&recLock);
    return n;
}
/* The last call's arguments into buf; its thread as the answer (0 = never called). */
EXPORT unsigned long fake_Last(const char* name, char* buf, int size) {
    /* The answer stays 0 and buf stays an empty string when the name is not found. */
    unsigned long t = 0;
    if (buf && size > 0) buf[0] = 0;
    pthread_mutex_lock(&recLock);
    for (int i = 0; i < MAX_NAMES; ++i)
        if (strcmp(records[i].name, name) == 0) {
            t = records[i].thread;
            if (buf && size > 0) snprintf(buf, (size_t)size, "%s", records[i].args);
        }
    pthread_mutex_unlock(&recLock);
    return t;
}
/* Clears only the call records; the controls, the frames and any running connection are left as
   they are. */
EXPORT void fake_Reset(void) {
    pthread_mutex_lock(&recLock);
    memset(records, 0, sizeof records);
    pthread_mutex_unlock(&recLock);
}

/* ---- controls ---- */
static atomic_int connectResult;          /* 910: what dev_Connect answers */
/* Returned as they are by dev_GetFrameRate and dev_GetDataRate. */
static _Atomic double frameRate, dataRate; /* 910 */
/* Read only when a format is sent, so a change reaches pictures with the next format: the first of
   a delivery thread, or after fake_Reformat. */
static atomic_int width = 64, height = 48;
/* Deliver takes the pending flag with atomic_exchange before it checks for an alarm callback, so
   each request raises at most one alarm, and one that meets no callback is used up without an
   alarm. */
static atomic_int alarmType, alarmPending;
/* Reset by StartDelivery, so each new delivery thread sends the status key once, on its first pass
   that finds a status callback. */
static atomic_int statusSent;
static atomic_int paceMs = 10;            /* between two deliveries; 0: back to back */
static atomic_int delivered;              /* pictures handed over, over every connection */
/* Guards frames, frameLens and frameCount; Deliver holds it across the 913 picture callback, so
   fake_SetFrames and the destructor wait for a delivery in flight. */
static pthread_mutex_t frameLock = PTHREAD_MUTEX_INITIALIZER;
static uint8_t** frames;                  /* 913: the JPEG frames delivered in turn */
/* An entry is 0, with its frames entry NULL, for a frame skipped because it had no data or no
   length. */
static int* frameLens;
static int frameCount;

EXPORT void fake_SetConnectResult(int r) { atomic_store(&connectResult, r); }
EXPORT void fake_SetRates(double fps, double kb) { atomic_store(&frameRate, fps); atomic_store(&dataRate, kb); }
EXPORT void fake_SetFormat(int w, int h) { atomic_store(&width, w); atomic_store(&height, h); }
EXPORT void fake_Alarm(int type) { atomic_store(&alarmType, type); atomic_store(&alarmPending, 1); }

/* Under frameLock. */
static void FreeFrames(void) {
    /* Also right when the arrays are NULL and frameCount is 0. */
    for (int i = 0; i < frameCount; ++i) free(frames[i]);
    free(frames);
    free(frameLens);
    frames = NULL;
    frameLens = NULL;
    frameCount = 0;
}
/* The frames a 913 connection delivers, one per delivery, from the first again after the last
 * (copied; none when count is 0). */
EXPORT void fake_SetFrames(const uint8_t* const* data, const int* lens, int count) {
    pthread_mutex_lock(&frameLock);
    FreeFrames();
    /* Example: three frames whose second is NULL give frameCount 3 with frames[1] NULL; that
       frame's turn then passes with nothing delivered. */
    if (data && lens && count > 0) {
        frames = calloc((size_t)count, sizeof *frames);
        frameLens = calloc((size_t)count, sizeof *frameLens);
        for (int i = 0; frames && frameLens && i < count; ++i) {
            if (!data[i] || lens[i] <= 0) continue;
            frames[i] = malloc((size_t)lens[i]);
            if (!frames[i]) continue;
            memcpy(frames[i], data[i], (size_t)lens[i]);
            frameLens[i] = lens[i];
        }
        /* If either array could not be allocated, the other is freed as well and no frames are
           delivered. */
        if (frames && frameLens) frameCount = count;
        else FreeFrames();
    }
    pthread_mutex_unlock(&frameLock);
}
/* One frame delivered every time. */
EXPORT void fake_SetFrame(const uint8_t* data, int len) { fake_SetFrames(&data, &len, data && len > 0 ? 1 : 0); }
/* The frames the test set go with the library. */
__attribute__((destructor)) static void FreeFrame(void) {
    /* Under its lock: a delivery thread the host never stopped may have read it last. */
    pthread_mutex_lock(&frameLock);
    FreeFrames();
    pthread_mutex_unlock(&frameLock);
}

/* One delivery every ms milliseconds (10 by default) on the clock, however long the host's
 * callbacks take; 0: the next as soon as the host returns from the last. */
EXPORT void fake_SetPace(int ms) { atomic_store(&paceMs, ms < 0 ? 0 : ms); }
/* Counts only pictures (910 picture callbacks, 913 frames handed to the raw callback), over every
   connection; nothing shown resets it. */
EXPORT int fake_Delivered(void) { return atomic_load(&delivered); }

/* Sends the format again (after fake_SetFormat). */
static atomic_int formatAgain;
/* Taken by the next pass of a delivery thread that has already sent a format. */
EXPORT void fake_Reformat(void) { atomic_store(&formatAgain, 1); }

/* ---- one connection object ---- */
struct Conn {
    /* Taking this lock makes a setter wait for a pass of Deliver in flight; once the setter
       returns, the old callback is neither running nor called again for this connection. */
    pthread_mutex_t cbLock; /* held while a callback runs and while one is set */
    TDevStatusProc onStatus;
    void* statusUser;
    TDevConnectedProc onFormat;
    void* formatUser;
    TDevDataProc onPicture, onRaw, onAudio;
    void* pictureUser;
    void* rawUser;
    void* audioUser;
    TDevAlarmProc onAlarm;
    void* alarmUser;
    pthread_t deliverer;
    /* Set only after the thread was created, so a failed start leaves StopDelivery with nothing to
       join; it is read and written without a lock. */
    int delivering;
    /* Atomic because the delivery thread polls it at the top of each pass and during every wait. */
    atomic_int stop;
    /* 913: the session call waits for these */
    pthread_mutex_t sessionLock;
    pthread_cond_t sessionCond;
    /* Set by dev_DisConnect and endSession by fake_EndSession; dev_Connect clears both when it
       wakes, so a flag set before dev_Connect ends the next session at once. */
    int disconnect;
    int endSession;
};
/* Replaced by each dev_Init and cleared by dev_Unit of that connection; fake_EndSession reaches
   the session through it. */
static struct Conn* current; /* the last made (tests use one at a time) */
static pthread_mutex_t currentLock = PTHREAD_MUTEX_INITIALIZER;

/* Expects h, Proc and User from the enclosing setter, and returns from it on a null handle after
   the call was recorded. */
#define SET_CB(field, userField)                      \
    do {                                              \
        struct Conn* c = (struct Conn*)h;             \
        if (!c) return;                               \
        pthread_mutex_lock(&c->cbLock);               \
        c->field = Proc;                              \
        c->userField = User;                          \
        pthread_mutex_unlock(&c->cbLock);             \
    } while (0)

/* A monotonic clock keeps the pace unaffected by changes of the wall clock. */
static int64_t NowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* Until the next delivery is due, in steps of at most 10 ms so that a stop is seen; a delivery
 * already late is due at once (no catching up in a burst). */
static void WaitForNext(struct Conn* c, int64_t* due) {
    /* Read on every wait, so fake_SetPace takes effect from the next delivery. */
    const int pace = atomic_load(&paceMs);
    if (pace <= 0) return;
    const int64_t now = NowNs();
    *due += (int64_t)pace * 1000000;
    /* Example: a pass that took 25 ms at pace 10 finds its due time passed, goes again at once,
       and the next one is due 10 ms later. */
    if (*due < now) *due = now;
    for (int64_t left = *due - now; left > 0 && !atomic_load(&c->stop); left = *due - NowNs()) {
        /* 10 ms is 10000000 ns, well within the nanosecond field of a timespec. */
        const int64_t step = left < 10000000 ? left : 10000000;
        struct timespec ts = {0, (long)step};
        nanosleep(&ts, NULL);
    }
}

/* Each pass holds cbLock throughout and sends, in this order, the status key once, the format once
   or on request, then pictures, audio and a pending alarm, these three only after a format has
   gone out; n counts every pass and serves as the 910 fill byte and the 913 frame index. */
static void* Deliver(void* arg) {
    struct Conn* c = (struct Conn*)arg;
    /* Hold the size of the last format sent; 910 pictures keep that size until a new format is
       sent. */
    int sentFormat = 0, w = 0, hgt = 0;
    uint8_t* rgb = NULL;
    unsigned n = 0;
    /* Starting from now makes the first pass run at once and the second one pace later. */
    int64_t due = NowNs();
    while (!atomic_load(&c->stop)) {
        pthread_mutex_lock(&c->cbLock);
        if (!atomic_load(&statusSent) && c->onStatus) {
            c->onStatus("IDS_STARTRECV", c->statusUser);
            atomic_store(&statusSent, 1);
        }
        /* Until a format callback is set, sentFormat stays 0, so no picture, audio or alarm goes
           out before the host has been given the format. */
        if ((!sentFormat || atomic_exchange(&formatAgain, 0)) && c->onFormat) {
            w = atomic_load(&width);
            hgt = atomic_load(&height);
            BITMAPINFOHEADER f;
            memset(&f, 0, sizeof f);
            f.biSize = 40;
            f.biWidth = w;
            f.biHeight = hgt;
            f.biPlanes = 1;
            f.biBitCount = 24;
            /* Rows are rounded up to a multiple of 4 bytes: width 10 gives 30 bytes, rounded to
               32; the default 64 x 48 gives 192 x 48 = 9216. */
            f.biSizeImage = (uint32_t)(((w * 3 + 3) & ~3) * hgt);
            WAVEFORMATEX a;
            memset(&a, 0, sizeof a);
            a.wFormatTag = 1;
            a.nChannels = 1;
            a.nSamplesPerSec = 8000;
            a.nAvgBytesPerSec = 16000;
            a.nBlockAlign = 2;
            a.wBitsPerSample = 16;
            c->onFormat(&f, &a, c->formatUser);
            sentFormat = 1;
            free(rgb);
            /* At least one byte is asked for, so a zero size still gives a buffer; if the
               allocation fails, rgb is NULL and 910 pictures are skipped. */
            rgb = calloc(f.biSizeImage ? f.biSizeImage : 1, 1);
        }
        if (sentFormat) {
#ifdef FAKE_910
            if (rgb && c->onPicture) {
                /* Same computation as biSizeImage of the last format, so it fits the buffer
                   allocated for it. */
                uint32_t size = (uint32_t)(((w * 3 + 3) & ~3) * hgt);
                /* Each picture is filled with the low byte of the pass number, so tests can tell
                   pictures apart: pass 300 fills with 44. */
                memset(rgb, (int)(n & 0xFF), size);
                c->onPicture(rgb, (int32_t)size, c->pictureUser);
                atomic_fetch_add(&delivered, 1);
            }
            if (c->onRaw) {
                uint8_t raw[64];
                memset(raw, (int)n, sizeof raw);
                c->onRaw(raw, (int32_t)sizeof raw, c->rawUser);
            }
#else
            pthread_mutex_lock(&frameLock);
            /* Frames go out in turn from the pass number: with two frames and a format sent on
               pass 0, pass n delivers frame n % 2. */
            const int i = frameCount > 0 ? (int)(n % (unsigned)frameCount) : -1;
            if (i >= 0 && frames[i] && c->onRaw) {
                c->onRaw(frames[i], frameLens[i], c->rawUser);
                atomic_fetch_add(&delivered, 1);
            }
            pthread_mutex_unlock(&frameLock);
#endif
            if (c->onAudio) {
                /* 320 bytes of silence are 160 16-bit samples, 20 ms at the 8000 Hz of the format
                   sent. */
                uint8_t pcm[320];
                memset(pcm, 0, sizeof pcm);
                c->onAudio(pcm, (int32_t)sizeof pcm, c->audioUser);
            }
            if (atomic_exchange(&alarmPending, 0) && c->onAlarm) {
                /* Static, so the pointer handed to the callback stays valid after it returns. */
                static int info = 7;
                c->onAlarm(atomic_load(&alarmType), &info, c->alarmUser);
            }
        }
        pthread_mutex_unlock(&c->cbLock);
        ++n;
        WaitForNext(c, &due);
    }
    free(rgb);
    return NULL;
}

/* Does nothing while a thread is delivering. */
static void StartDelivery(struct Conn* c) {
    if (c->delivering) return;
    atomic_store(&c->stop, 0);
    atomic_store(&statusSent, 0);
    if (pthread_create(&c->deliverer, NULL, Deliver, c) == 0) {
        c->delivering = 1;
        /* As a vendor library's own thread shows in a split by thread. */
        pthread_setname_np(c->deliverer, "outside-lib");
    }
}

/* The join returns only after the thread has left any callback in flight; the thread sees the stop
   at its next pass or within 10 ms of its wait. */
static void StopDelivery(struct Conn* c) {
    if (!c->delivering) return;
    atomic_store(&c->stop, 1);
    pthread_join(c->deliverer, NULL);
    c->delivering = 0;
}

/* The new pointer is recorded before the check, so a failed allocation is recorded as a null
   pointer; the new connection becomes current. */
EXPORT TDevHandle dev_Init(void) {
    struct Conn* c = calloc(1, sizeof *c);
    Rec("dev_Init", "%p", (void*)c);
    if (!c) return NULL;
    pthread_mutex_init(&c->cbLock, NULL);
    pthread_mutex_init(&c->sessionLock, NULL);
    pthread_cond_init(&c->sessionCond, NULL);
    pthread_mutex_lock(&currentLock);
    current = c;
    pthread_mutex_unlock(&currentLock);
    return c;
}

/* Delivery stops before the locks are destroyed and the memory freed, so the delivery thread no
   longer touches the connection; the caller's handle is set to NULL. */
EXPORT void dev_Unit(TDevHandle* h) {
    Rec("dev_Unit", "%p", h ? *h : NULL);
    if (!h || !*h) return;
    struct Conn* c = (struct Conn*)*h;
    StopDelivery(c);
    pthread_mutex_lock(&currentLock);
    if (current == c) current = NULL;
    pthread_mutex_unlock(&currentLock);
    pthread_mutex_destroy(&c->cbLock);
    pthread_mutex_destroy(&c->sessionLock);
    pthread_cond_destroy(&c->sessionCond);
    free(c);
    *h = NULL;
}

/* For 913 this only wakes the session call blocked in dev_Connect, which stops delivery itself;
   for 910 delivery stops here. */
EXPORT int32_t dev_DisConnect(TDevHandle h) {
    Rec("dev_DisConnect", "%p", h);
    struct Conn* c = (struct Conn*)h;
    if (!c) return -1;
#ifdef FAKE_913
    pthread_mutex_lock(&c->sessionLock);
    c->disconnect = 1;
    pthread_cond_broadcast(&c->sessionCond);
    pthread_mutex_unlock(&c->sessionLock);
#else
    StopDelivery(c);
#endif
    return 0;
}

/* Recorded before the handle is checked, so a call with a null handle is still counted. */
EXPORT void dev_SetOnStatus(TDevHandle h, TDevStatusProc Proc, void* User) {
    Rec("dev_SetOnStatus", "%s", Proc ? "set" : "nil");
    SET_CB(onStatus, statusUser);
}
EXPORT void dev_SetOnConnected(TDevHandle h, TDevConnectedProc Proc, void* User) {
    Rec("dev_SetOnConnected", "%s", Proc ? "set" : "nil");
    SET_CB(onFormat, formatUser);
}
EXPORT void dev_SetOnUnVSample(TDevHandle h, TDevDataProc Proc, void* User) {
    Rec("dev_SetOnUnVSample", "%s", Proc ? "set" : "nil");
    SET_CB(onRaw, rawUser);
}
EXPORT void dev_SetOnASample(TDevHandle h, TDevDataProc Proc, void* User) {
    Rec("dev_SetOnASample", "%s", Proc ? "set" : "nil");
    SET_CB(onAudio, audioUser);
}
EXPORT void dev_SetOnAlarm(TDevHandle h, TDevAlarmProc Proc, void* User) {
    Rec("dev_SetOnAlarm", "%s", Proc ? "set" : "nil");
    SET_CB(onAlarm, alarmUser);
}
EXPORT int32_t dev_put_vrate(TDevHandle h, double Rate) {
    (void)h;
    Rec("dev_put_vrate", "%.1f", Rate);
    return 0;
}
EXPORT int32_t dev_put_devname(TDevHandle h, const char* Name) {
    (void)h;
    Rec("dev_put_devname", "%s", Name ? Name : "");
    return 0;
}
EXPORT int32_t dev_StartRec(TDevHandle h, int32_t Slot, const char* FileName, uint8_t TurnImage) {
    (void)h;
    Rec("dev_StartRec", "%d|%s|%u", Slot, FileName ? FileName : "", TurnImage);
    /* Answers 1, while dev_StopRec answers 0. */
    return 1;
}
EXPORT int32_t dev_StopRec(TDevHandle h, int32_t Slot) {
    (void)h;
    Rec("dev_StopRec", "%d", Slot);
    return 0;
}

#ifdef FAKE_910
/* Answers the value set by fake_SetConnectResult (0 unless set) and starts nothing; delivery
   begins with dev_Start. */
EXPORT int32_t dev_Connect(TDevHandle h, int32_t Mode) {
    Rec("dev_Connect", "%d", Mode);
    return h ? atomic_load(&connectResult) : -1;
}
EXPORT int32_t dev_Start(TDevHandle h) {
    Rec("dev_Start", "%p", h);
    if (!h) return -1;
    StartDelivery((struct Conn*)h);
    return 0;
}
EXPORT int32_t dev_put_IP(TDevHandle h, const char* ID, const char* Address, uint16_t Port, uint16_t DataPort,
                          uint16_t CtrlPort, uint16_t AlarmPort) {
    (void)h;
    /* Arguments are kept joined by '|', in call order. */
    Rec("dev_put_IP", "%s|%s|%u|%u|%u|%u", ID ? ID : "", Address ? Address : "", Port, DataPort, CtrlPort,
        AlarmPort);
    return 0;
}
EXPORT int32_t dev_put_auth(TDevHandle h, const char* User, const char* Password) {
    (void)h;
    Rec("dev_put_auth", "%s|%s", User ? User : "", Password ? Password : "");
    return 0;
}
EXPORT double dev_GetFrameRate(TDevHandle h) { (void)h; return atomic_load(&frameRate); }
EXPORT double dev_GetDataRate(TDevHandle h) { (void)h; return atomic_load(&dataRate); }
EXPORT void dev_SetCache(TDevHandle h, int32_t Frames) {
    (void)h;
    Rec("dev_SetCache", "%d", Frames);
}
EXPORT void dev_SetOnVSample(TDevHandle h, TDevDataProc Proc, void* User) {
    Rec("dev_SetOnVSample", "%s", Proc ? "set" : "nil");
    SET_CB(onPicture, pictureUser);
}
EXPORT int32_t dev_StartDec(TDevHandle h) {
    (void)h;
    Rec("dev_StartDec", "%s", "");
    return 0;
}
EXPORT void dev_StopDec(TDevHandle h) {
    (void)h;
    Rec("dev_StopDec", "%s", "");
}
EXPORT int32_t dev_StartAudio(TDevHandle h) {
    (void)h;
    Rec("dev_StartAudio", "%s", "");
    return 0;
}
EXPORT int32_t dev_StopAudio(TDevHandle h) {
    (void)h;
    Rec("dev_StopAudio", "%s", "");
    return 0;
}
EXPORT int32_t dev_PTZ(TDevHandle h, int32_t Command, int32_t Param) {
    (void)h;
    Rec("dev_PTZ", "%d|%d", Command, Param);
    return 0;
}
/* Checked against the binding's types. */
static const T910_Connect check910Connect = dev_Connect;
/* Each initialization fails to compile when a definition's argument list differs from the
   binding's function type. */
static const T910_put_IP check910IP = dev_put_IP;
static const T910_put_auth check910Auth = dev_put_auth;
#else
/* Blocks its caller for the whole session: delivery runs until dev_DisConnect or fake_EndSession
   wakes it, then stops before the call answers 0. */
EXPORT int32_t dev_Connect(TDevHandle h) {
    Rec("dev_Connect", "%p", h);
    struct Conn* c = (struct Conn*)h;
    if (!c) return -1;
    StartDelivery(c);
    pthread_mutex_lock(&c->sessionLock);
    while (!c->disconnect && !c->endSession) pthread_cond_wait(&c->sessionCond, &c->sessionLock);
    /* Both flags are cleared so that a later dev_Connect on the same connection waits again. */
    c->disconnect = 0;
    c->endSession = 0;
    pthread_mutex_unlock(&c->sessionLock);
    StopDelivery(c);
    /* A second record lets tests see that the session call has returned, and on which thread. */
    Rec("dev_Connect_returned", "%p", h);
    return 0;
}
EXPORT int32_t dev_put_IP(TDevHandle h, const char* ID, const char* Address, uint16_t Port) {
    (void)h;
    Rec("dev_put_IP", "%s|%s|%u", ID ? ID : "", Address ? Address : "", Port);
    return 0;
}
EXPORT int32_t dev_put_auth(TDevHandle h, const char* Authorization) {
    (void)h;
    Rec("dev_put_auth", "%s", Authorization ? Authorization : "");
    return 0;
}
/* Ends the running session as a camera that went away would. */
EXPORT void fake_EndSession(void) {
    /* currentLock is held throughout, so dev_Unit cannot clear current and free the connection
       while its session is being woken. */
    pthread_mutex_lock(&currentLock);
    struct Conn* c = current;
    if (c) {
        pthread_mutex_lock(&c->sessionLock);
        c->endSession = 1;
        pthread_cond_broadcast(&c->sessionCond);
        pthread_mutex_unlock(&c->sessionLock);
    }
    pthread_mutex_unlock(&currentLock);
}
static const T913_Connect check913Connect = dev_Connect;
static const T913_put_IP check913IP = dev_put_IP;
static const T913_put_auth check913Auth = dev_put_auth;
#endif
