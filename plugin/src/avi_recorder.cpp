#include "avi_recorder.h"

#include "platform/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

void PluginLog(const char* Format, ...)
{
    char line[1200];
    va_list ap;
    va_start(ap, Format);
    std::vsnprintf(line, sizeof line, Format, ap);
    va_end(ap);
    kv::EventLog::WriteSys("", line);
}

kv::AviRecordWriter::Options CAviRecorder::WithFailureReport(kv::AviRecordWriter::Options Options)
{
    Options.endOnFailure = true;
    Options.onWriteError = [this](const std::string& Path, const std::string& DevName, bool Audio, int Error) {
        // A file that took no picture before the disk refused it for the same reason as the last
        // one (a disk that stays full, with room for a header only) is a retry, not a new failure.
        const bool again = lastFailure_.exchange(Error) == Error && writer_.VideoSamples() == 0;
        if (again) return;
        PluginLog("Failed to write %s stream : %s (hr=0x%08x), camera \"%s\"", Audio ? "audio" : "video", Path.c_str(),
                  unsigned(Error), DevName.c_str());
    };
    return Options;
}

int CAviRecorder::Open(const std::string& Path, const BITMAPINFOHEADER& Format, uint32_t FourCC,
                       const WAVEFORMATEX& Audio, const std::string& DevName, bool Turn, int64_t WallSeconds,
                       bool& PrintDiagnostic)
{
    std::lock_guard<std::mutex> c(closeLock_);
    std::lock_guard<std::mutex> g(lock_);
    if (open_.load()) return 0;
    const int width = Format.biWidth, height = Format.biHeight;
    if (!kv::ValidPictureSize(width, height)) {
        if (PrintDiagnostic) PluginLog("Failed to video AVIStreamSetFormat (hr=0x%08x)", unsigned(EINVAL));
        PrintDiagnostic = false;
        return EINVAL;
    }
    kv::AviWriter::VideoParams video;
    video.width = width;
    video.height = height;
    video.handler = FourCC;
    const kv::AviWriter::AudioParams audio = kv::AviWriter::AudioParams::Of(Audio);
    bool textFailed = false;
    const int rc = writer_.Open(Path, video, &audio, WallSeconds, DevName, Turn, &textFailed);
    if (rc != 0) {
        const bool again = lastFailure_.exchange(rc) == rc;
        if (PrintDiagnostic && !again) {
            if (textFailed) PluginLog("Failed to text AVIStreamSetFormat (hr=0x%08x)", unsigned(rc));
            else PluginLog("Failed to create AVI File : %s (hr=0x%08x), camera \"%s\"", Path.c_str(), unsigned(rc),
                           DevName.c_str());
        }
        PrintDiagnostic = false;
        return rc;
    }
    path_ = Path;
    keySeen_ = false;
    open_.store(true, std::memory_order_release);
    return 0;
}

void CAviRecorder::WriteVideo(const uint8_t* Data, int Len, uint64_t NowMs, bool KeyFrame)
{
    if (!Data || Len <= 0) return;
    std::lock_guard<std::mutex> g(lock_);
    if (!open_.load()) return;
    if (!keySeen_ && !KeyFrame) return;
    keySeen_ = true;
    writer_.PutVideo(static_cast<int64_t>(NowMs), Data, static_cast<uint32_t>(Len), KeyFrame);
}

void CAviRecorder::WriteAudio(const uint8_t* Data, int Len)
{
    if (!Data || Len <= 0) return;
    std::lock_guard<std::mutex> g(lock_);
    if (!open_.load()) return;
    writer_.PutAudio(Data, static_cast<uint32_t>(Len));
}

void CAviRecorder::Close()
{
    std::lock_guard<std::mutex> c(closeLock_);
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!open_.load()) return;
        open_.store(false, std::memory_order_release);
    }
    writer_.Close();
    // Recording worked again once a file took pictures and the disk refused none of them.
    if (writer_.VideoSamples() > 0 && writer_.Failed() == 0) lastFailure_.store(0);
    // Headers and texts without a picture are no recording: no player shows them, and the host
    // keeps no record of them.
    if (writer_.VideoSamples() == 0) ::unlink(path_.c_str());
    path_.clear();
}
