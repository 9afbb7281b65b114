#include "avi_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kv {

namespace {

constexpr uint32_t kAvifHasIndex = 0x10;
constexpr uint32_t kAviifKeyframe = 0x10;
constexpr size_t kAvihSize = 56;
constexpr size_t kStrhSize = 56;

struct Buf {
    std::vector<uint8_t> b;
    size_t Pos() const { return b.size(); }
    void U8(uint8_t v) { b.push_back(v); }
    void U16(uint16_t v) { U8(uint8_t(v)); U8(uint8_t(v >> 8)); }
    void U32(uint32_t v) { U16(uint16_t(v)); U16(uint16_t(v >> 16)); }
    void Raw(const void* p, size_t n) { b.insert(b.end(), (const uint8_t*)p, (const uint8_t*)p + n); }
    void Put32(size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i)); }
};

uint32_t ChunkId(int stream, const char* two)
{
    return MakeFourCC(char('0' + stream / 10), char('0' + stream % 10), two[0], two[1]);
}

uint32_t NormaliseVideoHandler(uint32_t h)
{
    switch (h) {
    case FourCC("h264"): case FourCC("H264"): case FourCC("X264"): case FourCC("x264"):
    case FourCC("avc1"):
        return FourCC("h264");
    case FourCC("HISI"): case FourCC("MJPG"): case FourCC("XVID"):
        return h;
    default:
        return FourCC("DIVX");
    }
}

uint32_t AudioHandlerForTag(uint16_t tag)
{
    switch (tag) {
    case 6: return FourCC("G726");
    case 7: return FourCC("G711");
    case 2: return FourCC("ADPM");
    default: return 0;
    }
}

}  // namespace

AviWriter::~AviWriter() { Close(); }

int AviWriter::WriteAll(uint64_t pos, const void* data, size_t length)
{
    iovec iov{const_cast<void*>(data), length};
    return WriteVec(pos, &iov, 1);
}

