/*
 * Reads AVI recordings for playback. AviFile parses the RIFF structure from a file through pread,
 * or from a memory block the caller keeps, and keeps the first video, audio and text stream. It
 * builds per-stream sample tables from idx1 and from a scan of movi beyond what the index covers,
 * so files cut off or still being written remain readable. TAviReader opens an AviFile, picks a
 * picture decoder from the video kind and an audio decoder from the sound kind, and keeps separate
 * video and audio positions. Pictures are decoded to YUV planes on each read and converted to the
 * 24-bit frame buffer only when GetFrameBuffer asks.
 */
#include "avi_reader.h"

#include "ima_adpcm.h"
#include "jpeg.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

namespace {

// Little-endian 32-bit read, the byte order of every RIFF field.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A strf chunk larger than this is skipped, leaving that stream's format empty.
constexpr uint32_t kMaxFormatBytes = 1u << 16;
// TextValue reads at most kTextValueCap - 1 = 259 bytes of each text sample.
constexpr uint32_t kTextValueCap = 260;

// Stream number of a data chunk id ("00dc", "01wb"), or -1.
int ChunkStream(uint32_t id)
{
    // The id is little-endian, so a is the first character: "01wb" gives 1, while "idx1" or "JUNK"
    // gives -1.
    const char a = char(id & 0xFF), b = char((id >> 8) & 0xFF);
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

}  // namespace

AviFile::AviFile() = default;
AviFile::~AviFile() { Close(); }

void AviFile::Close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // A memory block is only referenced, never owned, so nothing is freed here.
    mem_ = nullptr;
    memSize_ = fileSize_ = 0;
    video_ = audio_ = text_ = StreamInfo{};
    videoNo_ = audioNo_ = textNo_ = -1;
    videoIdx_.clear();
    textIdx_.clear();
    audioIdx_.clear();
    audioStartBytes_.clear();
    audioTotal_ = 0;
    largestVideo_ = 0;
    rebuilt_ = false;
}

bool AviFile::IsOpen() const { return fd_ >= 0 || mem_ != nullptr; }

bool AviFile::ReadAt(uint64_t pos, void* dst, size_t len) const
{
    // Checked as len > fileSize_ - pos so that pos + len cannot overflow. A read reaching past the
    // end fails whole rather than copying part of the data.
    if (pos > fileSize_ || len > fileSize_ - pos) return false;
    if (mem_) {
        std::memcpy(dst, mem_ + pos, len);
        return true;
    }
    auto* p = static_cast<uint8_t*>(dst);
    while (len > 0) {
        const ssize_t n = ::pread(fd_, p, len, off_t(pos));
        // pread may return fewer bytes than asked. The loop goes on until len is done, retries on
        // EINTR, and treats end of file (0) as failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        pos += uint64_t(n);
        len -= size_t(n);
    }
    return true;
}

AviFile::OpenResult AviFile::Open(const std::string& path)
{
    Close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OpenResult::CannotOpen;
    struct stat st{};
    // Only regular files are accepted, so directories and pipes answer CannotOpen.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return OpenResult::CannotOpen;
    }
    fd_ = fd;
    fileSize_ = uint64_t(st.st_size);
    const OpenResult r = Parse();
    // A file that parses as anything but Ok leaves the object closed, with IsOpen false.
    if (r != OpenResult::Ok) Close();
    return r;
}

AviFile::OpenResult AviFile::OpenMemory(const uint8_t* data, size_t size)
{
    Close();
    static const uint8_t empty = 0;
    // The data must stay valid while the file is open. A null pointer becomes a zero-length block,
    // which Parse then refuses as NotAvi.
    mem_ = data ? data : &empty;
    memSize_ = fileSize_ = data ? size : 0;
    const OpenResult r = Parse();
    if (r != OpenResult::Ok) Close();
    return r;
}

void AviFile::AddChunk(uint32_t id, uint64_t dataPos, uint32_t size)
{
    const int s = ChunkStream(id);
    // Chunks of streams other than the kept video, audio and text stream are dropped.
    if (s < 0) return;
    if (s == videoNo_) {
        videoIdx_.push_back({dataPos, size});
        largestVideo_ = std::max(largestVideo_, size);
    } else if (s == audioNo_) {
        // Empty audio chunks are left out so the start offsets stay strictly increasing; for
        // example, sizes 100, 0, 50 record starts 0 and 100 and a total of 150. Empty video
        // samples are kept, and FindVideo skips them by size.
        if (size == 0) return;
        audioStartBytes_.push_back(audioTotal_);
        audioIdx_.push_back({dataPos, size});
        audioTotal_ += size;
    } else if (s == textNo_) {
        textIdx_.push_back({dataPos, size});
    }
}

