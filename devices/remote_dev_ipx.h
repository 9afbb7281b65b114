#pragma once
// Device class of the IPx family (types 6, 900, 901, 902, 904, 905, 906, 919): its stream thread is
// always the ID dispatcher TVideoThread_IPx. The class receives compressed frames (MJPEG or MPEG-4),
// records them through our AVI writer, decodes only when someone needs a picture (a watching cell,
// alarm pictures, an armed motion detector, MJPEG re-encoded as MPEG-4) and runs local motion
// detection through the dn_ detector.
//
// Frame path (stream threads): frame lock for the codec state; the compressed frame is written with
// no device lock held (each writer has its own lock); decoding, detection and drawing under the
// frame lock (then views list, then cell lock); an alarm of the detector is raised after every lock
// is released, since raising it waits for the main window.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/audio_codec.h"
#include "codec/avi_record_writer.h"
#include "codec/motion_detector.h"
#include "codec/xvid_codec.h"
#include "devices/last_picture.h"
#include "devices/remote_dev_stream.h"

class TVideoThread_IPx;

class TRemote_Dev_IPx : public TRemote_Dev_Stream {
public:
    TRemote_Dev_IPx(const std::string& ID, int SubType, int DevType, const kv::IniFile* Ini, const TDevRow* Row);
    ~TRemote_Dev_IPx() override;

    void SetAlarmEnabled(bool Enabled) override;
    int GetVideoCodec() override;
    std::string GetHost() override;
    int GetHttpPort() override;
    void StartErrAlarm() override;
    void ReleaseStream() override;
    void GetConnSignature(std::string& Text) override;
    bool Start() override;
    bool Stop() override;
    bool Connect() override;
    bool Disconnect() override;
    bool StartRec(int Which) override;
    bool StopRec(int Which) override;
    void Tick(int IntervalMs) override;
    std::shared_ptr<const TDevPicture> GetSnapshot(bool OnlyFresh) override;
    std::shared_ptr<const TDevPicture> GetFrameBuffer(bool OnlyFresh) override;
    std::shared_ptr<const TDevPlanes> GetLastPlanes() override;
    void SaveIni(kv::IniFile& Ini) override;
    void RecTypeChanged(int RecType) override;
    // A daily action: kind 0 switches the camera's picture mode over its web interface.
    bool RunAct(int Kind, const std::string& Param) override;

    void SetTCPMode(int Mode) { FTCPMode = Mode; }
    int GetTCPMode() const { return FTCPMode; }
    void SetRecXVid(bool Value) { FRecXVid = Value; }
    bool GetRecXVid() const { return FRecXVid; }
    // The picture settings a parameter page chose ([Image] of the settings file).
    void SetImageQual(int Value) { FImageQual = Value; }
    void SetImageBate(int Value) { FImageBate = Value; }
    void SetImageSnd(int Value) { FImageSnd = Value; }
    int GetImageQual() const { return FImageQual; }
    int GetImageBate() const { return FImageBate; }
    int GetImageSnd() const { return FImageSnd; }
    void SetLMDThreshold(int Value);
    int GetLMDThreshold() const { return FLMDThreshold; }
    void SetLMDEnable(bool Value);
    bool GetLMDEnable() const { return FEnableLMD; }
    bool HasLMD() const { return FDetector >= 0; }
    int SetLMDState(int State);
    // Pictures decoded so far (observation for tests and benchmarks).
    uint64_t DecodedPictures() const { return FDecoded.load(); }

protected:
    void StartThread() override;
    bool IsStreamBusy() override;
    bool OnVideoFrame(int Index, const uint8_t* Data, kv::TDateTime Time, bool KeyFrame, int Len) override;
    void OnAudioBlock(int Index, const uint8_t* Data, int Len) override;
    bool OnFormat(TVideoThread_Base* Sender, const BITMAPINFOHEADER& Header, const WAVEFORMATEX& Audio) override;
    void OnThreadEnd() override;

private:
    // A recording slot: its file drains on the writer's own thread; Lock serialises open and close
    // and the word to the recorder, so frames never wait for the disk. A write the disk refuses
    // ends the file's growth: nothing follows the gap.
    struct Writer {
        Writer();
        std::mutex Lock;
        kv::AviRecordWriter Avi;
        std::string Name;           // the file asked for, "" when none; under Lock
        int OpenError = 0;          // the file could not be made; under Lock
        bool ToldOpened = false;    // the recorder heard of its first picture; under Lock
        bool ToldFailed = false;    // the recorder heard of its failure; under Lock
    };
    // The thread is always the ID dispatcher.
    std::shared_ptr<TVideoThread_IPx> IPxThread();
    void MakeDetector();
    void FreeDetector();
    void UpdateDetectState();
    void RemakeAudio(const WAVEFORMATEX& Stream);      // under FFrameLock
    void FreeBuffers();                                // under FFrameLock
    void WriteFrame(int Which, const uint8_t* Data, int Len, int64_t Stamp100ns, bool Key);
    void WriteAudio(const uint8_t* Pcm, int Len, int Silence);
    // Tells each recorder what became of its file since the last tick (UI thread).
    void TellRecorders();
    std::string OsdText() const;
    bool Recording(int Which);
    static int32_t AlertProc(double Level, int32_t, int32_t, int32_t, void* User);

    // settings
    int FTCPMode = 2;
    std::atomic<bool> FRecXVid{false};   // set by the settings dialog, read by the frame thread
    int FImageRes = 0, FImageQual = 0, FImageBate = 0, FImageSnd = 0;
    bool FEnableLMD = false;
    int FLMDThreshold = 180;
    bool FLCMD = false;

    std::recursive_mutex FFrameLock;                // codec state, picture, formats below
    BITMAPINFOHEADER FStreamHeader{};
    WAVEFORMATEX FStreamAudio{};
    // The last decoded picture: planes for the cells, the 24-bit picture made from it on demand.
    TLastPicture FLast;
    uint64_t FPictureTick = 0;
    TXvidCodec FDecoder;                            // MPEG-4 in
    TXvidCodec FEncoder;                            // MJPEG re-encoded as MPEG-4 for recording
    TAudioCodec FAudioCodec;
    WAVEFORMATEX FPcmFormat{};
    int FAudioKind = 0;
    int64_t FLastAudioIndex = -1;
    // No picture written yet: the steady clock starts near 0 with the process, so a 0 here would
    // drop the pictures of the program's first second.
    static constexpr uint64_t kNoRecWrite = ~uint64_t{0};
    std::atomic<uint64_t> FLastRecWrite{kNoRecWrite};
    std::atomic<uint64_t> FDecoded{0};

    Writer FWriters[2];                             // normal, alarm
    std::atomic<bool> FRecOn[2]{{false}, {false}};

    std::mutex FDetectorLock;
    dn_handle FDetector = -1;
    std::atomic<bool> FAlert{false};
};