int AviWriter::WriteVec(uint64_t pos, iovec* iov, int count)
{
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    int i0 = 0;
    while (total > 0) {
        const ssize_t n = ::pwritev(fd_, iov + i0, count - i0, off_t(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        pos += uint64_t(n);
        total -= size_t(n);
        bytesWritten_ += uint64_t(n);
        writtenEnd_ = std::max(writtenEnd_, pos);
        size_t left = size_t(n);
        while (i0 < count && left >= iov[i0].iov_len) { left -= iov[i0].iov_len; ++i0; }
        if (i0 < count && left > 0) {
            iov[i0].iov_base = static_cast<uint8_t*>(iov[i0].iov_base) + left;
            iov[i0].iov_len -= left;
        }
    }
    return 0;
}

int AviWriter::Sync()
{
    return ::fdatasync(fd_) == 0 ? 0 : errno;
}

int AviWriter::Open(const std::string& path, const VideoParams& video, const AudioParams* audio,
                    bool withText)
{
    Close();
    if (!ValidPictureSize(video.width, video.height)) return EINVAL;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    fd_ = fd;
    path_ = path;
    video_ = video;
    video_.height = std::abs(video.height);
    video_.handler = NormaliseVideoHandler(video.handler);
    streams_.clear();
    index_.clear();
    videoStream_ = audioStream_ = textStream_ = -1;
    lastVideoIndex_ = -1;
    firstVideoMs_ = 0;
    audioPos_ = audioBytes_ = textIndex_ = dropped_ = 0;
    sinceCheckpoint_ = 0;
    lastError_ = 0;
    bytesWritten_ = 0;
    writtenEnd_ = 0;

    Stream v;
    v.type = FourCC("vids");
    v.handler = video_.handler;
    videoStream_ = 0;
    streams_.push_back(v);
    // A format that cannot say how many bytes make a second of sound is no sound at all.
    if (audio && audio->format.wBitsPerSample != 0 && audio->format.nAvgBytesPerSec != 0) {
        audio_ = *audio;
        Stream a;
        a.type = FourCC("auds");
        a.handler = audio->handler ? audio->handler : AudioHandlerForTag(audio->format.wFormatTag);
        audioStream_ = int(streams_.size());
        streams_.push_back(a);
    }
    if (withText) {
        Stream t;
        t.type = FourCC("txts");
        t.handler = FourCC("DRAW");
        textStream_ = int(streams_.size());
        streams_.push_back(t);
    }
    streams_[videoStream_].chunkId = ChunkId(videoStream_, "dc");
    if (audioStream_ >= 0) streams_[audioStream_].chunkId = ChunkId(audioStream_, "wb");
    if (textStream_ >= 0) streams_[textStream_].chunkId = ChunkId(textStream_, "tx");

    int err = WriteHeaders();
    // No sync yet: headers alone are no recording; the first checkpoint makes them durable with data.
    if (!err) err = Checkpoint(false, false);
    if (err) {
        // A file without its headers is no recording: nothing of it is left behind.
        ::close(fd_);
        fd_ = -1;
        ::unlink(path.c_str());
        return err;
    }
    return 0;
}

int AviWriter::WriteHeaders()
{
    Buf h;
    h.U32(FourCC("RIFF")); h.U32(0); h.U32(FourCC("AVI "));
    h.U32(FourCC("LIST"));
    const size_t hdrlSize = h.Pos();
    h.U32(0); h.U32(FourCC("hdrl"));
    h.U32(FourCC("avih")); h.U32(kAvihSize);
    h.U32(40000);        // us per frame: the 25-per-second timeline
    h.U32(0); h.U32(0);
    h.U32(kAvifHasIndex);
    h.U32(0);            // total frames, patched
    h.U32(0);
    h.U32(uint32_t(streams_.size()));
    h.U32(0);            // suggested buffer, patched
    h.U32(uint32_t(video_.width)); h.U32(uint32_t(video_.height));
    for (int i = 0; i < 4; ++i) h.U32(0);

    for (size_t s = 0; s < streams_.size(); ++s) {
        Stream& st = streams_[s];
        h.U32(FourCC("LIST"));
        const size_t strlSize = h.Pos();
        h.U32(0); h.U32(FourCC("strl"));
        h.U32(FourCC("strh")); h.U32(kStrhSize);
        st.headerPos = h.Pos();
        h.U32(st.type); h.U32(st.handler);
        h.U32(0); h.U16(0); h.U16(0); h.U32(0);
        const int w = video_.width, ht = video_.height;
        if (int(s) == videoStream_) {
            h.U32(1000); h.U32(25000); h.U32(0); h.U32(0);
            h.U32(0); h.U32(uint32_t(-1)); h.U32(0);
            h.U16(0); h.U16(0); h.U16(uint16_t(w)); h.U16(uint16_t(ht));
            h.U32(FourCC("strf")); h.U32(40);
            BitmapInfoHeader bi;
            bi.biWidth = w;
            bi.biHeight = ht;
            bi.biCompression = st.handler;
            bi.biSizeImage = uint32_t(w) * uint32_t(ht) * 3;
            h.Raw(&bi, sizeof bi);
        } else if (int(s) == audioStream_) {
            const uint32_t block = std::max<uint32_t>(audio_.format.nBlockAlign, 1);
            // The true byte rate, so every player times the sound right.
            h.U32(block); h.U32(audio_.format.nAvgBytesPerSec); h.U32(0); h.U32(0);
            h.U32(0); h.U32(0); h.U32(block);
            h.U16(0); h.U16(0); h.U16(0); h.U16(0);
            h.U32(FourCC("strf")); h.U32(18);
            WaveFormatEx wf = audio_.format;
            wf.cbSize = 0;
            h.Raw(&wf, sizeof wf);
        } else {
            h.U32(1); h.U32(60); h.U32(0); h.U32(0);
            h.U32(260); h.U32(0); h.U32(0);
            h.U16(0); h.U16(uint16_t(ht)); h.U16(uint16_t(w)); h.U16(uint16_t(ht + 20));
            h.U32(FourCC("strf")); h.U32(4); h.U32(4);
        }
        h.Put32(strlSize, uint32_t(h.Pos() - strlSize - 4));
    }
    h.Put32(hdrlSize, uint32_t(h.Pos() - hdrlSize - 4));
    h.U32(FourCC("LIST"));
    h.U32(4);
    h.U32(FourCC("movi"));
    moviPos_ = h.Pos() - 4;
    fileEnd_ = h.Pos();
    return WriteAll(0, h.b.data(), h.b.size());
}

int AviWriter::Checkpoint(bool final, bool sync)
{
    if (fd_ < 0) return EBADF;
    int err = 0;
    uint64_t end = fileEnd_;
    if (final) {
        // The index goes after the data once, when the file is complete.
        std::vector<uint8_t> idx(8 + index_.size() * 16);
        auto put = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) idx[at + i] = uint8_t(v >> (8 * i)); };
        put(0, FourCC("idx1"));
        put(4, uint32_t(index_.size() * 16));
        for (size_t i = 0; i < index_.size(); ++i) {
            put(8 + i * 16, index_[i].fcc);
            put(12 + i * 16, index_[i].flags);
            put(16 + i * 16, index_[i].offset);
            put(20 + i * 16, index_[i].size);
        }
        // Without room for the index (a full disk) the file still ends well: the sizes below
        // cover every whole chunk, and readers walk the chunks as they do for a file cut off.
        err = WriteAll(fileEnd_, idx.data(), idx.size());
        if (!err) end += idx.size();
    }
    // Each size is patched even when another could not be: they overwrite bytes the file holds,
    // which a full disk still takes.
    auto patch = [&](uint64_t at, uint32_t v) {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        const int e = WriteAll(at, b, 4);
        if (!err) err = e;
    };
    // Between checkpoints only the sizes move: a reader of a file cut off later finds the samples
    // by walking the data (every chunk carries its own header), as it does for a file without index.
    patch(4, uint32_t(end - 8));
    patch(moviPos_ - 4, uint32_t(fileEnd_ - moviPos_));
    uint32_t maxChunk = 0;
    for (auto& s : streams_) maxChunk = std::max(maxChunk, s.maxChunk);
    const uint64_t avih = 12 + 12 + 8;   // RIFF hdr, LIST hdrl hdr, avih hdr
    patch(avih + 16, uint32_t(streams_[videoStream_].length));
    patch(avih + 28, maxChunk);
    for (auto& s : streams_) {
        patch(s.headerPos + 32, uint32_t(s.length));
        if (s.type == FourCC("vids")) patch(s.headerPos + 36, s.maxChunk);
    }
    // What a failed write left past the end (part of a chunk or of the index) goes: the file ends
    // where its RIFF size says.
    if (final && writtenEnd_ > end) {
        if (::ftruncate(fd_, off_t(end)) == 0) writtenEnd_ = end;
        else if (!err) err = errno;
    }
    sinceCheckpoint_ = 0;
    // Readable up to here even after a power loss, not only after the writer dies.
    if (sync) {
        const int e = Sync();
        if (!err) err = e;
    }
    return err;
}