AviFile::OpenResult AviFile::Parse()
{
    uint8_t h[12];
    if (!ReadAt(0, h, 12)) return OpenResult::NotAvi;
    if (Le32(h) != FourCC("RIFF") || Le32(h + 8) != FourCC("AVI ")) return OpenResult::NotAvi;

    uint64_t moviPos = 0, moviEnd = 0, idxPos = 0;
    uint32_t idxSize = 0;
    bool haveHdrl = false;
    int streamNo = 0;

    // Parses one strl list. strh gives type, handler, scale, rate, start, length and sample size
    // from fixed offsets, and strf gives the raw format bytes.
    auto parseStrl = [&](uint64_t pos, uint64_t end) {
        StreamInfo info;
        uint32_t type = 0;
        while (pos + 8 <= end) {
            uint8_t c[8];
            if (!ReadAt(pos, c, 8)) break;
            const uint32_t id = Le32(c), size = Le32(c + 4);
            if (size > end - pos - 8) break;
            if (id == FourCC("strh") && size >= 48) {
                uint8_t s[48];
                if (!ReadAt(pos + 8, s, 48)) break;
                type = Le32(s);
                info.handler = Le32(s + 4);
                info.scale = Le32(s + 20);
                info.rate = Le32(s + 24);
                info.start = Le32(s + 28);
                info.length = Le32(s + 32);
                info.sampleSize = Le32(s + 44);
            } else if (id == FourCC("strf") && size <= kMaxFormatBytes) {
                info.format.resize(size);
                if (size && !ReadAt(pos + 8, info.format.data(), size)) info.format.clear();
            }
            // Chunks are padded to even sizes, so a 5-byte chunk advances the position by 8 + 6
            // bytes.
            pos += 8 + ((uint64_t(size) + 1) & ~uint64_t(1));
        }
        info.present = true;
        // Every strl takes a number, whether kept or not, so the numbers match the stream digits
        // of the chunk ids; only the first stream of each type is kept.
        const int no = streamNo++;
        if (type == FourCC("vids") && videoNo_ < 0) { video_ = info; videoNo_ = no; }
        else if (type == FourCC("auds") && audioNo_ < 0) { audio_ = info; audioNo_ = no; }
        else if (type == FourCC("txts") && textNo_ < 0) { text_ = info; textNo_ = no; }
    };

    // Top level: walk the chunks that are physically present, whatever the RIFF size says (a
    // file cut off or still being written states an older size).
    uint64_t pos = 12;
    while (pos + 8 <= fileSize_) {
        uint8_t c[12];
        if (!ReadAt(pos, c, 8)) break;
        const uint32_t id = Le32(c), size = Le32(c + 4);
        const uint64_t end = pos + 8 + uint64_t(size);
        if (id == FourCC("LIST") && size >= 4 && ReadAt(pos + 8, c + 8, 4)) {
            const uint32_t type = Le32(c + 8);
            if (type == FourCC("hdrl") && !haveHdrl) {
                haveHdrl = true;
                uint64_t p = pos + 12;
                const uint64_t e = std::min(end, fileSize_);
                while (p + 12 <= e) {
                    uint8_t d[12];
                    if (!ReadAt(p, d, 12)) break;
                    const uint32_t sid = Le32(d), ssize = Le32(d + 4);
                    if (ssize > e - p - 8) break;
                    // streamNo stays below 100 because chunk ids hold only two digits.
                    if (sid == FourCC("LIST") && Le32(d + 8) == FourCC("strl") && streamNo < 100)
                        parseStrl(p + 12, p + 8 + ssize);
                    p += 8 + ((uint64_t(ssize) + 1) & ~uint64_t(1));
                }
            } else if (type == FourCC("movi") && moviPos == 0) {
                moviPos = pos + 8;
                // The movi end is clipped to the file, so a cut-off file keeps whatever is there.
                moviEnd = std::min(end, fileSize_);
            }
        } else if (id == FourCC("idx1") && moviPos != 0 && idxPos == 0) {
            idxPos = pos + 8;
            idxSize = uint32_t(std::min<uint64_t>(size, fileSize_ - std::min(fileSize_, pos + 8)));
        } else if (ChunkStream(id) >= 0 && moviPos != 0) {
            break;   // data past the stated movi end: an older checkpoint; scanned below
        }
        // A chunk that runs past the file ends the walk, but what was found so far still counts.
        if (end > fileSize_) break;
        pos = end + (size & 1);
    }
    if (!haveHdrl || moviPos == 0) return OpenResult::NotAvi;
    // Fps divides by the video scale, so a scale of 0 is refused here.
    if (video_.present && video_.scale == 0) return OpenResult::NotAvi;

    // The index, when it is there and points at chunks of this file.
    uint64_t covered = moviPos + 4;
    bool haveIndex = false;
    if (idxPos != 0 && idxSize >= 16) {
        const size_t n = idxSize / 16;
        std::vector<uint8_t> idx(n * 16);
        if (ReadAt(idxPos, idx.data(), idx.size())) {
            // Offsets count from the 'movi' fourcc; some writers give file offsets instead.
            uint64_t base = moviPos;
            const uint32_t firstOff = Le32(idx.data() + 8);
            uint8_t c[4];
            // Decided by the first entry: its fourcc must appear at its offset counted from movi,
            // or else counted from the file start. If neither matches, the index is ignored and
            // movi is scanned instead.
            if (ReadAt(moviPos + firstOff, c, 4) && Le32(c) == Le32(idx.data())) base = moviPos;
            else if (ReadAt(firstOff, c, 4) && Le32(c) == Le32(idx.data())) base = 0;
            else base = UINT64_MAX;
            if (base != UINT64_MAX) {
                haveIndex = true;
                for (size_t i = 0; i < n; ++i) {
                    const uint8_t* e = idx.data() + i * 16;
                    const uint32_t id = Le32(e), off = Le32(e + 8), size = Le32(e + 12);
                    // The +8 skips the chunk header, so dataPos is where the sample's own bytes
                    // begin.
                    const uint64_t dataPos = base + off + 8;
                    // One oversized entry makes the whole file NotAvi, not just that sample.
                    if (size > kMaxSample) return OpenResult::NotAvi;
                    if (dataPos > fileSize_ || size > fileSize_ - dataPos) break;   // cut off
                    AddChunk(id, dataPos, size);
                    covered = std::max(covered, dataPos + size + (size & 1));
                }
            }
        }
    }
    // Without an index, or past its end: walk the chunks of 'movi' up to the first that does
    // not fit (a file cut off while being written is read up to its last whole chunk).
    const uint64_t scanEnd = haveIndex ? moviEnd : fileSize_;
    if (!haveIndex) rebuilt_ = true;
    // With an index, this picks up chunks written after it, up to moviEnd, and rebuilt_ then
    // records that the tables did not come from the index alone.
    pos = covered;
    while (pos + 8 <= scanEnd) {
        uint8_t c[12];
        if (!ReadAt(pos, c, 8)) break;
        const uint32_t id = Le32(c), size = Le32(c + 4);
        if (id == FourCC("LIST")) {
            // A 'rec ' list is entered by stepping over its 12-byte header, so its chunks are read
            // in turn. Any other list ends the scan.
            if (!ReadAt(pos + 8, c + 8, 4) || Le32(c + 8) != FourCC("rec ")) break;
            pos += 12;
            continue;
        }
        if (id == FourCC("JUNK")) {
            pos += 8 + ((uint64_t(size) + 1) & ~uint64_t(1));
            continue;
        }
        if (ChunkStream(id) < 0 || size > kMaxSample) break;
        if (size > fileSize_ - pos - 8) break;
        if (haveIndex) rebuilt_ = true;
        AddChunk(id, pos + 8, size);
        pos += 8 + ((uint64_t(size) + 1) & ~uint64_t(1));
    }
    return OpenResult::Ok;
}

