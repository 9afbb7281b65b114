// A recording file written on a thread of its own: the stream's thread hands each sample over
// through a bounded queue and goes back to receiving and decoding at once, so a slow or stalled
// disk never holds up live pictures.
//
// The queue is bounded in bytes and in samples. When it is full the sample is dropped, never
// waited for: a dropped video sample makes the writer skip the following ones up to the next key
// frame (a decoder cannot use them), a dropped sound block is lost alone. Each run of drops is
// reported once when it starts and once, with its count, when writing catches up (in the
// program's event log, as the recording diagnostics are).
//
// With endOnFailure, a write the disk refuses (a full disk) ends the file's growth: nothing more
// is written, so the file holds no picture that needs one it lost; Failed tells the owner, whose
// close makes the file whole up to its last complete chunk, and who starts the next file.
//
// Samples keep the place on the 25-per-second timeline that their arrival time gives them, not
// the time they reach the disk. Close waits until everything queued is on disk and the index is
// written, so a file is complete when Close returns.
//
// Put* may come from any thread, also while another closes the file (a sample that comes after
// the close began is not written); Open and Close come from any thread but not at the same time as
// each other.
#pragma once

#include "avi_writer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv {

class AviRecordWriter {
public:
    struct Options {
        size_t maxQueueBytes = 4u << 20;      // payload bytes waiting for the disk
        size_t maxQueueSamples = 1024;
        // A refused write ends the file's growth (see above); otherwise later samples are tried.
        bool endOnFailure = false;
        // Told of the first write of a file that fails (its index's included), on the writer
        // thread at the failure, with the file, the device name given to Open and the errno.
        std::function<void(const std::string& path, const std::string& deviceName, bool audio, int error)> onWriteError;
    };

    AviRecordWriter();
    explicit AviRecordWriter(Options options);
    ~AviRecordWriter();   // closes (drains) an open file
    AviRecordWriter(const AviRecordWriter&) = delete;
    AviRecordWriter& operator=(const AviRecordWriter&) = delete;

    // Creates the file with its streams and the header texts ("STARTTIME:", "DEVNAME:",
    // "TURNIMAGE:1"; when <= 0 none) on the calling thread, so a file that cannot be made is known
    // at once; then starts the writer. Answers 0 or the errno of the failing step.
    // textFailed (optional): set when the file was made but its header texts could not be written.
    int Open(const std::string& path, const AviWriter::VideoParams& video, const AviWriter::AudioParams* audio,
             int64_t headerTime, const std::string& deviceName, bool turn, bool* textFailed = nullptr);
    // Everything queued written, final index, file closed. Answers 0 or the first write error.
    int Close();
    bool IsOpen() const { return open_.load(std::memory_order_acquire); }
    bool HasAudio() const { return hasAudio_.load(); }

    // One video sample placed by its arrival time in ms (any monotonic or wall clock, the same
    // for the whole file). Text: an on-screen text for the same timeline position, or empty.
    // False when it was dropped (queue full, or waiting for a key frame after a drop).
    bool PutVideo(int64_t timeMs, const void* data, uint32_t length, bool keyFrame, const std::string& text = {});
    bool PutAudio(const void* data, uint32_t length);

    // The first error the writer met (0 none); a caller reports it once.
    int WriteError() const { return writeError_.load(); }
    // The first error that ended the file's growth (0 none): every write error but the size
    // limit's, which drops samples and keeps the file going.
    int Failed() const { return failed_.load(); }
    uint64_t Dropped() const { return dropped_.load(); }
    // Samples queued and not yet written (tests).
    size_t Queued() const;
    // Figures of the file after Close (or while open, from the writer's last sample).
    int64_t VideoSamples() const { return videoSamples_.load(); }

    // Size limit of a file (see AviWriter).
    void SetMaxFileSize(uint64_t bytes) { writer_.SetMaxFileSize(bytes); }

private:
    enum class Kind : uint8_t { Video, Audio };
    struct Sample {
        Kind kind = Kind::Video;
        int64_t timeMs = 0;
        std::vector<uint8_t> data;    // kept between uses: a steady stream allocates nothing
        uint32_t length = 0;
        std::string text;
    };

    bool Put(Kind kind, int64_t timeMs, const void* data, uint32_t length, bool keyFrame, const std::string* text);
    bool Ended() const { return opt_.endOnFailure && failed_.load() != 0; }
    void CountDrop();                  // under lock_: counts one drop, reports a new run
    void Run();
    void Write(Sample& s);
    void NoteError(int err, bool audio);   // the writer thread's: keeps the first error, tells it

    Options opt_;
    AviWriter writer_;                 // the writer thread's while open
    std::string path_;                 // under lock_
    std::string deviceName_;           // under lock_
    std::atomic<bool> hasAudio_{false};
    std::atomic<bool> open_{false};
    std::thread thread_;

    mutable std::mutex lock_;
    std::condition_variable work_;     // a sample or the close for the writer
    std::vector<Sample> ring_;         // maxQueueSamples slots
    size_t head_ = 0, count_ = 0;      // under lock_
    size_t queuedBytes_ = 0;
    bool closing_ = false;
    std::vector<std::vector<uint8_t>> free_;   // buffers of written samples, for the next ones
    size_t retained_ = 0;                      // their capacity in bytes, at most maxQueueBytes

    bool waitKey_ = false;             // under lock_: a video sample was dropped, skip to a key frame
    uint64_t runDropped_ = 0;          // under lock_: drops of the current run

    std::atomic<int> writeError_{0};
    std::atomic<int> failed_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<int64_t> videoSamples_{0};
};

}  // namespace kv
