// The dev_ exports: flat C over the connection object and the stand-alone decoders.
// Nothing thrown inside ever leaves an export.
#include "dev_api.h"
#include "dquendal.h"
#include "codec/ima_adpcm.h"
#include "video_decoder.h"
#include "yuv_convert.h"

#include "P2PAPI.h"
#include "platform/log.h"

#include <dlfcn.h>

#include <cstring>
#include <new>
#include <string>

namespace {

bool gP2PStarted = false;     // under PluginProcessLock()

// Ends the P2P library when the plug-in is unloaded (the last dlclose, or program exit).
struct TP2PLifetime {
    // Made first, so the lock outlives this object at unload.
    TP2PLifetime() { PluginProcessLock(); }
    // The destructor ends the P2P library only if dev_Init2 started it, and it holds the same lock
    // so it cannot interleave with a start.
    ~TP2PLifetime()
    {
        std::lock_guard<std::recursive_mutex> g(PluginProcessLock());
        if (gP2PStarted) P2PAPI_DeInitial();
        gP2PStarted = false;
    }
} gP2PLifetime;

// This cast is only valid for handles made by dev_Init2.
CDQuendal* Q(TDevHandle h) { return static_cast<CDQuendal*>(h); }

// The plug-in's diagnostics go to the program's event log: "log/" of the program folder, the one
// above the plug-in's own ("<program>/925/DevDll_925.so", loaded by its full path).
void SetLogRoot()
{
    Dl_info info{};
    // The address of dev_Init2 locates the shared object this code was loaded from.
    if (!dladdr(reinterpret_cast<void*>(&dev_Init2), &info) || !info.dli_fname) return;
    const std::string lib = info.dli_fname;
    const size_t own = lib.rfind('/');
    // A library in the filesystem root, or a path with a single '/', has no program folder, and
    // the log root is left unchanged.
    if (own == std::string::npos || own == 0) return;
    const size_t program = lib.rfind('/', own - 1);
    if (program == std::string::npos) return;
    // For "/a/b/925/DevDll_925.so", own points at the '/' before "DevDll", program at the one
    // before "925", and the root becomes "/a/b/log/".
    kv::EventLog::SetRoot(lib.substr(0, program + 1) + "log/");
}

// R is the failure value's type, so Guard(-1, ...) answers int, and any exception becomes that
// value.
template <class R, class F> R Guard(R failure, F&& f)
{
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

template <class F> void GuardVoid(F&& f)
{
    try {
        f();
    } catch (...) {
    }
}

// Decodes one frame with the chosen decoder of a pair into planes.
bool DecodePairPlanes(TVDecoderPair* pair, bool linked, const uint8_t* data, int32_t len, kv::YuvView& p)
{
    // A length of 0 with null data is allowed through to the decoder.
    if (!pair || len < 0 || (len > 0 && !data)) return false;
    // Each half of a pair keeps its own decoder, created on first use; if Init fails nothing is
    // kept, and the next call tries again.
    std::unique_ptr<CVideoDecoder>& dec = linked ? pair->Linked : pair->Outside;
    if (!dec) {
        auto made = std::make_unique<CVideoDecoder>();
        if (!made->Init(1980, 1080)) return false;
        dec = std::move(made);
    }
    return dec->Decode(data, len, p);
}

// Decodes one frame with the chosen decoder of a pair into a 24-bit bottom-up picture.
int32_t DecodePair(TVDecoderPair* pair, bool linked, const uint8_t* data, int32_t len, uint8_t* rgb, int32_t* w,
                   int32_t* h)
{
    if (!rgb) return -1;
    kv::YuvView p;
    if (!DecodePairPlanes(pair, linked, data, len, p)) return -1;
    // The host sizes its buffer for the largest picture it expects; never write past that.
    if (static_cast<size_t>(p.width) * p.height * 3 > DEV_MAX_RGB_BYTES) return -1;
    YUV420ToRGB24Strided(p.y, p.yStride, p.v, p.u, p.uvStride, rgb, p.width, p.height);
    if (w) *w = p.width;
    if (h) *h = p.height;
    return 0;
}

}  // namespace

extern "C" {

TDevHandle dev_Init2(const char* ServerText)
{
    return Guard<TDevHandle>(nullptr, [&]() -> TDevHandle {
        {
            std::lock_guard<std::recursive_mutex> g(PluginProcessLock());
            // The P2P library and the log root are set up once per process, so only the first
            // call's ServerText is used. A failed allocation answers null but leaves P2P started.
            if (!gP2PStarted) {
                SetLogRoot();
                P2PAPI_InitialWithServer(ServerText ? ServerText : "");
                gP2PStarted = true;
            }
        }
        return new (std::nothrow) CDQuendal();
    });
}

void dev_Unit(TDevHandle* Handle)
{
    if (!Handle || !*Handle) return;
    // The host's handle is cleared even if the destructor throws, so a repeated call does nothing.
    GuardVoid([&] { delete Q(*Handle); });
    *Handle = nullptr;
}

int32_t dev_Connect(TDevHandle h, int32_t Stream)
{
    return h ? Guard(-1, [&] { return Q(h)->Connect(Stream); }) : -1;
}
int32_t dev_DisConnect(TDevHandle h)
{
    return h ? Guard(-1, [&] { return Q(h)->DisConnect(); }) : -1;
}
int32_t dev_Start(TDevHandle h)
{
    return h ? Guard(-1, [&] { return Q(h)->Start(); }) : -1;
}
int32_t dev_Stop(TDevHandle h)
{
    return h ? Guard(-1, [&] { return Q(h)->Stop(); }) : -1;
}
int32_t dev_IsNetConnected(TDevHandle h)
{
    return h ? (Q(h)->IsNetConnected() ? 1 : 0) : -1;
}

void dev_SetOnStatus(TDevHandle h, TDevStatusProc Proc, void* User)
{
    if (h) Q(h)->SetOnStatus(Proc, User);
}
void dev_SetOnConnected(TDevHandle h, TDevConnectedProc Proc, void* User)
{
    if (h) Q(h)->SetOnConnected(Proc, User);
}
void dev_SetOnVSample(TDevHandle h, TDevDataProc Proc, void* User)
{
    if (h) Q(h)->SetOnVSample(Proc, User);
}
void dev_SetOnYUVSample(TDevHandle h, TDevYUVSampleProc Proc, void* User)
{
    if (h) Q(h)->SetOnYUVSample(Proc, User);
}
void* dev_RetainPlanes(TDevHandle h)
{
    return h ? Q(h)->RetainPlanes() : nullptr;
}
void dev_ReleasePlanes(void* Ref)
{
    CVideoDecoder::ReleasePicture(Ref);
}
void dev_SetOnASample(TDevHandle h, TDevDataProc Proc, void* User)
{
    if (h) Q(h)->SetOnASample(Proc, User);
}
void dev_SetOnUnVSample(TDevHandle h, TDevDataProc Proc, void* User)
{
    if (h) Q(h)->SetOnUnVSample(Proc, User);
}
void dev_SetOnUnASample(TDevHandle h, TDevDataProc Proc, void* User)
{
    if (h) Q(h)->SetOnUnASample(Proc, User);
}
void dev_SetOnAlarm(TDevHandle h, TDevAlarmProc Proc, void* User)
{
    if (h) Q(h)->SetOnAlarm(Proc, User);
}
void dev_SetOnGetSetParam(TDevHandle h, TDevGetParamProc GetProc, void* GetUser, TDevSetParamProc SetProc,
                          void* SetUser)
{
    if (h) Q(h)->SetOnGetSetParam(GetProc, GetUser, SetProc, SetUser);
}
// This answers 1 unconditionally and needs no handle.
int32_t dev_SendsRecordNotice(void)
{
    return 1;
}

int32_t dev_put_auth(TDevHandle h, const char* User, const char* Password)
{
    if (!h) return -1;
    return Guard(-1, [&] {
        Q(h)->PutAuth(User, Password);
        return 1;
    });
}
// The three trailing values are accepted for the host's signature and are not used.
int32_t dev_put_IP(TDevHandle h, const char* ID, const char* Address, int32_t Port, uint16_t, uint16_t, uint16_t)
{
    if (!h) return -1;
    return Guard(-1, [&] {
        Q(h)->PutIP(ID, Address, Port);
        return 1;
    });
}
int32_t dev_put_vrate(TDevHandle h, double Rate)
{
    if (!h) return -1;
    Q(h)->PutVRate(Rate);
    return 1;
}
// Success here answers 0, while dev_put_auth, dev_put_IP and dev_put_vrate answer 1.
int32_t dev_put_devname(TDevHandle h, const char* Name)
{
    if (!h) return -1;
    return Guard(-1, [&] {
        Q(h)->PutDevName(Name);
        return 0;
    });
}

int32_t dev_StartRec(TDevHandle h, int32_t Slot, const char* FileName, uint8_t TurnImage)
{
    return h ? Guard(-1, [&] { return Q(h)->StartRec(Slot, FileName, TurnImage); }) : -1;
}
int32_t dev_StopRec(TDevHandle h, int32_t Slot)
{
    return h ? Guard(-1, [&] { return Q(h)->StopRec(Slot); }) : -1;
}

int32_t dev_StartDec(TDevHandle h)
{
    if (!h) return -1;
    Q(h)->StartDec();
    return 1;
}
void dev_StopDec(TDevHandle h)
{
    if (h) Q(h)->StopDec();
}
// This, dev_SetCache, and dev_OnTimer apart from its handle check, do nothing.
void dev_DecRestart(TDevHandle) {}

double dev_GetFrameRate(TDevHandle h) { return h ? Q(h)->FrameRate() : 0.0; }
double dev_GetDataRate(TDevHandle h) { return h ? Q(h)->DataRate() : 0.0; }
void dev_SetCache(TDevHandle, int32_t) {}
int32_t dev_OnTimer(TDevHandle h, int32_t) { return h ? 1 : 0; }

// The PTZ, audio and talk calls answer 0 whatever happens inside, including a caught exception.
int32_t dev_PTZ(TDevHandle h, int32_t Cmd, int32_t Param)
{
    if (h) GuardVoid([&] { Q(h)->PTZ(Cmd, Param); });
    return 0;
}
int32_t dev_StartAudio(TDevHandle h)
{
    if (h) GuardVoid([&] { Q(h)->StartAudio(); });
    return 0;
}
int32_t dev_StopAudio(TDevHandle h)
{
    if (h) GuardVoid([&] { Q(h)->StopAudio(); });
    return 0;
}
int32_t dev_TalkOpen(TDevHandle h)
{
    if (h) GuardVoid([&] { Q(h)->TalkOpen(); });
    return 0;
}
int32_t dev_TalkClose(TDevHandle h)
{
    if (h) GuardVoid([&] { Q(h)->TalkClose(); });
    return 0;
}
int32_t dev_GetTalkAudioFmt(TDevHandle h, WAVEFORMATEX* Format)
{
    if (!h || !Format) return -1;
    // The talk format is fixed: 8000 Hz mono 16-bit PCM, so 8000 x 2 = 16000 bytes per second with
    // 2-byte blocks, independent of the connection.
    WAVEFORMATEX f{};
    f.wFormatTag = 1;
    f.nChannels = 1;
    f.nSamplesPerSec = 8000;
    f.nAvgBytesPerSec = 16000;
    f.nBlockAlign = 2;
    f.wBitsPerSample = 16;
    f.cbSize = DEV_TALK_BLOCK_BYTES;
    std::memcpy(Format, &f, sizeof(f));
    return 0;
}
int32_t dev_SetTalkData(TDevHandle h, const uint8_t* Pcm, int32_t Len)
{
    if (!h) return 0;
    GuardVoid([&] { Q(h)->SetTalkData(Pcm, Len); });
    // This answers a quarter of the bytes given, for example 160 for 640, and 0 for a length of 0
    // or less.
    return Len > 0 ? Len / 4 : 0;
}

int32_t dev_GetParam(TDevHandle h, int32_t Code)
{
    // A null handle answers 0, while an exception answers -1.
    if (!h) return 0;
    return Guard(-1, [&] { return Q(h)->GetParam(Code); });
}
int32_t dev_SetParam(TDevHandle h, int32_t Code, const uint8_t* Data, int32_t Len)
{
    if (!h) return 0;
    return Guard(-1, [&] { return Q(h)->SetParam(Code, Data, Len); });
}

int32_t dev_SDFile_search_list(TDevHandle h, TSDFileQuery Query, TDevSDFileListProc Proc, void* User)
{
    // For the SD file calls, a null handle answers -1, while an exception answers 0.
    if (!h) return -1;
    return Guard(0, [&] { return Q(h)->SDSearch(Query, Proc, User); });
}
int32_t dev_SDFile_start(TDevHandle h, const char* Name, TDevDataProc Proc, void* User)
{
    if (!h) return -1;
    return Guard(0, [&] { return Q(h)->SDStart(Name, Proc, User); });
}
int32_t dev_SDFile_stop(TDevHandle h)
{
    if (!h) return -1;
    return Guard(0, [&] { return Q(h)->SDStop(); });
}
int32_t dev_SDFile_set_pos(TDevHandle h, int32_t Pos)
{
    if (!h) return -1;
    return Guard(0, [&] { return Q(h)->SDSetPos(Pos); });
}

int32_t dev_CreateVDecoder(TDevVDecoder* Decoder)
{
    if (!Decoder) return -1;
    *Decoder = new (std::nothrow) TVDecoderPair();
    return *Decoder ? 0 : -1;
}
int32_t dev_DestroyVDecoder(TDevVDecoder Decoder)
{
    GuardVoid([&] { delete static_cast<TVDecoderPair*>(Decoder); });
    return 0;
}
int32_t dev_DecodeOneFrame(TDevVDecoder Decoder, const uint8_t* Data, int32_t Len, uint8_t* RgbOut)
{
    return Guard(-1, [&] {
        // This always uses the Outside decoder and reports no size.
        return DecodePair(static_cast<TVDecoderPair*>(Decoder), false, Data, Len, RgbOut, nullptr, nullptr);
    });
}
int32_t dev_DecodeOneFrame2(TDevVDecoder Decoder, const uint8_t* Data, int32_t Len, uint8_t* RgbOut, int32_t* Width,
                            int32_t* Height)
{
    if (!Width || !Height) return -1;
    return Guard(-1, [&] {
        // On entry, *Width picks the decoder (128 selects Linked, any other value Outside); on
        // success it holds the picture width, so callers set it again before each call.
        return DecodePair(static_cast<TVDecoderPair*>(Decoder), *Width == 128, Data, Len, RgbOut, Width, Height);
    });
}

int32_t dev_DecodeOneFrameYUV(TDevVDecoder Decoder, const uint8_t* Data, int32_t Len, int32_t* Width,
                              int32_t* Height, TDevYUVSampleProc Proc, void* User)
{
    if (!Width || !Height || !Proc) return -1;
    return Guard(-1, [&] {
        kv::YuvView p;
        if (!DecodePairPlanes(static_cast<TVDecoderPair*>(Decoder), *Width == 128, Data, Len, p)) return -1;
        *Width = p.width;
        *Height = p.height;
        Proc(p.y, p.yStride, p.u, p.v, p.uvStride, User);
        return 0;
    });
}

// The audio decoder handles are not used: decoding below needs no state.
int32_t dev_CreateADecoder(TDevADecoder*) { return 0; }
int32_t dev_DestroyADecoder(TDevADecoder) { return 0; }
int32_t dev_SetAudioFmt(TDevADecoder, const WAVEFORMATEX*) { return 0; }
int32_t dev_DecodeAudio(TDevADecoder, const uint8_t* Adpcm, int32_t Len, int16_t* PcmOut, int32_t* OutLen)
{
    if (Len <= 0 || !Adpcm || !PcmOut) return -1;
    AdpcmDecode(Adpcm, Len, PcmOut, 0, 0);
    // IMA ADPCM packs two 4-bit samples per byte, each becoming a 16-bit sample, so 256 bytes in
    // gives 1024.
    if (OutLen) *OutLen = Len * 4;
    return 0;
}

}  // extern "C"
