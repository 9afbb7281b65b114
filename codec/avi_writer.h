// Writes recording files: RIFF AVI with a video stream, an optional 16-bit PCM (or camera
// audio) stream and a "txts" text stream, in the one layout every reader of this system expects.
//
// Video samples sit on a 25-per-second timeline; skipped positions get empty samples; every
// sample is flagged as a key frame. Every 1001 video samples the header sizes are patched to cover
// the data so far and the data is synced to disk: a checkpoint writes a few bytes besides what was
// added, never the whole index again. A file cut off at any point (or by a power loss) is readable
// up to its last whole chunk, at least up to the last checkpoint: readers walk the chunks when the
// index is missing. Close writes the index after the data, once. The file never grows past
// 2^31 - 1 bytes: samples that would pass it are dropped and the file stays open until closed.
// On a disk that refuses writes (full), Close still patches the sizes over every chunk written
// whole, with or without room for the index, and cuts off what a refused write left behind.
//
// Not thread-safe: the owner serialises calls (the plug-in's recorder holds its own lock).
#pragma once

#include "dib.h"

#include <cstdint>
#include <string>
#include <vector>

struct iovec;

namespace kv {

class AviWriter {
public:
    struct VideoParams {
        int width = 0;
        int height = 0;
        uint32_t handler = 0;          // "h264", "MJPG", "XVID", "HISI"; others are written as "DIVX"
    };
    struct AudioParams {
        WaveFormatEx format;           // describes the bytes written; PCM 8 kHz 16-bit mono by default
        uint32_t handler = 0;          // 0: from the format tag (6 "G726", 7 "G711", 2 "ADPM", else 0)

        // The audio of a wave format of any layout with the wave format's field names; no extra
        // format bytes: the file describes exactly the blocks written.
        template <class Wave>
        static AudioParams Of(const Wave& W) {
            AudioParams a;
            a.format.wFormatTag = W.wFormatTag;
            a.format.nChannels = W.nChannels;
            a.format.nSamplesPerSec = W.nSamplesPerSec;
            a.format.nAvgBytesPerSec = W.nAvgBytesPerSec;
            a.format.nBlockAlign = W.nBlockAlign;
            a.format.wBitsPerSample = W.wBitsPerSample;
            a.format.cbSize = 0;
            return a;
        }
    };

    static constexpr int kCheckpointSamples = 1001;
    static constexpr int kTimelineFps = 25;
    static constexpr int64_t kMaxGap = 25 * 3600;   // larger jumps continue at last + 1

    AviWriter() = default;
    ~AviWriter();                      // closes (checkpoint) an open file
    AviWriter(const AviWriter&) = delete;
    AviWriter& operator=(const AviWriter&) = delete;

    // Creates (truncates) the file with its streams; never creates folders. `audio` null, or one
    // with zero bits per sample or zero bytes per second, gives a file without an audio stream.
    // Answers 0 or the errno of the failing step (the file is then closed again).
    int Open(const std::string& path, const VideoParams& video, const AudioParams* audio,
             bool withText = true);
    // Writes the final checkpoint and closes. Answers 0 or the errno of the last write.
    int Close();
    bool IsOpen() const { return fd_ >= 0; }

    // One video sample at timeline position `index`; positions between the last one and this
    // one get empty samples. An index not above the last one (or more than an hour past it)
    // becomes last + 1. Answers 0 or errno (EFBIG: dropped by the size limit).
    int WriteVideoAt(int64_t index, const void* data, uint32_t length);
    // One video sample placed by time: (timeMs - time of the first video sample) x 25 / 1000.
    int WriteVideoAtTime(int64_t timeMs, const void* data, uint32_t length);
    // One audio block at the running audio position. Length 0 does nothing.
    int WriteAudio(const void* data, uint32_t length);
    // One zero-terminated text sample at the running text index.
    int WriteText(const std::string& text);
    // A text sample at `index`; positions before it that hold none get empty samples. A text for
    // an index already written is dropped (answers 0).
    int WriteTextAt(int64_t index, const std::string& text);

