#pragma once
// What the stream threads that fetch JPEG pictures from a camera at "address:port" over TCP share
// (the 608 protocol, MJPEG over HTTP): the camera's address (port 80 when none is given), the
// wish for video, the format announcement of each new picture size, the pause after a refusal and
// the rate statistics in the status line.
//
// Stopping never blocks the caller: the sockets are shut down from the stopping thread, which
// wakes the reading thread; only the stream thread closes them.

#include <atomic>
#include <string>

#include "devices/video_thread_base.h"

class TVideoThread_Jpeg : public TVideoThread_Base {
public:
    bool StartVideo() override;
    void StopVideo() override;
    bool StopAndTerminate() override;
    int GetVideoCodec() override { return 2; }
    void GetHost(std::string& Text) override;
    int GetPort() override;

protected:
    TVideoThread_Jpeg(const std::string& Host, const std::string& User, const std::string& Password,
                      bool CreateSuspended);
    // Wakes every read of the stream thread (any thread); never closes.
    virtual void ShutdownSockets() = 0;
    // Reads the size of a JPEG picture. The first picture of a connection (First) and each one of
    // another size than the last are announced as the stream's format with Audio. False: the
    // picture does not read as a JPEG and is dropped.
    bool AnnounceJpeg(const uint8_t* Data, size_t Len, bool First, const WAVEFORMATEX& Audio);
    // Steps pauses of StepMs; False when the thread ends meanwhile.
    bool PauseSteps(int Steps, int StepMs);
    // Counts a picture of Bytes; each PeriodMs the measured rates and the status line are new.
    void Statistics(size_t Bytes, int PeriodMs);

    std::string FAddress;
    int FPort = 80;
    std::atomic<bool> FVideoWanted{false};
    TRateMeter FStat;   // stream thread
};