BitmapInfoHeader AviFile::VideoFormat() const
{
    static const uint8_t zeros[sizeof(BitmapInfoHeader)] = {};
    BitmapInfoHeader bi;
    std::memcpy(&bi, zeros, sizeof bi);
    // A format shorter than the header leaves every field zero.
    if (video_.format.size() >= sizeof bi) std::memcpy(&bi, video_.format.data(), sizeof bi);
    return bi;
}

WaveFormatEx AviFile::AudioFormat() const
{
    static const uint8_t zeros[sizeof(WaveFormatEx)] = {};
    WaveFormatEx wf;
    std::memcpy(&wf, zeros, sizeof wf);
    // A 16-byte format without cbSize is accepted, and cbSize is then zero.
    if (audio_.format.size() >= 16) std::memcpy(&wf, audio_.format.data(), std::min<size_t>(18, audio_.format.size()));
    if (audio_.format.size() < 18) wf.cbSize = 0;
    return wf;
}

uint32_t AviFile::VideoSampleSize(int64_t i) const
{
    return i >= 0 && i < VideoLength() ? videoIdx_[size_t(i)].size : 0;
}

int64_t AviFile::ReadVideo(int64_t i, uint8_t* dst, size_t cap) const
{
    if (i < 0 || i >= VideoLength() || !dst) return -1;
    const Sample& s = videoIdx_[size_t(i)];
    // A sample larger than cap is cut to cap bytes; the answer is the number of bytes copied.
    const size_t n = std::min<size_t>(s.size, cap);
    if (n && !ReadAt(s.offset, dst, n)) return -1;
    return int64_t(n);
}

