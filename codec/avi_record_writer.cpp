/*
 * Runs an AviWriter on a thread of its own, fed through a fixed ring of sample slots that PutVideo
 * and PutAudio fill under lock_ and Run empties in order. Open makes the file and its header texts
 * on the caller's thread before starting Run. Close sets closing_, wakes Run and joins it after
 * the queue drains and the writer closes. Sample buffers move by swap between ring slots, Run's
 * local buffer and free_, so a steady stream reuses memory. Errors are met on the writer thread,
 * where the first is kept and reported.
 */
#include "avi_record_writer.h"

#include "platform/log.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace kv {

namespace {

// The system's own events in the program's log, which the log viewer shows.
void LogLine(const char* fmt, const std::string& path, uint64_t count = 0)
{
    char line[1200];
    // snprintf cuts a line longer than the buffer; with a format holding only %s the count
    // argument is ignored.
    std::snprintf(line, sizeof line, fmt, path.c_str(), count);
    EventLog::WriteSys("", line);
}

}  // namespace

AviRecordWriter::AviRecordWriter() : AviRecordWriter(Options{}) {}

AviRecordWriter::AviRecordWriter(Options options) : opt_(std::move(options))
{
    // A ring of zero slots would make every % ring_.size() below divide by zero.
    opt_.maxQueueSamples = std::max<size_t>(opt_.maxQueueSamples, 2);
    opt_.maxQueueBytes = std::max<size_t>(opt_.maxQueueBytes, 1);
}

AviRecordWriter::~AviRecordWriter() { Close(); }

int AviRecordWriter::Open(const std::string& path, const AviWriter::VideoParams& video,
                          const AviWriter::AudioParams* audio, int64_t headerTime, const std::string& deviceName,
                          bool turn, bool* textFailed)
{
    Close();
    if (textFailed) *textFailed = false;
    int err = writer_.Open(path, video, audio, true);
    if (err) return err;
    if (headerTime > 0) err = writer_.WriteHeaderTexts(headerTime, deviceName, turn);
    if (err) {
        // textFailed is set only here, so a failure of writer_.Open itself leaves it false.
        if (textFailed) *textFailed = true;
        writer_.Close();
        ::unlink(path.c_str());   // headers without their records are no recording
        return err;
    }
    hasAudio_ = writer_.HasAudio();
    writeError_ = 0;
    failed_ = 0;
    dropped_ = 0;
    videoSamples_ = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        path_ = path;
        deviceName_ = deviceName;
        if (ring_.size() != opt_.maxQueueSamples) ring_.resize(opt_.maxQueueSamples);
        head_ = count_ = queuedBytes_ = 0;
        closing_ = false;
        waitKey_ = false;
        runDropped_ = 0;
        // free_'s capacity is the bound Run checks before keeping a buffer, so Run's emplace_back
        // never reallocates.
        free_.reserve(opt_.maxQueueSamples);
    }
    thread_ = std::thread([this] { Run(); });
    open_.store(true, std::memory_order_release);
    return 0;
}

int AviRecordWriter::Close()
{
    if (!thread_.joinable()) return 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        closing_ = true;
        if (runDropped_ > 0) {
            LogLine("Recording %s: %" PRIu64 " samples dropped, the disk was too slow", path_, runDropped_);
            runDropped_ = 0;
        }
    }
    open_.store(false, std::memory_order_release);
    work_.notify_one();
    // Run leaves only when closing_ is set and the ring is empty, so the join waits for every
    // sample queued before closing_ and for the final index.
    thread_.join();
    return writeError_.load();
}

size_t AviRecordWriter::Queued() const
{
    std::lock_guard<std::mutex> g(lock_);
    return count_;
}

bool AviRecordWriter::PutVideo(int64_t timeMs, const void* data, uint32_t length, bool keyFrame,
                               const std::string& text)
{
    if (!data || length == 0 || !IsOpen() || Ended()) return false;
    return Put(Kind::Video, timeMs, data, length, keyFrame, &text);
}

bool AviRecordWriter::PutAudio(const void* data, uint32_t length)
{
    if (!data || length == 0 || !IsOpen() || !hasAudio_.load() || Ended()) return false;
    return Put(Kind::Audio, 0, data, length, true, nullptr);
}

void AviRecordWriter::CountDrop()
{
    if (runDropped_ == 0) LogLine("Recording %s: the disk is too slow, samples are dropped", path_);
    ++runDropped_;
    ++dropped_;
}