int AviWriter::WriteChunk(int stream, const void* data, uint32_t length, uint32_t flags)
{
    if (fd_ < 0 || stream < 0) return EBADF;
    const uint64_t padded = (uint64_t(length) + 1) & ~uint64_t(1);
    // Keep room for this chunk's index entry and the index header at every checkpoint.
    const uint64_t after = fileEnd_ + 8 + padded + 8 + (index_.size() + 1) * 16;
    if (after > maxSize_) {
        ++dropped_;
        return EFBIG;
    }
    Stream& st = streams_[stream];
    uint8_t hdr[8];
    const uint32_t id = st.chunkId;
    for (int i = 0; i < 4; ++i) hdr[i] = uint8_t(id >> (8 * i));
    for (int i = 0; i < 4; ++i) hdr[4 + i] = uint8_t(length >> (8 * i));
    static const uint8_t zero = 0;
    iovec iov[3] = {{hdr, 8}, {const_cast<void*>(data), length}, {const_cast<uint8_t*>(&zero), size_t(padded - length)}};
    // A chunk that could not be written whole is not in the file: the next one takes its place.
    if (const int err = WriteVec(fileEnd_, iov, 3)) return lastError_ = err;
    index_.push_back({id, length ? flags : 0, uint32_t(fileEnd_ - moviPos_), length});
    fileEnd_ += 8 + padded;
    st.maxChunk = std::max(st.maxChunk, length);
    return 0;
}

int AviWriter::WriteVideoAt(int64_t index, const void* data, uint32_t length)
{
    if (fd_ < 0 || videoStream_ < 0) return EBADF;
    if (length > 0 && !data) return EINVAL;
    // A jump of more than an hour is a clock step, not a gap: it would only fill the disk.
    if (index <= lastVideoIndex_ || index - lastVideoIndex_ > kMaxGap) index = lastVideoIndex_ + 1;
    // Positions the timeline skipped become empty samples.
    for (int64_t i = lastVideoIndex_ + 1; i < index; ++i) {
        const int err = WriteChunk(videoStream_, nullptr, 0, 0);
        if (err) return err;
        lastVideoIndex_ = i;
        streams_[videoStream_].length = i + 1;
    }
    const int err = WriteChunk(videoStream_, data, length, kAviifKeyframe);
    if (err) return err;
    lastVideoIndex_ = index;
    streams_[videoStream_].length = index + 1;
    if (++sinceCheckpoint_ >= kCheckpointSamples) return Checkpoint(false);
    return 0;
}