int64_t AviFile::FindVideo(int64_t i, int dir, uint32_t minSize) const
{
    // Answers the first sample from i, stepping in direction dir, whose size exceeds minSize. With
    // sizes 0, 900, 1, 700: FindVideo(0,1,1) is 1, FindVideo(2,1,1) is 3, and FindVideo(2,-1,0) is
    // 1.
    for (; i >= 0 && i < VideoLength(); i += dir < 0 ? -1 : 1)
        if (videoIdx_[size_t(i)].size > minSize) return i;
    return -1;
}

std::string AviFile::TextAt(int64_t i, size_t cap) const
{
    if (i < 0 || i >= TextLength() || cap < 2) return {};
    const Sample& s = textIdx_[size_t(i)];
    // cap counts a terminator, so cap 1300 reads at most 1299 bytes, and the text stops at the
    // first zero byte.
    std::string out(std::min<size_t>(s.size, cap - 1), '\0');
    if (out.empty() || !ReadAt(s.offset, out.data(), out.size())) return {};
    out.resize(strnlen(out.c_str(), out.size()));
    return out;
}

std::string AviFile::TextValue(const std::string& key) const
{
    for (int64_t i = 0; i < TextLength(); ++i) {
        const std::string t = TextAt(i, kTextValueCap);
        // The first text sample that starts with key gives the rest of that sample. A key found
        // nowhere gives an empty string.
        if (t.compare(0, key.size(), key) == 0 && t.size() >= key.size()) return t.substr(key.size());
    }
    return {};
}

uint32_t AviFile::AudioSampleBytes() const
{
    // Uses the strh sample size, or else the block alignment, never less than 1, so callers
    // dividing by it never divide by zero.
    if (audio_.sampleSize) return audio_.sampleSize;
    const WaveFormatEx wf = AudioFormat();
    return std::max<uint32_t>(wf.nBlockAlign, 1);
}

int64_t AviFile::AudioLength() const { return int64_t(audioTotal_ / AudioSampleBytes()); }

bool AviFile::ReadAudio(int64_t pos, int64_t maxSamples, uint8_t* dst, size_t cap, size_t& bytes,
                        int64_t& samples) const
{
    bytes = 0;
    samples = 0;
    const uint32_t sb = AudioSampleBytes();
    if (!dst || pos < 0 || pos >= AudioLength() || maxSamples <= 0) return false;
    const int64_t n = std::min({maxSamples, int64_t(cap / sb), AudioLength() - pos});
    if (n <= 0) return false;
    uint64_t at = uint64_t(pos) * sb;
    uint64_t left = uint64_t(n) * sb;
    // Positions count samples. The byte offset is mapped to the chunk with the last start at or
    // below it.
    size_t k = size_t(std::upper_bound(audioStartBytes_.begin(), audioStartBytes_.end(), at) - audioStartBytes_.begin()) - 1;
    uint8_t* out = dst;
    while (left > 0 && k < audioIdx_.size()) {
        const uint64_t inChunk = at - audioStartBytes_[k];
        // Example: chunks of 100 and 50 bytes with 2-byte samples, pos 45 and maxSamples 10.
        // Offset 90 lies in chunk 0, so 10 bytes come from it and 10 from the start of chunk 1,
        // answering 20 bytes, 10 samples.
        const uint64_t take = std::min<uint64_t>(left, audioIdx_[k].size - inChunk);
        if (!ReadAt(audioIdx_[k].offset + inChunk, out, size_t(take))) return false;
        out += take;
        at += take;
        left -= take;
        ++k;
    }
    bytes = size_t(out - dst);
    samples = int64_t(bytes / sb);
    return samples > 0;
}

int AviFile::Fps() const
{
    if (!video_.present || video_.scale == 0) return 25;
    // Whole frames per second only: 30000/1001 gives 29, and a rate below 1 is raised to 1.
    return int(std::max<uint32_t>(video_.rate / video_.scale, 1));
}

// Kinds used by TAviReader are 1 for Xvid/DivX, 2 for MJPEG, 5 for HISI/HIS2, 8 for h264, and 0
// when unknown. The handler decides first. The compression field counts only when the handler is
// unknown and byHandlerOnly is false, and then only for kinds 1 and 2.
int AviVideoKind(uint32_t handler, uint32_t compression, bool byHandlerOnly)
{
    auto kind = [](uint32_t c) {
        switch (c) {
        case FourCC("XVID"): case FourCC("DIVX"): return 1;
        case FourCC("MJPG"): return 2;
        case FourCC("HISI"): case FourCC("HIS2"): return 5;
        case FourCC("h264"): return 8;
        default: return 0;
        }
    };
    const int k = kind(handler);
    if (k || byHandlerOnly) return k;
    const int c = kind(compression);
    return c == 1 || c == 2 ? c : 0;
}

