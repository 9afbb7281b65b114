// Reads a recording sample by sample for publishing: no decoders, the samples as stored. Built on
// the same AVI core as the player's reader, so both read the same files the same way.
#pragma once

#include "avi_reader.h"
#include "dib.h"

#include <cstdint>
#include <string>
#include <vector>

class TAviReader2 {
public:
    bool Open(const std::string& FileName);
    void Close();

    // The sample at the video position (samples of one byte or less are skipped); null when the
    // video has ended. Index receives the index of the sample read.
    const uint8_t* ReadVideoFrame(int& Size, int& Index);
    // -1 <= Index <= frames - 2, else ended; KeyFrame steps back to the MPEG-4 key frame before.
    void SeekVideo(int Index, bool KeyFrame);
    bool VideoEnded() const { return FVideoPos == -1; }

    // The next block of stored audio; null when none was read.
    const uint8_t* ReadAudioBlock(int& Size);
    void SeekAudio(int Position);
    bool AudioEnded() const { return FAudioPos == -1; }
    int AudioPosition() const { return FAudioPos; }

    std::string ReadTextValue(const std::string& Key) const { return FFile.TextValue(Key); }
    int64_t GetVideoTime() const;   // ms
    int64_t GetAudioTime() const;   // ms

    // What the opening control packet reports.
    int32_t VideoHandler() const { return FVideoHandler; }   // -1 without video
    int32_t VideoFrames() const { return FFrames; }
    const kv::BitmapInfoHeader& VideoFormat() const { return FVideoFormat; }
    int32_t Fps() const { return FFps; }
    int32_t AudioHandler() const { return FAudioHandler; }   // -1 without audio
    int32_t AudioSamples() const { return FSamples; }
    const kv::WaveFormatEx& AudioFormat() const { return FAudioFormat; }
    int AudioType() const { return FAudioType; }             // 0 PCM, 3, 4, 6, 7; -1 none
    bool Turned() const { return FTurned; }

private:
    kv::AviFile FFile;
    int FVideoKind = 0, FAudioType = -1;
    int32_t FVideoHandler = -1, FAudioHandler = -1, FFrames = 0, FSamples = 0, FFps = 25;
    kv::BitmapInfoHeader FVideoFormat{};
    kv::WaveFormatEx FAudioFormat{};
    int FVideoPos = -1, FAudioPos = -1;
    bool FTurned = false;
    std::vector<uint8_t> FFrame, FAudio;
};
