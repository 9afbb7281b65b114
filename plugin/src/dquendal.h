// The connection object behind one dev_ handle: callbacks, account, formats, decoders, the two
// recorder slots and the P2P session, and the frame handler of the camera's stream.
#pragma once

#include "avi_recorder.h"
#include "dev_api.h"
#include "jpeg_dec.h"
#include "codec/dib.h"
#include "codec/jpeg.h"
#include "p2p_session.h"
#include "video_decoder.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

class CDQuendal : public ISessionOwner {
public:
    CDQuendal();
    virtual ~CDQuendal();
    CDQuendal(const CDQuendal&) = delete;
    CDQuendal& operator=(const CDQuendal&) = delete;

    // Registrations take the connection lock, so they wait for a frame being delivered.
    void SetOnStatus(TDevStatusProc Proc, void* User);
    void SetOnConnected(TDevConnectedProc Proc, void* User);
    void SetOnVSample(TDevDataProc Proc, void* User);
    void SetOnYUVSample(TDevYUVSampleProc Proc, void* User);
    // Inside the plane callback, on its thread: a reference keeping that call's planes.
    void* RetainPlanes();
    void SetOnASample(TDevDataProc Proc, void* User);
    void SetOnUnVSample(TDevDataProc Proc, void* User);
    void SetOnUnASample(TDevDataProc Proc, void* User);
    void SetOnAlarm(TDevAlarmProc Proc, void* User);
    void SetOnGetSetParam(TDevGetParamProc GetProc, void* GetUser, TDevSetParamProc SetProc, void* SetUser);

    void PutAuth(const char* User, const char* Password);
    void PutIP(const char* ID, const char* Address, int Port);
    void PutDevName(const char* Name);
    void PutVRate(double Rate) { vrate_.store(Rate); }

    int Connect(int Stream);
    int DisConnect();
    int Start();
    int Stop();
    bool IsNetConnected() const { return netConnected_.load(); }

    int StartRec(int Slot, const char* FileName, uint8_t TurnImage);
    int StopRec(int Slot);
    void StartDec() { decode_.store(true); }
    void StopDec() { decode_.store(false); }
    double FrameRate() const { return frameRate_.load(); }
    double DataRate() const { return dataRate_.load(); }

    void PTZ(int Cmd, int Param);
    void StartAudio();
    void StopAudio();
    void TalkOpen();
    void TalkClose();
    void SetTalkData(const uint8_t* Pcm, int Len);
    int GetParam(int Code);
    int SetParam(int Code, const uint8_t* Data, int Len);

    int SDSearch(const TSDFileQuery& Query, TDevSDFileListProc Proc, void* User);
    int SDStart(const char* Name, TDevDataProc Proc, void* User);
    int SDStop();
    int SDSetPos(int Pos);

    // One packet of the live stream (header + payload), on the P2P library's audio/video thread.
    void OnFrame(const uint8_t* Data, int Len);

    // ISessionOwner
    void OnSessionStatus(int Code, const uint8_t* Data, int Len) override;
    void OnSessionParamData(int Code, const uint8_t* Data, int Len) override;
    void OnSessionParamResult(int Code, int Result) override;
    void OnSessionFrame(const uint8_t* Data, int Len) override { OnFrame(Data, Len); }

private:
    template <class P> struct Reg {
        P proc = nullptr;
        void* user = nullptr;
    };
    template <class P> void SetReg(Reg<P>& reg, P proc, void* user);
    template <class P> Reg<P> GetReg(const Reg<P>& reg);

    std::shared_ptr<CP2PSession> Session();
    void CloseSession();
    void FreeDecoders();                          // under the connection lock
    void Status(const char* Key);
    void Alarm(int Type, const void* Info);
    void NewFormat(int Width, int Height, bool FreeDecoderInstances);
    // Planes to the plane callback and, for a decoded video picture, the 24-bit picture to the
    // picture callback. Jpeg: the planes are a JPEG picture's, whose 24-bit picture the JPEG
    // decoder makes; KeepFrom: the JPEG decoder whose last picture they are (a host may keep it).
    void Deliver(const kv::YuvView& Planes, int Width, int Height, bool Jpeg = false,
                 kv::JpegPlanesDecoder* KeepFrom = nullptr);
    // A picture a little smaller than the format, copied into format-sized planes (black margin).
    kv::YuvView FitPlanes(const kv::YuvView& Planes, int Width, int Height);
    void AudioPacket(const uint8_t* Payload, int Len);
    bool PictureSize(const TDevFrameHead& Head, const uint8_t* Payload, int Len, int& Width, int& Height);
    void RecordVideo(const TDevFrameHead& Head, const uint8_t* Payload, int Len);
    // Notices of the recordings (DEV_ALARM_RECORD), gathered under the locks of the frame path
    // and sent once the frame is done with them.
    void QueueRecordNotice(int Slot, int Error, const std::string& FileName);
    void SendRecordNotices();