// Answers TAviReader's sound kinds: 3 for G.729, 6 for G.726, 7 for G.711, 4 for IMA ADPCM (format
// tag 17), 0 for 8- or 16-bit PCM, and -1 for absent or unusable sound.
int AviSoundKind(bool present, uint32_t handler, const WaveFormatEx& fmt)
{
    if (!present || fmt.wBitsPerSample == 0 || fmt.nAvgBytesPerSec == 0) return -1;
    if (handler == FourCC("G729")) return 3;
    if (handler == FourCC("G726")) return 6;
    if (handler == FourCC("G711")) return 7;
    if (handler == FourCC("ADPM") || fmt.wFormatTag == 17) return 4;
    if (handler == 0 || fmt.wFormatTag == 1)
        return fmt.wBitsPerSample == 16 || fmt.wBitsPerSample == 8 ? 0 : -1;
    return -1;
}

}  // namespace kv

// --- ProbeAviFile and TAviReader ---

int ProbeAviFile(const std::string& FileName)
{
    // Answers -1 when the file does not open as AVI. It answers 0 when the video handler is a
    // known kind and the sound is absent or has one of the listed handlers, and 1 otherwise.
    kv::AviFile f;
    if (f.Open(FileName) != kv::AviFile::OpenResult::Ok) return -1;
    const bool video = f.Video().present && kv::AviVideoKind(f.Video().handler, 0, true) != 0;
    const uint32_t ah = f.Audio().handler;
    const bool sound = !f.Audio().present || ah == kv::FourCC("G729") || ah == kv::FourCC("G726") ||
                       ah == kv::FourCC("G711") || ah == kv::FourCC("ADPM") || ah == 17 || ah == 0;
    return video && sound ? 0 : 1;
}

TAviReader::TAviReader() = default;
TAviReader::~TAviReader() { Close(); }

bool TAviReader::IsOpen() const { return FOpen; }

void TAviReader::Close()
{
    // FMirror is not reset, so a mirror setting survives closing and reopening.
    FFile.Close();
    FXvid.reset();
    FH264.reset();
    FAudio.reset();
    FPicture.reset();
    FPictureSize = 0;
    FHavePicture = false;
    FPictureMade = false;
    FLast.Reset();
    FJpeg.clear();
    FSample.clear();
    FSoundIn.clear();
    FSoundOut.clear();
    FVideoPos = FAudioPos = -1;
    FFps = 25;
    FVideoKind = 0;
    FSoundKind = -1;
    FTurn = false;
    FOpen = false;
    FLastDecoded = -1;
}