    // The three header records: "STARTTIME:yyyy-mm-dd hh:mm:ss" (local time of `when`, seconds
    // since the epoch), "DEVNAME:" + name when not empty, "TURNIMAGE:1" when `turn`.
    int WriteHeaderTexts(int64_t when, const std::string& deviceName, bool turn);
    static std::string StartTimeText(int64_t when);

    int64_t LastVideoIndex() const { return lastVideoIndex_; }   // -1 before the first sample
    int64_t VideoSamples() const { return lastVideoIndex_ + 1; }
    int64_t AudioPosition() const { return audioPos_; }           // in audio samples
    int64_t TextIndex() const { return textIndex_; }
    int64_t DroppedSamples() const { return dropped_; }          // refused by the size limit
    uint64_t FileSize() const { return fileEnd_; }
    uint64_t BytesWritten() const { return bytesWritten_; }      // since Open, headers included
    bool HasAudio() const { return audioStream_ >= 0; }
    const std::string& Path() const { return path_; }

    // Size limit of a file, 2^31 - 1 by default (the format's 32-bit sizes); a smaller one lets a
    // test reach it without writing 2 GiB.
    void SetMaxFileSize(uint64_t bytes) { maxSize_ = bytes; }

private:
    struct IndexEntry { uint32_t fcc, flags, offset, size; };
    struct Stream {
        uint32_t type = 0, handler = 0, chunkId = 0;
        int64_t length = 0;            // dwLength
        uint32_t maxChunk = 0;
        uint64_t headerPos = 0;        // file offset of the strh data
    };
    int WriteChunk(int stream, const void* data, uint32_t length, uint32_t flags);
    int Checkpoint(bool final, bool sync = true);   // final: the index after the data (Close)
    int WriteHeaders();
    int WriteAll(uint64_t pos, const void* data, size_t length);
    int WriteVec(uint64_t pos, iovec* iov, int count);
    int Sync();

    int fd_ = -1;
    std::string path_;
    std::vector<Stream> streams_;
    int videoStream_ = -1, audioStream_ = -1, textStream_ = -1;
    VideoParams video_;
    AudioParams audio_;
    std::vector<IndexEntry> index_;
    uint64_t moviPos_ = 0;             // offset of the 'movi' fourcc
    uint64_t fileEnd_ = 0;             // end of the last chunk
    uint64_t writtenEnd_ = 0;          // end of the furthest byte written (a failed write's too)
    int64_t lastVideoIndex_ = -1;
    int64_t firstVideoMs_ = 0;
    int64_t audioPos_ = 0;
    int64_t audioBytes_ = 0;
    int64_t textIndex_ = 0;
    int64_t dropped_ = 0;
    int sinceCheckpoint_ = 0;
    uint64_t bytesWritten_ = 0;
    uint64_t maxSize_ = 0x7FFFFFFF;
    int lastError_ = 0;
};

}  // namespace kv

// The own-protocol devices' recording writer, same file layout. Frames carry their
// 100-ns stamp (A low, B high 32 bits) and their on-screen text, which goes to the text sample
// of the same timeline position.
class TAviWriter {
public:
    TAviWriter();
    ~TAviWriter();

    bool StartFile(const std::string& FileName, const kv::BitmapInfoHeader& VideoFormat,
                   uint32_t FourCC, int FrameRate, int Reserved, const kv::WaveFormatEx* AudioFormat);
    void AddVideoFrame(const void* Data, uint32_t Size, bool IsKey, uint32_t A, uint32_t B,
                       const std::string& Text);
    void AddAudioFrame(const void* Data, uint32_t Size, int Value);
    void AddTextFrame(const std::string& Text);
    void StopFile();
    bool Started() const { return FStarted; }
    uint64_t VideoBytes() const { return FVideoBytes; }   // since StartFile

private:
    kv::AviWriter FWriter;
    bool FStarted = false;
    uint64_t FVideoBytes = 0;
};
