#pragma once
// Device class of types 8, 903, 909, 911, 912, 913, 918, 922, 924 and 926. Its stream thread
// delivers pictures already decoded (24-bit bottom-up) and records on the device side; the class
// draws what arrives, keeps a copy of the last picture and hands recording to the thread.

#include <memory>

#include "devices/last_picture.h"
#include "devices/remote_dev_stream.h"

class TRemote_Dev_638 : public TRemote_Dev_Stream {
public:
    TRemote_Dev_638(const std::string& ID, int SubType, int DevType, const kv::IniFile* Ini, const TDevRow* Row);
    ~TRemote_Dev_638() override;   // stops the device first

    int GetVideoCodec() override;
    void StartErrAlarm() override;
    void ReleaseStream() override;
    void RequireStream() override;
    void GetConnSignature(std::string& Text) override;
    bool Start() override;
    bool Stop() override;
    bool Connect() override;
    bool Disconnect() override;
    bool StartRec(int Which) override;
    bool StopRec(int Which) override;
    std::shared_ptr<const TDevPicture> GetSnapshot(bool OnlyFresh) override;
    bool IsStreamNeeded() override;
    std::shared_ptr<const TDevPicture> GetFrameBuffer(bool OnlyFresh) override;
    std::shared_ptr<const TDevPlanes> GetLastPlanes() override;
    void SaveIni(kv::IniFile& Ini) override;

protected:
    void StartThread() override;
    // Stream-thread handlers (stream or plug-in threads).
    bool OnVideoFrame(int Index, const uint8_t* Data, kv::TDateTime Time, bool KeyFrame, int Len) override;
    bool OnPlanesFrame(int Index, const kv::YuvView& Planes, kv::TDateTime Time);
    bool OnRawFrame(int Index, const uint8_t* Data, kv::TDateTime Time, bool KeyFrame, int Len);
    void OnAudioBlock(int Index, const uint8_t* Data, int Len) override;
    bool OnFormat(TVideoThread_Base* Sender, const BITMAPINFOHEADER& Header, const WAVEFORMATEX& Audio) override;
    void OnThreadEnd() override;
    void OnRecordEnd(int Which, bool Reopen);
    void OnRecordNotice(int Which, int Error, const std::string& FileName);
    bool IsStreamBusy() override;   // recording, taking alarm pictures or watched
    void OnStreamError(int Bits) override;
    void DropLastPicture();   // FLock held
    // FLast now holds the last picture: its planes are held for the cells, drawn once FLock is
    // released (ShowHeldPlanes). FLock held.
    std::shared_ptr<const TDevPlanes> HoldNewPlanes(kv::YuvView& View);
    TDevPicture& WritableFrameCopy();   // FLock held, FFrameCopy set

    std::shared_ptr<TDevPicture> FFrameCopy;     // under FLock; copy-on-write while handed out
    uint64_t FFrameCopyTick = 0;                 // under FLock
    bool FFrameCopyShared = false;               // under FLock: handed out since it was made
    // The last picture when it came as planes or as a JPEG picture (the cells draw its planes,
    // the 24-bit picture is made from it on demand); FFrameCopy holds it when it came as a 24-bit
    // picture. Under FLock.
    TLastPicture FLast;
    bool FLastPlanes = false;                    // under FLock: FLast holds the last picture
    BITMAPINFOHEADER FStreamHeader{};            // under FLock
    WAVEFORMATEX FStreamAudio{};                 // under FLock
};