bool TAviReader::Open(const std::string& FileName, int Mode)
{
    Close();
    if (FFile.Open(FileName) != kv::AviFile::OpenResult::Ok) return false;
    if (!FFile.Video().present) {
        Close();
        return false;
    }
    // Mode 1 opens without decoders and reports the stream's own format. Any other mode decodes
    // pictures, and only Mode 0 also sets up sound.
    const bool decode = Mode != 1;
    FFps = FFile.Fps();
    FVideoFormat = FFile.VideoFormat();
    FVideoKind = kv::AviVideoKind(FFile.Video().handler, FVideoFormat.biCompression);
    if (FVideoKind == 0) {
        Close();
        return false;
    }
    const int w = FVideoFormat.biWidth;
    const int h = std::abs(FVideoFormat.biHeight);
    if (decode) {
        // Buffers come from validated sizes and the largest stored sample, never from the header's
        // image size alone.
        if (!kv::ValidPictureSize(w, h)) {
            Close();
            return false;
        }
        FOutFormat = kv::BitmapInfoHeader{};
        FOutFormat.biWidth = w;
        FOutFormat.biHeight = h;
        FOutFormat.biSizeImage = uint32_t(kv::DibImageSize(w, h));
        FPictureSize = FOutFormat.biSizeImage;
        FPicture = kv::AllocAligned(FPictureSize);
        // Sized for the largest stored sample, plus 64 bytes that reads never fill.
        FSample.resize(size_t(FFile.LargestVideoSample()) + 64);
        bool ok = true;
        if (FVideoKind == 1) {
            FXvid = std::make_unique<TXvidCodec>();
            // The Xvid decoder gets the handler when the handler names Xvid or DivX, and the
            // header's compression code otherwise.
            const uint32_t cc = kv::AviVideoKind(FFile.Video().handler, 0, true) == 1 ? FFile.Video().handler
                                                                                    : FVideoFormat.biCompression;
            ok = FXvid->StartDecompress(cc, FVideoFormat);
        } else if (FVideoKind == 5 || FVideoKind == 8) {
            FH264 = std::make_unique<kv::VideoDecoder>();
            ok = FH264->Open(kv::VideoDecoder::Codec::H264, w, h, true);
        }
        if (!ok || !FPicture) {
            Close();
            return false;
        }
    } else {
        FOutFormat = FVideoFormat;
    }
    FVideoPos = FFile.VideoLength() > 0 ? 0 : -1;

    if (Mode == 0) {
        FStreamAudio = FFile.AudioFormat();
        FSoundKind = kv::AviSoundKind(FFile.Audio().present, FFile.Audio().handler, FStreamAudio);
        FPcmFormat = FStreamAudio;
        auto pcm16 = [this] {
            FPcmFormat.wFormatTag = 1;
            FPcmFormat.nChannels = 1;
            FPcmFormat.wBitsPerSample = 16;
            if (FPcmFormat.nSamplesPerSec == 0) FPcmFormat.nSamplesPerSec = 8000;
            FPcmFormat.nBlockAlign = 2;
            FPcmFormat.nAvgBytesPerSec = FPcmFormat.nSamplesPerSec * 2;
            FPcmFormat.cbSize = 0;
        };
        int in = 0, out = 0;
        switch (FSoundKind) {
        case 3:
            FAudio = std::make_unique<TAudioCodec>();
            if (!FAudio->DecodeInit()) FSoundKind = -1;
            pcm16();
            in = 60, out = 960;
            break;
        case 6:
        case 7:
            FAudio = std::make_unique<TAudioCodec>();
            if (!FAudio->CreateHiDecoder() || !FAudio->SetHiAudioFormat(FSoundKind, FStreamAudio.wBitsPerSample))
                FSoundKind = -1;
            pcm16();
            in = FSoundKind == 6 ? 44 : 324, out = 1024;
            break;
        case 4:
            FAudio = std::make_unique<TAudioCodec>();
            FAudio->CreateADPCMState();
            pcm16();
            in = 512, out = 4096;
            break;
        case 0:
            FPcmFormat.wFormatTag = 1;
            FPcmFormat.nBlockAlign = uint16_t(std::max(1, FPcmFormat.nChannels * FPcmFormat.wBitsPerSample / 8));
            FPcmFormat.nAvgBytesPerSec = FPcmFormat.nSamplesPerSec * FPcmFormat.nBlockAlign;
            in = 256, out = 256;
            break;
        default:
            FSoundKind = -1;
        }
        // A usable sound kind needs a non-zero byte rate; without one the sound is dropped.
        if (FSoundKind >= 0 && FPcmFormat.nAvgBytesPerSec == 0) FSoundKind = -1;
        if (FSoundKind >= 0) {
            FSoundInBlock = in;
            FSoundIn.assign(size_t(in), 0);
            FSoundOut.assign(size_t(out), 0);
            FAudioPos = FFile.AudioLength() > 0 ? 0 : -1;
        } else {
            FAudio.reset();
        }
    }
    // The text stream's "TURNIMAGE:" value decides whether pictures count as turned.
    FTurn = FFile.TextValue("TURNIMAGE:") == "1";
    FOpen = true;
    return true;
}

int64_t TAviReader::VideoLength() const { return FFile.VideoLength(); }
int64_t TAviReader::AudioLength() const { return FFile.AudioLength(); }
uint32_t TAviReader::AudioSampleBytes() const { return FFile.AudioSampleBytes(); }
size_t TAviReader::GetFrameSize() const { return FPictureSize; }

// Example: FVideoPos 50 at 25 fps gives 2000 ms, and the ended position -1 gives -40.
int64_t TAviReader::GetVideoTime() const
{
    // The position's time, truncated; at the end (position -1) that is below zero.
    return FVideoPos * 1000 / FFps;
}

int64_t TAviReader::GetDurationMs() const { return VideoLength() * 1000 / FFps; }

void TAviReader::SeekVideo(int64_t Position)
{
    // The accepted range is -1 to VideoLength() - 2. Anything else, the last sample included,
    // becomes -1, which reads treat as ended.
    FVideoPos = Position >= -1 && Position < VideoLength() - 1 ? Position : -1;
}

void TAviReader::RewindVideo() { FVideoPos = VideoLength() > 0 ? 0 : -1; }

void TAviReader::SeekAudio(int64_t Position)
{
    // Uses the same range for audio, and only when a sound decoder was set up.
    FAudioPos = FSoundKind >= 0 && Position >= -1 && Position < AudioLength() - 1 ? Position : -1;
}

void TAviReader::RewindAudio() { FAudioPos = FSoundKind >= 0 && AudioLength() > 0 ? 0 : -1; }

