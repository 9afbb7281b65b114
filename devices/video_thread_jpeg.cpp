/*
 * Implements the shared part of the JPEG picture stream threads. The constructor splits the host
 * into address and port. Starting and stopping only set the video wish, and stopping also has the
 * subclass shut the sockets down so a blocked read wakes. AnnounceJpeg reads each picture's size
 * and raises the connected event for the first picture and again on a size change. Statistics
 * feeds the rate meter and the status line.
 */
#include "devices/video_thread_jpeg.h"

#include <climits>

#include "jpeg.h"
#include "platform/date_time.h"

TVideoThread_Jpeg::TVideoThread_Jpeg(const std::string& Host, const std::string& User, const std::string& Password,
                                     bool CreateSuspended)
    : TVideoThread_Base(Host, "", User, Password, 0, CreateSuspended) {
    ParseHostPort(Host, FAddress, FPort);
    // A port that is not positive or is above 65535 falls back to 80, so "cam:70000" gets 80.
    if (FPort <= 0 || FPort > 65535) FPort = 80;
}

void TVideoThread_Jpeg::GetHost(std::string& Text) { Text = FAddress; }
int TVideoThread_Jpeg::GetPort() { return FPort; }

bool TVideoThread_Jpeg::StartVideo() {
    FVideoWanted = true;
    return true;
}

void TVideoThread_Jpeg::StopVideo() {
    FVideoWanted = false;
    ShutdownSockets();
}

bool TVideoThread_Jpeg::StopAndTerminate() {
    FVideoWanted = false;
    // Terminate runs before the shutdown, so a read woken by the shutdown already sees the end
    // flag.
    Terminate();
    ShutdownSockets();
    return true;
}

bool TVideoThread_Jpeg::AnnounceJpeg(const uint8_t* Data, size_t Len, bool First, const WAVEFORMATEX& Audio) {
    kv::BitmapInfoHeader k{};
    // Every picture's header is read: a new size is announced whatever the picture's length.
    if (Len > static_cast<size_t>(INT32_MAX) || !ReadJpegFormat(Data, static_cast<int>(Len), k)) return false;
    const BITMAPINFOHEADER f = ToDevHeader(k);
    bool announce = First;
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        // The size is compared and replaced under FLock, and the event is raised after the lock is
        // released. For example, 640x480 followed by 800x600 is announced again, while 640x480
        // twice is not.
        if (!First && (FVideoFormat.biWidth != f.biWidth || FVideoFormat.biHeight != f.biHeight)) announce = true;
        if (announce) FVideoFormat = f;
    }
    if (announce) RaiseConnected(f, Audio);
    return true;
}

bool TVideoThread_Jpeg::PauseSteps(int Steps, int StepMs) {
    for (int i = 0; i < Steps; ++i)
        if (!SleepMs(StepMs)) return false;
    return true;
}

void TVideoThread_Jpeg::Statistics(size_t Bytes, int PeriodMs) {
    double fr = 0, kb = 0;
    // Count returns false until a period of PeriodMs is over; only then are the rates set and the
    // status text remade.
    if (!FStat.Count(Bytes, PeriodMs, fr, kb)) return;
    SetMeasuredFrameRate(fr);
    SetMeasuredDataRate(kb);
    std::string& text = StatusTextRoom();
    MakeRateStatusText(text, fr, kb);
    DoStatusPlain(text);
}