bool AviRecordWriter::Put(Kind kind, int64_t timeMs, const void* data, uint32_t length, bool keyFrame,
                          const std::string* text)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        // Checked under the same lock Close sets closing_ under, so no sample enters once Close
        // has begun.
        if (closing_) return false;
        // After a dropped picture the ones up to the next key frame cannot be decoded: they go too.
        if (kind == Kind::Video && waitKey_ && !keyFrame) {
            CountDrop();
            return false;
        }
        // One sample larger than the whole bound still goes when nothing waits before it.
        const bool room = count_ < ring_.size() && (count_ == 0 || queuedBytes_ + length <= opt_.maxQueueBytes);
        if (!room) {
            if (kind == Kind::Video) waitKey_ = true;
            CountDrop();
            return false;
        }
        // A picture that reaches here is a key frame or came with no wait on, so any wait ends.
        if (kind == Kind::Video) waitKey_ = false;
        Sample& s = ring_[(head_ + count_) % ring_.size()];
        // A buffer kept from an earlier sample, the smallest that fits, so nothing is allocated.
        size_t best = free_.size();
        for (size_t i = 0; i < free_.size(); ++i)
            if (free_[i].capacity() >= length && (best == free_.size() || free_[i].capacity() < free_[best].capacity()))
                best = i;
        // When no kept buffer is large enough, the last one is taken anyway, and assign below
        // grows it.
        if (best == free_.size() && !free_.empty()) best = free_.size() - 1;
        if (best < free_.size()) {
            s.data.swap(free_[best]);
            retained_ -= s.data.capacity();
            // Swapping with the back and popping removes it without shifting, since the order of
            // free_ does not matter.
            free_[best].swap(free_.back());
            free_.pop_back();
        }
        const auto* p = static_cast<const uint8_t*>(data);
        s.data.assign(p, p + length);
        s.kind = kind;
        s.timeMs = timeMs;
        s.length = length;
        if (text) s.text.assign(*text);
        else s.text.clear();
        ++count_;
        queuedBytes_ += length;
        if (runDropped_ > 0) {
            LogLine("Recording %s: %" PRIu64 " samples dropped, the disk was too slow", path_, runDropped_);
            runDropped_ = 0;
        }
    }
    work_.notify_one();
    return true;
}

void AviRecordWriter::Run()
{
    std::vector<uint8_t> data;
    std::string text;
    for (;;) {
        Kind kind;
        int64_t timeMs;
        uint32_t length;
        {
            std::unique_lock<std::mutex> g(lock_);
            work_.wait(g, [this] { return count_ > 0 || closing_; });
            if (count_ == 0) break;
            // The sample is taken by swap so the disk write runs without the lock. head_ and
            // count_ move only after the write, so the slot stays counted and Put never reuses it
            // mid-write.
            Sample& s = ring_[head_];
            data.swap(s.data);
            text.swap(s.text);
            kind = s.kind;
            timeMs = s.timeMs;
            length = s.length;
        }
        int err = 0;
        if (Ended()) {
            // The disk refused a sample: the file stops growing, nothing is written after the gap.
        } else if (kind == Kind::Video) {
            err = writer_.WriteVideoAtTime(timeMs, data.data(), length);
            if (!err && !text.empty()) err = writer_.WriteTextAt(writer_.LastVideoIndex(), text);
            videoSamples_.store(writer_.VideoSamples());
        } else {
            err = writer_.WriteAudio(data.data(), length);
        }
        if (err) NoteError(err, kind == Kind::Audio);
        // EFBIG, the size limit's refusal, never ends the file's growth; with endOnFailure the
        // first other error does.
        if (err && err != EFBIG && failed_.load() == 0) failed_.store(err);
        {
            std::lock_guard<std::mutex> g(lock_);
            head_ = (head_ + 1) % ring_.size();
            --count_;
            queuedBytes_ -= length;
            // Buffers are kept for the next samples up to the queue's own bound.
            if (retained_ + data.capacity() <= opt_.maxQueueBytes && free_.size() < free_.capacity()) {
                retained_ += data.capacity();
                free_.emplace_back();
                free_.back().swap(data);
            } else {
                std::vector<uint8_t>().swap(data);
            }
        }
    }
    // The final index and sizes are written here, on the writer thread, after the last queued
    // sample.
    const int err = writer_.Close();
    if (err) NoteError(err, false);
    videoSamples_.store(writer_.VideoSamples());
}

void AviRecordWriter::NoteError(int err, bool audio)
{
    // Only Run calls this, so checking then storing needs no compare-exchange.
    if (writeError_.load() != 0) return;
    writeError_.store(err);
    if (!opt_.onWriteError) return;
    std::string path, deviceName;
    {
        // The names are copied under lock_ and the callback runs outside it, so the callback may
        // call back into this writer without deadlocking on the non-recursive mutex.
        std::lock_guard<std::mutex> g(lock_);
        path = path_;
        deviceName = deviceName_;
    }
    opt_.onWriteError(path, deviceName, audio, err);
}

}  // namespace kv