// Decodes sample `pos` with everything it depends on; its planes become the last picture.
bool TAviReader::DecodeAt(int64_t pos, bool exact, bool backward)
{
    // Reads leave the last 64 bytes of the buffer untouched.
    auto read = [this](int64_t i) -> int64_t { return FFile.ReadVideo(i, FSample.data(), FSample.size() - 64); };
    const int w = FOutFormat.biWidth, h = FOutFormat.biHeight;
    auto took = [this] {
        FHavePicture = true;
        // A new picture invalidates the 24-bit frame made from the previous one.
        FPictureMade = false;
        return true;
    };
    // JPEG samples stand alone, so no reference frames are decoded. The sample's bytes are kept
    // for GetFrameBuffer.
    if (FVideoKind == 2) {
        const int64_t n = read(pos);
        if (n <= 0) return false;
        FLastDecoded = pos;
        kv::YuvView planes;
        if (!FJpegDecoder.Decode(FSample.data(), size_t(n), planes, w, h) || !FJpegDecoder.TakePicture(FLast))
            return false;
        FJpeg.assign(FSample.data(), FSample.data() + n);
        return took();
    }
    kv::VideoDecoder* dec = FVideoKind == 1 ? FXvid->Decoder() : FH264.get();
    if (!dec) return false;
    auto decode = [&](int64_t i, bool show) -> bool {
        const int64_t n = read(i);
        if (n <= 0) return false;
        FLastDecoded = i;
        kv::YuvView planes;
        return dec->DecodePlanes(FSample.data(), size_t(n), planes, show);
    };
    auto isKey = [&](int64_t i) {
        const int64_t n = read(i);
        if (n <= 0) return false;
        // For Xvid, a key frame is one for which FXvid->SendUserMessage answers 0; H.264 uses
        // IsH264KeyFrame.
        if (FVideoKind == 1) return FXvid->SendUserMessage(FSample.data(), int(n)) == 0;
        return kv::IsH264KeyFrame(FSample.data(), size_t(n));
    };
    // Inter-coded pictures need their references: unless the sample before this one was the
    // last decoded, start over from the key frame at or before it (also for a plain read after
    // a jump, which would otherwise give a broken or no picture).
    {
        // prev skips 1-byte Xvid samples in the same cases ReadNextPicture does, so continuing
        // past such a sample is not mistaken for a jump.
        const int64_t prev = FFile.FindVideo(pos - 1, -1, FVideoKind == 1 && !exact && !backward ? 1 : 0);
        if (FLastDecoded < 0 || FLastDecoded != prev) {
            int64_t k = pos;
            while (k >= 0 && !isKey(k)) k = FFile.FindVideo(k - 1, -1, 0);
            if (k < 0) k = FFile.FindVideo(0, 1, 0);
            dec->Flush();
            // Example: with a key frame at 10 and a jump to 14, the decoder is flushed, 10 to 13
            // are decoded without being shown, and 14 follows below. If pos is itself a key frame,
            // nothing is decoded in advance. If no key frame is found, decoding starts at the
            // first non-empty sample.
            for (int64_t i = k; i >= 0 && i < pos; i = FFile.FindVideo(i + 1, 1, 0)) decode(i, false);
        }
    }
    // decode sets FLastDecoded as soon as the read succeeds, so a failed decode still leaves it on
    // pos and the next sample continues from there.
    if (!decode(pos, true) || !dec->TakePicture(FLast)) return false;
    return took();
}

bool TAviReader::ReadNextPicture(std::string& Text, bool Exact)
{
    if (!FOpen || !FPicture || FVideoPos < 0 || FVideoPos >= VideoLength()) return false;
    // Non-exact Xvid reading passes over 1-byte samples.
    const uint32_t minSize = FVideoKind == 1 && !Exact ? 1 : 0;
    int64_t p = FFile.FindVideo(FVideoPos, 1, minSize);
    if (p < 0) return false;
    bool got = DecodeAt(p, Exact, false);
    const bool plugin = FVideoKind == 5 || FVideoKind == 8;
    if (plugin) {
        // A sample that gives no picture (decoder still starting up) is passed over.
        while (!got) {
            const int64_t next = FFile.FindVideo(p + 1, 1, 0);
            if (next < 0) break;
            p = next;
            got = DecodeAt(p, false, false);
        }
    }
    // The position stays on the sample just read, so the next call's search starts at that same
    // sample.
    FVideoPos = p;
    // The frame's text comes with the sample read, picture or not; only the plug-in kinds end
    // without a picture before they get to it.
    if (got || !plugin) Text = FFile.TextAt(p, 1300);
    return got;
}

bool TAviReader::ReadPrevPicture(std::string& Text)
{
    if (!FOpen || !FPicture || FVideoPos - 1 < 0 || FVideoPos - 1 >= VideoLength()) return false;
    // Steps back to the nearest non-empty sample before the current position. Backward reading
    // always decodes exactly.
    const int64_t p = FFile.FindVideo(FVideoPos - 1, -1, 0);
    if (p < 0) return false;
    FVideoPos = p;
    const bool got = DecodeAt(p, true, true);
    if (got || (FVideoKind != 5 && FVideoKind != 8)) Text = FFile.TextAt(p, 1300);
    return got;
}

