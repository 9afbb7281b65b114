#pragma once
// Type 913: the stream thread and its driver over the "913/DevDll_913.so" library, whose session
// call blocks for the session's life. The library hands compressed frames; JPEG frames are
// decoded here into a picture of the announced size. PTZ, talk and snapshots are the camera's own
// requests and work without the library: PTZ as raw HTTP requests (one TCP connection each), talk
// over TCP after "GET /2way.a" is answered "OK", snapshots over HTTP with Basic authorization.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/dev_dll_910.h"
#include "devices/video_thread_outside_lib.h"
#include "platform/socket.h"

class TVideoThread_913;

class TVideoThread_Video : public TOutsideDriver {
public:
    explicit TVideoThread_Video(const std::shared_ptr<TVideoThread_913>& Owner);
    ~TVideoThread_Video() override;

protected:
    void Execute() override;
    void ClearCallbacks() override;
    // Ends the library's session call.
    void Unblock() override;
    int LibPutDevName(const std::string& Name) override;
    int LibStartRec(int Slot, const std::string& FileName, bool TurnImage) override;
    int LibStopRec(int Slot) override;

private:
    std::unique_ptr<TDevDLL_913> FDll;   // made and freed on this thread, used under FSessionLock
    std::string FID, FAddress, FUser, FPassword;
    int FPort;
    double FRate;
};

// The camera's answer to "GET /2way.a": one line, "OK" opens the talk channel.
class T913TalkReply {
public:
    static constexpr size_t kMaxLine = 256;
    // Feeds received bytes: 0 the line is not complete yet, 1 "OK", -1 anything else (or too long).
    int Feed(const uint8_t* Data, size_t Len);

private:
    std::string FLine;
    int FResult = 0;
};

class TVideoThread_913 : public TVideoThread_OutsideLib {
public:
    TVideoThread_913(const std::string& Host, const std::string& User, const std::string& Password,
                     bool CreateSuspended);
    ~TVideoThread_913() override;

    int GetVideoCodec() override { return 2; }
    void OnLibRawVideo(const uint8_t* Data, int Len) override;
    int PTZ(int Protocol, int Address, int BaudRate, int Command, int Speed, int Param, uint8_t Flag,
            int Delay) override;
    bool TalkOpen() override;
    void TalkClose() override;
    bool IsTalking() override;
    void GetTalkFormat(int& BlockSize, WAVEFORMATEX& Format) override;
    void SendTalkData(const uint8_t* Data, int Len) override;
    std::shared_ptr<TDevPicture> Snapshot() override;

    // The request line's path of a PTZ command; empty for a command that sends nothing.
    static std::string PTZPath(int Command, int Param);
    // True when a library frame is a JPEG picture of exactly Width x Height (the announced format).
    static bool FrameOfSize(const uint8_t* Data, int Len, int Width, int Height);
    // Bytes of the 24-bit picture of a format (0 when unusable or larger than any camera's).
    static size_t PictureBytes(int Width, int Height);
    // Frames dropped because their size differs from the announced one.
    int DroppedFrames() const { return FDropped.load(); }

protected:
    std::shared_ptr<TOutsideDriver> MakeDriver() override;
    void FormatChanged(const BITMAPINFOHEADER& Format) override;

private:
    std::mutex FPicLock;   // the announced picture size
    int FPicWidth = 0, FPicHeight = 0;
    std::atomic<int> FDropped{0};

    std::mutex FPTZLock;
    uint64_t FLastPTZ = 0;   // tick of the last request, when FHavePTZ
    bool FHavePTZ = false;

    std::mutex FTalkLock;
    kv::TcpSocket FTalk;
};
