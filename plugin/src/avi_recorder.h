// One recorder slot of a connection (0 normal, 1 alarm): the host's requests and the file.
#pragma once

#include "dev_api.h"
#include "codec/avi_record_writer.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CAviRecorder {
public:
    // Request flags, written under the connection lock; the audio path reads them without it.
    std::atomic<bool> AskedToRecord{false};
    std::atomic<bool> AskedToStop{false};
    bool TurnFlag = false;             // TurnImage == 0 at the last dev_StartRec
    bool OpenFailReported = false;     // the creation diagnostic is printed once per request
    // What became of this request's file, under the recordings lock: the errno that ended it (no
    // new try until the next dev_StartRec), and whether the host was told the file opened.
    int Failed = 0;
    bool OpenAnnounced = false;
    std::string RequestedName;

    CAviRecorder() : CAviRecorder(kv::AviRecordWriter::Options{}) {}
    // The host is told of a failure and starts the next file: a file the disk refused ends there.
    // Each failed write is logged once, at the failure, with the camera and the file.
    explicit CAviRecorder(kv::AviRecordWriter::Options Options) : writer_(WithFailureReport(std::move(Options))) {}
    ~CAviRecorder() { Close(); }
    CAviRecorder(const CAviRecorder&) = delete;
    CAviRecorder& operator=(const CAviRecorder&) = delete;

    // Creates the file with its video ("h264" or "MJPG"), audio and text streams and the header
    // texts. Answers 0, or the errno of the step that failed; nothing of the file is left then.
    // A file that cannot be made, or takes no picture, for the reason the last one of this slot
    // failed (a disk that stays full) is not logged again: the log says when it fails and, by the
    // next file, when recording works again.
    int Open(const std::string& Path, const BITMAPINFOHEADER& Format, uint32_t FourCC, const WAVEFORMATEX& Audio,
             const std::string& DevName, bool Turn, int64_t WallSeconds, bool& PrintDiagnostic);
    // A video sample placed on the 25-per-second timeline by its arrival time (ms, monotonic).
    // A file starts with a key frame: samples before the first one are not written (no player
    // can decode them). The sample is queued for the file's own writer thread, never waited for.
    void WriteVideo(const uint8_t* Data, int Len, uint64_t NowMs, bool KeyFrame = true);
    // A PCM block at the running audio position; nothing when the file is not open.
    void WriteAudio(const uint8_t* Data, int Len);
    // Everything queued written, index written, sizes patched, file closed: complete on disk when
    // this returns. A file that holds no picture (its disk refused the first one) is removed.
    // Takes no lock of the connection's: frames go on while the file drains.
    void Close();
    bool IsOpen() const { return open_.load(std::memory_order_acquire); }
    // The errno of a write the disk refused, after which the file grows no more (0 none).
    int WriteFailure() const { return writer_.Failed(); }
    // Pictures of the open file that are on disk: none while the disk refuses the first one.
    int64_t PicturesWritten() const { return writer_.VideoSamples(); }
    size_t Queued() const { return writer_.Queued(); }   // samples not yet on disk (tests)

private:
    kv::AviRecordWriter::Options WithFailureReport(kv::AviRecordWriter::Options Options);

    std::mutex lock_;                  // lives as long as the recorder: audio may race a close
    std::mutex closeLock_;             // held while a file drains; an open waits for it
    kv::AviRecordWriter writer_;
    std::string path_;                 // of the open file, under closeLock_
    std::atomic<bool> open_{false};
    std::atomic<int> lastFailure_{0};  // errno that ended this slot's last file, 0 once one records whole
    bool keySeen_ = false;             // the file holds its first key frame
};

// The plug-in's diagnostics, one line each in the program's event log (system events).
void PluginLog(const char* Format, ...) __attribute__((format(printf, 1, 2)));