uint8_t* TAviReader::ReadNextFrame(std::string& Text, bool Exact)
{
    // The buffer is answered only when a picture was read, and GetFrameBuffer makes the 24-bit
    // frame on demand.
    return ReadNextPicture(Text, Exact) ? GetFrameBuffer() : nullptr;
}

uint8_t* TAviReader::ReadPrevFrame(std::string& Text)
{
    return ReadPrevPicture(Text) ? GetFrameBuffer() : nullptr;
}

const kv::YuvView* TAviReader::Planes() const
{
    return FHavePicture && !FLast.Empty() ? &FLast.View() : nullptr;
}

// Example: a JPEG file with FTurn set and no mirror answers false, while an Xvid file with the
// same settings answers true.
bool TAviReader::PlanesTurned() const
{
    // JPEG files keep their pictures upright when the flag is set, the others turned.
    return FVideoKind == 2 ? FTurn == FMirror : FTurn != FMirror;
}

uint8_t* TAviReader::GetFrameBuffer()
{
    // Converts at most once per picture: with no picture, or once the frame is made, the buffer is
    // answered as it stands. A failed conversion leaves FPictureMade false, so the next call tries
    // again.
    if (!FPicture || !FHavePicture || FPictureMade) return FPicture.get();
    const int w = FOutFormat.biWidth, h = FOutFormat.biHeight;
    bool ok;
    if (FVideoKind == 2) {
        // The picture's own bytes, decoded to 24 bits as they always were.
        ok = DecodeJpegToDib(FJpeg.data(), int(FJpeg.size()), FPicture.get(), FPictureSize, FTurn != FMirror, w, h);
    } else {
        ok = FToBgr.Convert(FLast.View(), FPicture.get(), kv::DibStride(w), true);
        if (ok && FTurn != FMirror) kv::MirrorDib(FPicture.get(), w, h);
    }
    FPictureMade = ok;
    return FPicture.get();
}

uint8_t* TAviReader::ReadAudioBlock(int& Length)
{
    Length = 0;
    // Reading past the end or without sound sets the position to -1, and later calls answer
    // nullptr until SeekAudio or RewindAudio.
    if (FSoundKind < 0 || FAudioPos < 0 || FAudioPos >= AudioLength()) {
        FAudioPos = -1;
        return nullptr;
    }
    const int bits = FStreamAudio.wBitsPerSample;
    int64_t want = 0;
    switch (FSoundKind) {
    // want counts stream samples, and ReadAudio also caps it by the size of FSoundIn.
    case 0: want = FSoundInBlock; break;
    case 3: want = 60 / bits; break;
    case 4: want = 512; break;
    // Counted in bits per byte: G.726 at 2 bits asks for 44 × 8 / 2 = 176 samples, and mu-law at 8
    // bits asks for 324.
    default: want = int64_t(FSoundInBlock) * 8 / bits; break;
    }
    size_t bytes = 0;
    int64_t samples = 0;
    if (want <= 0 || !FFile.ReadAudio(FAudioPos, want, FSoundIn.data(), FSoundIn.size(), bytes, samples)) {
        FAudioPos = -1;
        return nullptr;
    }
    // The position moves on before decoding, so a block that fails to decode is passed over rather
    // than retried.
    FAudioPos += samples;
    int outLen = int(FSoundOut.size());
    switch (FSoundKind) {
    case 0:
        Length = int(bytes);
        return FSoundIn.data();
    case 3:
        if (!FAudio->Decode(FSoundIn.data(), int(bytes), FSoundOut.data(), outLen)) return nullptr;
        break;
    case 4:
        if (!FAudio->ADPCMToPCM2(FSoundIn.data(), int(bytes), FSoundOut.data())) return nullptr;
        // Four bytes of PCM per ADPCM byte, as ADPCMToPCM2 writes them.
        outLen = int(bytes) * 4;
        break;
    default:
        if (!FAudio->DecodeHiAudio(FSoundIn.data(), int(bytes), FSoundOut.data(), outLen)) return nullptr;
        break;
    }
    Length = outLen;
    return Length > 0 ? FSoundOut.data() : nullptr;
}

bool TAviReader::ReadTextValue(const std::string& Key, std::string& Value) const
{
    // An empty value counts as not found.
    Value = FFile.IsOpen() ? FFile.TextValue(Key) : std::string();
    return !Value.empty();
}

void TAviReader::SetMirror(bool Mirror)
{
    if (Mirror == FMirror) return;
    FMirror = Mirror;
    FPictureMade = false;   // the 24-bit picture follows at its next reading
}
