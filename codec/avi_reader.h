// Reads recording files (and other AVI 1.0 files): the RIFF core gives stored samples by index,
// TAviReader decodes them for the player. Files still being written, or cut off, are read up to
// their last whole chunk: when the index is missing or stops early the 'movi' list is scanned.
#pragma once

#include "audio_codec.h"
#include "dib.h"
#include "jpeg.h"
#include "video_decoder.h"
#include "xvid_codec.h"
#include "yuv_picture.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv {

// Stored samples of one AVI file. One instance per thread; no global set-up.
class AviFile {
public:
    enum class OpenResult { Ok, CannotOpen, NotAvi };
    struct StreamInfo {
        bool present = false;
        uint32_t handler = 0;          // strh fccHandler, raw
        uint32_t scale = 0, rate = 0, start = 0, length = 0, sampleSize = 0;
        std::vector<uint8_t> format;   // strf bytes as stored
    };
    struct Sample { uint64_t offset; uint32_t size; };

    // Largest sample read; a larger one refuses the file.
    static constexpr uint32_t kMaxSample = 64u << 20;

    AviFile();
    ~AviFile();
    AviFile(const AviFile&) = delete;
    AviFile& operator=(const AviFile&) = delete;

    OpenResult Open(const std::string& path);
    // The same over bytes in memory (fuzzing, tests).
    OpenResult OpenMemory(const uint8_t* data, size_t size);
    void Close();
    bool IsOpen() const;

    const StreamInfo& Video() const { return video_; }
    const StreamInfo& Audio() const { return audio_; }
    const StreamInfo& Text() const { return text_; }
    BitmapInfoHeader VideoFormat() const;       // first 40 strf bytes, zeros when absent
    WaveFormatEx AudioFormat() const;           // 18 bytes, cbSize 0 when only 16 are stored

    // Video and text: one entry per sample, empty samples included.
    int64_t VideoLength() const { return int64_t(videoIdx_.size()); }
    int64_t TextLength() const { return int64_t(textIdx_.size()); }
    uint32_t VideoSampleSize(int64_t i) const;  // 0 for empty or out of range
    uint32_t LargestVideoSample() const { return largestVideo_; }
    // Reads sample i, never more than `cap` bytes; answers the bytes read or -1.
    int64_t ReadVideo(int64_t i, uint8_t* dst, size_t cap) const;
    // Next (dir +1) or previous (dir -1) sample from i on (i included) with more than
    // `minSize` bytes; -1 when none.
    int64_t FindVideo(int64_t i, int dir, uint32_t minSize = 0) const;

    // Text sample i as text (at most cap - 1 bytes, up to its first zero); "" when absent.
    std::string TextAt(int64_t i, size_t cap = 1300) const;
    // The rest of the first text sample (each read up to 260 bytes) starting with `key`.
    std::string TextValue(const std::string& key) const;

    // Audio in samples of `AudioSampleBytes()`; reads min(maxSamples, cap / sample, remaining)
    // whole samples from `pos` across chunks. Answers false past the end or on read errors.
    int64_t AudioLength() const;                // in samples
    uint32_t AudioSampleBytes() const;          // dwSampleSize, else nBlockAlign, at least 1
    bool ReadAudio(int64_t pos, int64_t maxSamples, uint8_t* dst, size_t cap, size_t& bytes,
                   int64_t& samples) const;

    int Fps() const;                            // max(rate / scale, 1); 25 without video
    bool IndexWasRebuilt() const { return rebuilt_; }

private:
    OpenResult Parse();
    bool ReadAt(uint64_t pos, void* dst, size_t len) const;
    void AddChunk(uint32_t id, uint64_t dataPos, uint32_t size);

    int fd_ = -1;
    const uint8_t* mem_ = nullptr;
    size_t memSize_ = 0;
    uint64_t fileSize_ = 0;
    StreamInfo video_, audio_, text_;
    int videoNo_ = -1, audioNo_ = -1, textNo_ = -1;
    std::vector<Sample> videoIdx_, textIdx_, audioIdx_;
    std::vector<uint64_t> audioStartBytes_;     // cumulative byte offset of each audio chunk
    uint64_t audioTotal_ = 0;
    uint32_t largestVideo_ = 0;
    bool rebuilt_ = false;
};

// Video decoder kind by handler (or, for XVID, DIVX and MJPG, also the compression field):
// 1 XviD, 2 JPEG, 5 HiSilicon H.264, 8 H.264; 0 unknown.
int AviVideoKind(uint32_t handler, uint32_t compression, bool byHandlerOnly = false);
// Sound kind by handler and format tag: 0 PCM, 3 G.729, 4 IMA ADPCM, 6 G.726, 7 G.711;
// -1 none (no stream, unknown format, or zero bits per sample / bytes per second).
int AviSoundKind(bool present, uint32_t handler, const WaveFormatEx& fmt);

}  // namespace kv