    std::recursive_mutex lock_;                   // the connection lock (re-entrant: host upcalls re-enter)
    std::mutex cbLock_;                           // callback pairs read outside the connection lock
    Reg<TDevStatusProc> onStatus_;
    Reg<TDevConnectedProc> onConnected_;
    Reg<TDevDataProc> onVSample_;
    Reg<TDevYUVSampleProc> onYUVSample_;
    Reg<TDevDataProc> onASample_;
    Reg<TDevDataProc> onUnVSample_;
    Reg<TDevDataProc> onUnASample_;
    Reg<TDevAlarmProc> onAlarm_;
    Reg<TDevGetParamProc> onGetParam_;
    Reg<TDevSetParamProc> onSetParam_;

    std::atomic<double> vrate_{0};
    // Current formats: written and read on the audio/video thread only.
    BITMAPINFOHEADER format_{};
    WAVEFORMATEX audioFormat_{};
    std::atomic<bool> formatKnown_{false};

    // Texts, under the connection lock.
    std::string id_, address_, user_, password_;
    // The recordings and the name they carry, under recLock_: a leaf lock, taken alone by the
    // host's calls (which come holding the host's own recording locks, while the host's frame
    // handlers take those under the connection lock) and inside the connection lock by frames.
    std::mutex recLock_;
    std::string devName_;
    int port_ = 0;

    // Under the connection lock.
    std::unique_ptr<CVideoDecoder> decoderA_;
    std::unique_ptr<CVideoDecoder2> decoderB_;
    std::unique_ptr<CJpegDec> jpeg_;
    std::unique_ptr<kv::JpegPlanesDecoder> jpegPlanes_;   // MJPEG pictures for the plane callback
    kv::AlignedBuffer picture_;
    size_t pictureBytes_ = 0;
    uint64_t decoderGeneration_ = 0;
    CAviRecorder recorders_[2];                   // under recLock_
    struct TNotice {
        int slot = 0, error = 0;
        std::string name;
    };
    static constexpr int kMaxNotices = 4;         // an open and a failure per slot and frame
    TNotice notices_[kMaxNotices];                // the audio/video thread's own
    int noticeCount_ = 0;

    std::atomic<bool> decode_{false};

    // Statistics, on the audio/video thread.
    std::atomic<double> frameRate_{0}, dataRate_{0};
    uint64_t statStartMs_ = 0;
    uint64_t statFrames_ = 0;
    uint64_t statBytes_ = 0;

    // A decoded size that differs from what the size code announces, adopted for that code.
    int announcedW_ = 0, announcedH_ = 0, decodedW_ = 0, decodedH_ = 0;

    std::mutex sessionLock_;
    std::shared_ptr<CP2PSession> session_;
    std::atomic<int> stream_{0};

    std::atomic<bool> audioOn_{false};
    std::atomic<int> lastPtz_{-1};
    std::atomic<bool> netConnected_{false};
    std::atomic<bool> relay_{false};
    std::atomic<uint32_t> lastFrameNo_{0};

    int16_t pcm_[4096];                           // one decoded audio block (audio/video thread)
    // The picture of the running plane callback (under the lock), until a host keeps it: the
    // decoder's planes or the JPEG decoder whose last picture they are.
    const kv::YuvView* delivering_ = nullptr;
    kv::JpegPlanesDecoder* deliveringJpeg_ = nullptr;
    std::thread::id deliveringThread_;
    std::vector<uint8_t> planeCopy_;              // packed planes for the plane callback (under the lock)
    std::vector<uint8_t> fitCopy_;                // format-sized planes of a smaller picture (under the lock)
};
