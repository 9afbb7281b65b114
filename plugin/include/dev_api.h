/* The dev_ interface of a device plug-in ("TYPE/DevDll_TYPE.so") and the records that cross it.
 *
 * One SysV C ABI for exports and callbacks. Handles and callback user values are pointer-sized.
 * Integers are 32-bit signed unless a field says otherwise; texts are zero-terminated UTF-8.
 * Every byte layout is packed and little-endian; never take a reference to a packed field. */
#ifndef KV_DEV_API_H
#define KV_DEV_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* The Windows picture and wave headers, laid out byte for byte. Other headers that need the
 * same records test KV_WIN_MEDIA_RECORDS before declaring their own. */
#ifndef KV_WIN_MEDIA_RECORDS
#define KV_WIN_MEDIA_RECORDS 1
typedef struct BITMAPINFOHEADER {
    uint32_t biSize;          /* 40 */
    int32_t  biWidth;
    int32_t  biHeight;        /* positive: bottom-up */
    uint16_t biPlanes;        /* 1 */
    uint16_t biBitCount;      /* 24 */
    uint32_t biCompression;   /* 0 = uncompressed RGB, else a FourCC */
    uint32_t biSizeImage;     /* width * height * 3 */
    int32_t  biXPelsPerMeter;
    int32_t  biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BITMAPINFOHEADER;

typedef struct WAVEFORMATEX {
    uint16_t wFormatTag;      /* 1 = PCM */
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
} WAVEFORMATEX;
#endif

/* What the format callback describes: the picture and the audio of a stream (two blocks). */
typedef struct TStreamFormat {
    BITMAPINFOHEADER Video;
    WAVEFORMATEX     Audio;
} TStreamFormat;

/* Frame types of TDevFrameHead.frameType. */
enum {
    DEV_FRAME_H264_P  = 0,
    DEV_FRAME_H264_I  = 1,
    DEV_FRAME_MJPEG   = 3,
    DEV_FRAME_ADPCM   = 6
};

/* Codec markers of TDevFrameHead.codecMarker. */
enum {
    DEV_MARKER_H264_A = 0x80, /* H.264 of the first family, size table A */
    DEV_MARKER_TABLEB = 0x7F  /* size table B; any other marker: H.264 sized by its SPS */
};

/* In front of every packet of a camera stream, live and SD-card playback alike;
 * the payload follows at offset 32. */
typedef struct TDevFrameHead {
    uint32_t reserved0;       /* 0: not used */
    uint8_t  frameType;       /* 4: DEV_FRAME_* ; other values are not video */
    uint8_t  reserved1[3];    /* 5 */
    uint32_t time;            /* 8: seconds since 1970-01-01 00:00 UTC */
    uint32_t frameNo;         /* 12: +1 per video frame */
    uint32_t payloadLen;      /* 16: payload bytes, the header not counted */
    uint8_t  codecMarker;     /* 20: DEV_MARKER_* or another codec marker */
    uint8_t  sizeCode;        /* 21: picture size code */
    uint8_t  reserved2[10];   /* 22 */
} TDevFrameHead;

/* An SD-card file search: fourteen integers, sent to the camera unchanged. */
typedef struct TSDFileQuery {
    int32_t PageIndex;        /* 0 first */
    int32_t PerPage;
    int32_t StartYear, StartMonth, StartDay, StartHour, StartMinute, StartSecond;
    int32_t EndYear, EndMonth, EndDay, EndHour, EndMinute, EndSecond;
} TSDFileQuery;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");
static_assert(sizeof(TStreamFormat) == 58, "TStreamFormat is both blocks back to back");
static_assert(sizeof(TDevFrameHead) == 32, "TDevFrameHead is 32 bytes");
static_assert(sizeof(TSDFileQuery) == 56, "TSDFileQuery is 56 bytes");
#else
_Static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
_Static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");
_Static_assert(sizeof(TStreamFormat) == 58, "TStreamFormat is both blocks back to back");
_Static_assert(sizeof(TDevFrameHead) == 32, "TDevFrameHead is 32 bytes");
_Static_assert(sizeof(TSDFileQuery) == 56, "TSDFileQuery is 56 bytes");
#endif

/* Alarm types of TDevAlarmProc. */
enum {
    DEV_ALARM_MOTION = 1,
    DEV_ALARM_INPUT  = 2,
    DEV_ALARM_SENSOR = 3,     /* Info points to the camera's 96-byte sensor record */
    DEV_ALARM_RELAY  = 10000, /* the connection runs through a relay; follows each format callback */
    DEV_ALARM_RECORD = 10001  /* Info points to a TDevRecordNotice: what became of a recording file */
};

/* What became of the file of one dev_StartRec, told once each way, from the stream's thread and
 * with no lock of the plug-in held (a host defers any call back into the plug-in to a thread of
 * its own). Error 0: the file is open and holds its first picture. Otherwise the errno of the
 * failure: the file could not be made (nothing of it is left), or the disk refused a write and
 * nothing more goes into it; dev_StopRec then closes it whole up to its last complete sample.
 * A failed request is not tried again until the next dev_StartRec. FileName is valid during the
 * call only. */
typedef struct TDevRecordNotice {
    int32_t Slot;             /* 0 normal, 1 alarm recording */
    int32_t Error;
    const char* FileName;
} TDevRecordNotice;
#ifdef __cplusplus
static_assert(sizeof(TDevRecordNotice) == 8 + sizeof(void*), "TDevRecordNotice: two integers and a pointer");
#else
_Static_assert(sizeof(TDevRecordNotice) == 8 + sizeof(void*), "TDevRecordNotice: two integers and a pointer");
#endif

/* Handles: a connection object, a video decoder pair, an (empty) audio decoder. */
typedef void* TDevHandle;
typedef void* TDevVDecoder;
typedef void* TDevADecoder;

/* Callbacks. The buffers belong to the plug-in and are valid during the call only.
 * TDevYUVSampleProc: packed 4:2:0 planes of the announced picture, YStride = width and
 * UVStride = (width + 1) / 2; chroma has (height + 1) / 2 rows. */
typedef void (*TDevStatusProc)(const char* Key, void* User);
typedef void (*TDevConnectedProc)(const BITMAPINFOHEADER* Format, const WAVEFORMATEX* AudioFormat, void* User);
typedef void (*TDevDataProc)(const uint8_t* Data, int32_t Len, void* User);
typedef void (*TDevYUVSampleProc)(const uint8_t* Y, int32_t YStride, const uint8_t* U, const uint8_t* V,
                                  int32_t UVStride, void* User);
typedef void (*TDevAlarmProc)(int32_t AlarmType, const void* Info, void* User);
typedef void (*TDevGetParamProc)(int32_t Code, const uint8_t* Data, int32_t Len, void* User);
typedef void (*TDevSetParamProc)(int32_t Code, int32_t Result, void* User);
typedef void (*TDevSDFileListProc)(const char* Name, const char* DateFolder, int32_t FileSize, int32_t TotalCount,
                                   int32_t Reserved1, int32_t Reserved2, void* User);

/* Talk block size in bytes of PCM (the cbSize that dev_GetTalkAudioFmt reports). */
#define DEV_TALK_BLOCK_BYTES 1024
/* The largest picture the stand-alone decoders write (1980 x 1080 x 3): size RgbOut at least this. */
#define DEV_MAX_RGB_BYTES 6415200

#if defined(__GNUC__)
#define DEV_API __attribute__((visibility("default")))
#else
#define DEV_API
#endif

/* Life */
DEV_API TDevHandle dev_Init2(const char* ServerText);
DEV_API void       dev_Unit(TDevHandle* Handle);

/* Connection */
DEV_API int32_t dev_Connect(TDevHandle h, int32_t Stream);
DEV_API int32_t dev_DisConnect(TDevHandle h);
DEV_API int32_t dev_Start(TDevHandle h);
DEV_API int32_t dev_Stop(TDevHandle h);
DEV_API int32_t dev_IsNetConnected(TDevHandle h);

/* Callbacks; nil switches one off */
DEV_API void dev_SetOnStatus(TDevHandle h, TDevStatusProc Proc, void* User);
DEV_API void dev_SetOnConnected(TDevHandle h, TDevConnectedProc Proc, void* User);
DEV_API void dev_SetOnVSample(TDevHandle h, TDevDataProc Proc, void* User);
DEV_API void dev_SetOnYUVSample(TDevHandle h, TDevYUVSampleProc Proc, void* User);
/* Inside a TDevYUVSampleProc call only: a reference that keeps the planes of that call valid and
 * unchanged after it returns, so the host need not copy them; null when they cannot be kept (the
 * host copies them then). Every reference is given back with dev_ReleasePlanes, from any thread,
 * before the library is unloaded; it may outlive the handle. */
DEV_API void* dev_RetainPlanes(TDevHandle h);
DEV_API void dev_ReleasePlanes(void* Ref);
DEV_API void dev_SetOnASample(TDevHandle h, TDevDataProc Proc, void* User);
DEV_API void dev_SetOnUnVSample(TDevHandle h, TDevDataProc Proc, void* User);
DEV_API void dev_SetOnUnASample(TDevHandle h, TDevDataProc Proc, void* User);
DEV_API void dev_SetOnAlarm(TDevHandle h, TDevAlarmProc Proc, void* User);
DEV_API void dev_SetOnGetSetParam(TDevHandle h, TDevGetParamProc GetProc, void* GetUser,
                                  TDevSetParamProc SetProc, void* SetUser);
/* Optional: non-zero when this plug-in's alarm type DEV_ALARM_RECORD is its recording notice
 * (Info a TDevRecordNotice). A host finds the export with dlsym; from a plug-in without it, type
 * DEV_ALARM_RECORD is a camera alarm like any other. */
DEV_API int32_t dev_SendsRecordNotice(void);

/* Setters */
DEV_API int32_t dev_put_auth(TDevHandle h, const char* User, const char* Password);
DEV_API int32_t dev_put_IP(TDevHandle h, const char* ID, const char* Address, int32_t Port,
                           uint16_t Extra1, uint16_t Extra2, uint16_t Extra3);
DEV_API int32_t dev_put_vrate(TDevHandle h, double Rate);
DEV_API int32_t dev_put_devname(TDevHandle h, const char* Name);

/* Recording: slot 0 normal, 1 alarm */
DEV_API int32_t dev_StartRec(TDevHandle h, int32_t Slot, const char* FileName, uint8_t TurnImage);
DEV_API int32_t dev_StopRec(TDevHandle h, int32_t Slot);

/* Decoding switch */
DEV_API int32_t dev_StartDec(TDevHandle h);
DEV_API void    dev_StopDec(TDevHandle h);
DEV_API void    dev_DecRestart(TDevHandle h);

/* Statistics and no-ops */
DEV_API double  dev_GetFrameRate(TDevHandle h);
DEV_API double  dev_GetDataRate(TDevHandle h);
DEV_API void    dev_SetCache(TDevHandle h, int32_t Frames);
DEV_API int32_t dev_OnTimer(TDevHandle h, int32_t ElapsedMs);

/* PTZ, audio, talk */
DEV_API int32_t dev_PTZ(TDevHandle h, int32_t Cmd, int32_t Param);
DEV_API int32_t dev_StartAudio(TDevHandle h);
DEV_API int32_t dev_StopAudio(TDevHandle h);
DEV_API int32_t dev_TalkOpen(TDevHandle h);
DEV_API int32_t dev_TalkClose(TDevHandle h);
DEV_API int32_t dev_GetTalkAudioFmt(TDevHandle h, WAVEFORMATEX* Format);
DEV_API int32_t dev_SetTalkData(TDevHandle h, const uint8_t* Pcm, int32_t Len);

/* Parameters */
DEV_API int32_t dev_GetParam(TDevHandle h, int32_t Code);
DEV_API int32_t dev_SetParam(TDevHandle h, int32_t Code, const uint8_t* Data, int32_t Len);

/* SD card */
DEV_API int32_t dev_SDFile_search_list(TDevHandle h, TSDFileQuery Query, TDevSDFileListProc Proc, void* User);
DEV_API int32_t dev_SDFile_start(TDevHandle h, const char* Name, TDevDataProc Proc, void* User);
DEV_API int32_t dev_SDFile_stop(TDevHandle h);
DEV_API int32_t dev_SDFile_set_pos(TDevHandle h, int32_t Pos);

/* Stand-alone decoding (no connection handle). RgbOut must hold DEV_MAX_RGB_BYTES;
 * dev_DecodeOneFrame2 takes the codec marker in *Width and returns the picture size. */
DEV_API int32_t dev_CreateVDecoder(TDevVDecoder* Decoder);
DEV_API int32_t dev_DestroyVDecoder(TDevVDecoder Decoder);
DEV_API int32_t dev_DecodeOneFrame(TDevVDecoder Decoder, const uint8_t* Data, int32_t Len, uint8_t* RgbOut);
DEV_API int32_t dev_DecodeOneFrame2(TDevVDecoder Decoder, const uint8_t* Data, int32_t Len, uint8_t* RgbOut,
                                    int32_t* Width, int32_t* Height);
/* The decoding of dev_DecodeOneFrame2 with the picture handed to Proc as 4:2:0 planes (with their
 * strides, valid during the call only) instead of a 24-bit picture: no colour conversion. 0 when a
 * picture came (Proc was called and *Width, *Height hold its size). */
DEV_API int32_t dev_DecodeOneFrameYUV(TDevVDecoder Decoder, const uint8_t* Data, int32_t Len, int32_t* Width,
                                      int32_t* Height, TDevYUVSampleProc Proc, void* User);
DEV_API int32_t dev_CreateADecoder(TDevADecoder* Decoder);
DEV_API int32_t dev_DestroyADecoder(TDevADecoder Decoder);
DEV_API int32_t dev_SetAudioFmt(TDevADecoder Decoder, const WAVEFORMATEX* Format);
DEV_API int32_t dev_DecodeAudio(TDevADecoder Decoder, const uint8_t* Adpcm, int32_t Len, int16_t* PcmOut,
                                int32_t* OutLen);

/* Function-pointer types for hosts that resolve the exports with dlsym. */
typedef TDevHandle (*Tdev_Init2)(const char*);
typedef void (*Tdev_Unit)(TDevHandle*);
typedef int32_t (*Tdev_DecodeOneFrame)(TDevVDecoder, const uint8_t*, int32_t, uint8_t*);
typedef int32_t (*Tdev_DecodeOneFrame2)(TDevVDecoder, const uint8_t*, int32_t, uint8_t*, int32_t*, int32_t*);
typedef int32_t (*Tdev_DecodeOneFrameYUV)(TDevVDecoder, const uint8_t*, int32_t, int32_t*, int32_t*, TDevYUVSampleProc,
                                          void*);
typedef int32_t (*Tdev_DecodeAudio)(TDevADecoder, const uint8_t*, int32_t, int16_t*, int32_t*);
typedef int32_t (*Tdev_SetTalkData)(TDevHandle, const uint8_t*, int32_t);
typedef int32_t (*Tdev_SendsRecordNotice)(void);

#ifdef __cplusplus
}
#endif

#endif
