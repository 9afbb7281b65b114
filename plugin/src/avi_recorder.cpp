#include "avi_recorder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool CAviRecorder::Open(const std::string& Path, const BITMAPINFOHEADER& Format, uint32_t FourCC,
                        const WAVEFORMATEX& Audio, const std::string& DevName, bool Turn, int64_t WallSeconds,
                        bool& PrintDiagnostic)
{
    std::lock_guard<std::mutex> g(lock_);
    if (open_.load()) return true;
    const int width = Format.biWidth, height = Format.biHeight;
    if (!kv::ValidPictureSize(width, height)) {
        if (PrintDiagnostic) std::printf("Failed to video AVIStreamSetFormat (hr=0x%08x)\n", unsigned(EINVAL));
        PrintDiagnostic = false;
        return false;
    }
    kv::AviWriter::VideoParams video;
    video.width = width;
    video.height = height;
    video.handler = FourCC;
    const kv::AviWriter::AudioParams audio = kv::AviWriter::AudioParams::Of(Audio);
    int rc = writer_.Open(Path, video, &audio, true);
    if (rc != 0) {
        if (PrintDiagnostic) std::printf("Failed to create AVI File : %s (hr=0x%08x)\n", Path.c_str(), unsigned(rc));
        PrintDiagnostic = false;
        return false;
    }
    rc = writer_.WriteHeaderTexts(WallSeconds, DevName, Turn);
    if (rc != 0) {
        if (PrintDiagnostic) std::printf("Failed to text AVIStreamSetFormat (hr=0x%08x)\n", unsigned(rc));
        PrintDiagnostic = false;
        writer_.Close();
        return false;
    }
    writeFailReported_ = false;
    keySeen_ = false;
    open_.store(true, std::memory_order_release);
    return true;
}

void CAviRecorder::WriteVideo(const uint8_t* Data, int Len, uint64_t NowMs, bool KeyFrame)
{
    if (!Data || Len <= 0) return;
    std::lock_guard<std::mutex> g(lock_);
    if (!open_.load()) return;
    if (!keySeen_ && !KeyFrame) return;
    keySeen_ = true;
    const int rc = writer_.WriteVideoAtTime(static_cast<int64_t>(NowMs), Data, static_cast<uint32_t>(Len));
    if (rc != 0 && !writeFailReported_) {
        std::printf("Failed to write video stream (hr=0x%08x)\n", unsigned(rc));
        writeFailReported_ = true;
    }
}

void CAviRecorder::WriteAudio(const uint8_t* Data, int Len)
{
    if (!Data || Len <= 0) return;
    std::lock_guard<std::mutex> g(lock_);
    if (!open_.load()) return;
    const int rc = writer_.WriteAudio(Data, static_cast<uint32_t>(Len));
    if (rc != 0 && !writeFailReported_) {
        std::printf("Failed to write audio stream (hr=0x%08x)\n", unsigned(rc));
        writeFailReported_ = true;
    }
}

void CAviRecorder::Close()
{
    std::lock_guard<std::mutex> g(lock_);
    if (!open_.load()) return;
    writer_.Close();
    open_.store(false, std::memory_order_release);
}