// 0 this reader plays the file, 1 it cannot (use the fallback player), -1 it cannot be opened.
int ProbeAviFile(const std::string& FileName);

class TAviReader {
public:
    TAviReader();
    ~TAviReader();
    TAviReader(const TAviReader&) = delete;
    TAviReader& operator=(const TAviReader&) = delete;

    // Mode 0: video and sound decoders; 1: none; other: video only.
    bool Open(const std::string& FileName, int Mode = 0);
    void Close();
    bool IsOpen() const;

    // The next picture at the position (which stays on the shown sample), decoded to planes:
    // False when there is none. Text gets the text sample at that position.
    bool ReadNextPicture(std::string& Text, bool Exact);
    bool ReadPrevPicture(std::string& Text);
    // The same, answering the 24-bit picture (made from the planes) or null.
    uint8_t* ReadNextFrame(std::string& Text, bool Exact);
    uint8_t* ReadPrevFrame(std::string& Text);
    // Planes of the last picture read (valid until the next one) or null; shown turned by 180
    // degrees when PlanesTurned() (the file's turn flag against the mirror setting).
    const kv::YuvView* Planes() const;
    bool PlanesTurned() const;

    void SeekVideo(int64_t Position);           // -1 <= p < length - 1, else -1 (ended)
    void RewindVideo();
    bool VideoEnded() const { return FVideoPos == -1; }
    int64_t VideoPosition() const { return FVideoPos; }
    int64_t VideoLength() const;
    int64_t GetVideoTime() const;               // ms
    int64_t GetDurationMs() const;
    size_t GetFrameSize() const;                // the picture buffer's size
    int Fps() const { return FFps; }
    int VideoKind() const { return FVideoKind; }

    // PCM of the next block, or null (no sound, ended, decode error).
    uint8_t* ReadAudioBlock(int& Length);
    void SeekAudio(int64_t Position);           // in samples of the stream
    void RewindAudio();
    int64_t AudioPosition() const { return FAudioPos; }
    int64_t AudioLength() const;
    bool HasSound() const { return FSoundKind >= 0; }
    int SoundKind() const { return FSoundKind; }
    const kv::WaveFormatEx& GetAudioFormat() const { return FPcmFormat; }    // PCM output
    const kv::WaveFormatEx& GetStreamAudioFormat() const { return FStreamAudio; }
    uint32_t AudioSampleBytes() const;

    bool ReadTextValue(const std::string& Key, std::string& Value) const;
    const kv::BitmapInfoHeader& GetOutputFormat() const { return FOutFormat; }
    const kv::BitmapInfoHeader& GetVideoFormat() const { return FVideoFormat; }
    // The 24-bit picture of the last picture read, made now unless made since (zeros before the
    // first picture).
    uint8_t* GetFrameBuffer();
    void SetMirror(bool Mirror);
    bool TurnFlag() const { return FTurn; }
    const kv::AviFile& File() const { return FFile; }

private:
    bool DecodeAt(int64_t pos, bool exact, bool backward);

    kv::AviFile FFile;
    int64_t FVideoPos = -1, FAudioPos = -1;
    int FFps = 25;
    int FVideoKind = 0, FSoundKind = -1;
    kv::BitmapInfoHeader FVideoFormat{}, FOutFormat{};
    kv::WaveFormatEx FStreamAudio{}, FPcmFormat{};
    std::vector<uint8_t> FSample;               // compressed sample
    kv::AlignedBuffer FPicture;                 // the 24-bit picture, made on demand
    size_t FPictureSize = 0;
    bool FHavePicture = false;
    bool FPictureMade = false;                  // FPicture shows the last picture as mirrored now
    kv::YuvPicture FLast;                       // the last picture's planes, moved from its decoder
    std::vector<uint8_t> FJpeg;                 // the last picture's bytes (JPEG files)
    kv::JpegPlanesDecoder FJpegDecoder;
    kv::YuvToBgr FToBgr;
    std::vector<uint8_t> FSoundIn, FSoundOut;
    int FSoundInBlock = 0;
    std::unique_ptr<TXvidCodec> FXvid;
    std::unique_ptr<kv::VideoDecoder> FH264;
    std::unique_ptr<TAudioCodec> FAudio;
    bool FTurn = false, FMirror = false;
    bool FOpen = false;
    int64_t FLastDecoded = -1;
};