int AviWriter::WriteVideoAtTime(int64_t timeMs, const void* data, uint32_t length)
{
    if (lastVideoIndex_ < 0) firstVideoMs_ = timeMs;
    const int64_t elapsed = timeMs - firstVideoMs_;
    return WriteVideoAt(elapsed > 0 ? elapsed * kTimelineFps / 1000 : 0, data, length);
}

int AviWriter::WriteAudio(const void* data, uint32_t length)
{
    if (fd_ < 0 || audioStream_ < 0) return EBADF;
    if (length == 0) return 0;
    if (!data) return EINVAL;
    const int err = WriteChunk(audioStream_, data, length, kAviifKeyframe);
    if (err) return err;
    audioBytes_ += length;
    const uint32_t block = std::max<uint32_t>(audio_.format.nBlockAlign, 1);
    audioPos_ = audioBytes_ / block;
    streams_[audioStream_].length = audioPos_;
    return 0;
}

int AviWriter::WriteText(const std::string& text)
{
    return WriteTextAt(textIndex_, text);
}

int AviWriter::WriteTextAt(int64_t index, const std::string& text)
{
    if (fd_ < 0 || textStream_ < 0) return EBADF;
    if (index < textIndex_) return 0;
    for (; textIndex_ < index; ++textIndex_) {
        const int err = WriteChunk(textStream_, nullptr, 0, 0);
        if (err) return err;
        streams_[textStream_].length = textIndex_ + 1;
    }
    const size_t n = strnlen(text.c_str(), text.size()) + 1;   // with its terminating zero
    const int err = WriteChunk(textStream_, text.c_str(), uint32_t(n), kAviifKeyframe);
    if (err) return err;
    ++textIndex_;
    streams_[textStream_].length = textIndex_;
    return 0;
}

std::string AviWriter::StartTimeText(int64_t when)
{
    const time_t t = time_t(when);
    tm lt{};
    localtime_r(&t, &lt);
    char buf[64];
    std::snprintf(buf, sizeof buf, "STARTTIME:%02d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900,
                  lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    return buf;
}

int AviWriter::WriteHeaderTexts(int64_t when, const std::string& deviceName, bool turn)
{
    int err = WriteText(StartTimeText(when));
    if (!err && !deviceName.empty()) err = WriteText("DEVNAME:" + deviceName);
    if (!err && turn) err = WriteText("TURNIMAGE:1");
    return err;
}

int AviWriter::Close()
{
    if (fd_ < 0) return 0;
    int err = Checkpoint(true);
    if (::close(fd_) != 0 && !err) err = errno;
    fd_ = -1;
    return err;
}

}  // namespace kv

// --- the own-protocol devices' writer ---

TAviWriter::TAviWriter() = default;
TAviWriter::~TAviWriter() { StopFile(); }

bool TAviWriter::StartFile(const std::string& FileName, const kv::BitmapInfoHeader& VideoFormat,
                           uint32_t FourCC, int /*FrameRate*/, int /*Reserved*/,
                           const kv::WaveFormatEx* AudioFormat)
{
    StopFile();
    kv::AviWriter::VideoParams v;
    v.width = VideoFormat.biWidth;
    v.height = VideoFormat.biHeight;
    v.handler = FourCC;
    kv::AviWriter::AudioParams a;
    if (AudioFormat) a.format = *AudioFormat;
    if (FWriter.Open(FileName, v, AudioFormat ? &a : nullptr) != 0) return false;
    FStarted = true;
    FVideoBytes = 0;
    return true;
}

void TAviWriter::AddVideoFrame(const void* Data, uint32_t Size, bool /*IsKey*/, uint32_t A, uint32_t B,
                               const std::string& Text)
{
    if (!FStarted || !Data || Size == 0) return;
    const int64_t stamp = int64_t((uint64_t(B) << 32) | A);   // 100-ns units
    if (FWriter.WriteVideoAtTime(stamp / 10000, Data, Size) != 0) return;
    FVideoBytes += Size;
    if (!Text.empty()) FWriter.WriteTextAt(FWriter.LastVideoIndex(), Text);
}

void TAviWriter::AddAudioFrame(const void* Data, uint32_t Size, int /*Value*/)
{
    if (FStarted) FWriter.WriteAudio(Data, Size);
}

void TAviWriter::AddTextFrame(const std::string& Text)
{
    if (FStarted) FWriter.WriteText(Text);
}

void TAviWriter::StopFile()
{
    if (!FStarted) return;
    FWriter.Close();
    FStarted = false;
}
