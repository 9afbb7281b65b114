/*
 * Plays alarm sounds from RIFF WAVE files. ParseWav walks the file's chunks into a TPcmSound.
 * PlayPcmSync feeds that PCM in blocks to an audio output stream through a shared block queue.
 * TPlaySndThread repeats PlaySoundFileSync until it is terminated. Terminate alone ends the loop
 * only after the current play finishes, while Abort also sets FAbort, which the Stopped callback
 * checks between blocks.
 */
#include "alarms/play_snd_thread.h"

#include <cstring>
#include <memory>
#include <thread>

#include "core/settings.h"
#include "media/audio_backend.h"
#include "platform/byte_io.h"
#include "platform/event.h"
#include "platform/paths.h"

namespace {

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

TSoundOptions& SoundOptions() {
    static TSoundOptions o;
    return o;
}

bool ParseWav(const uint8_t* Data, size_t Len, TPcmSound& Sound) {
    // Chunks start at offset 12, right after the 4-byte "RIFF", the 4-byte RIFF size and "WAVE";
    // each chunk has an 8-byte id-and-size header.
    if (!Data || Len < 12 || std::memcmp(Data, "RIFF", 4) != 0 || std::memcmp(Data + 8, "WAVE", 4) != 0) return false;
    size_t pos = 12;
    bool haveFmt = false;
    while (pos + 8 <= Len) {
        const uint8_t* h = Data + pos;
        const uint32_t size = Le32(h + 4);
        const size_t body = pos + 8;
        // Writing the test as size > Len - body, not body + size > Len, keeps a huge declared size
        // from wrapping the sum.
        if (size > Len - body) {
            // A data chunk cut short (a file still being written) plays what is there.
            if (std::memcmp(h, "data", 4) != 0 || !haveFmt) return false;
        }
        const size_t avail = std::min<size_t>(size, Len - body);
        if (std::memcmp(h, "fmt ", 4) == 0) {
            if (avail < 16) return false;
            const uint16_t tag = Le16(Data + body);
            Sound.Channels = Le16(Data + body + 2);
            Sound.Rate = Le32(Data + body + 4);
            Sound.Bits = Le16(Data + body + 14);
            if (tag != 1 || Sound.Channels < 1 || Sound.Channels > 8 || Sound.Rate < 1000 || Sound.Rate > 192000 ||
                (Sound.Bits != 8 && Sound.Bits != 16 && Sound.Bits != 32))
                return false;
            haveFmt = true;
        } else if (std::memcmp(h, "data", 4) == 0) {
            if (!haveFmt) return false;
            // The data is trimmed to whole frames: for stereo 16-bit the frame is 4 bytes, so 10
            // available bytes keep 8.
            const size_t frame = size_t(Sound.Channels) * (Sound.Bits / 8);
            const size_t n = avail - avail % frame;
            Sound.Data.assign(Data + body, Data + body + n);
            return !Sound.Data.empty();
        }
        // RIFF pads odd-sized chunks to even length, so a chunk of 9 bytes advances pos by 8 + 9 +
        // 1.
        pos = body + avail + (avail & 1);
    }
    return false;
}

bool ReadWavFile(const std::string& Path, TPcmSound& Sound, std::string* Error) {
    std::string bytes;
    // Files over 64 MiB are refused before parsing.
    if (!kv::ReadFileBytes(Path, bytes, 64u * 1024 * 1024)) {
        if (Error) *Error = "cannot read";
        return false;
    }
    if (!ParseWav(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), Sound)) {
        if (Error) *Error = "not a PCM WAVE file";
        return false;
    }
    return true;
}

bool PlayPcmSync(const TPcmSound& Sound, const std::function<bool()>& Stopped) {
    WAVEFORMATEX f{};
    f.wFormatTag = 1;
    f.nChannels = Sound.Channels;
    f.nSamplesPerSec = Sound.Rate;
    f.wBitsPerSample = Sound.Bits;
    f.nBlockAlign = static_cast<uint16_t>(Sound.Channels * Sound.Bits / 8);
    f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
    auto queue = std::make_shared<kv::AudioBlockQueue>();
    std::unique_ptr<kv::AudioOutputStream> out = kv::CurrentAudioBackend().OpenOutput(f, queue);
    if (!out) return false;
    // Blocks of about 100 ms; the queue holds a bounded number, so this waits for the device.
    const size_t block = std::max<size_t>(f.nBlockAlign, (f.nAvgBytesPerSec / 10) / f.nBlockAlign * f.nBlockAlign);
    size_t pos = 0;
    auto stopped = [&] { return Stopped && Stopped(); };
    while (pos < Sound.Data.size()) {
        if (stopped()) return true;
        const size_t n = std::min(block, Sound.Data.size() - pos);
        // Push fails while the queue is full; the 10 ms sleep then waits for the device to drain a
        // block.
        if (queue->Push(Sound.Data.data() + pos, n)) {
            pos += n;
            out->Wake();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Returning before the queue drains would end the play while its tail is still queued; a stop
    // here returns true as well.
    while (queue->Count() > 0) {
        if (stopped()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool PlaySoundFileSync(const std::string& Path, const std::function<bool()>& Stopped) {
    TPcmSound s;
    if (!ReadWavFile(Path, s)) {
        const std::string alarm =
            kv::FindFileNoCase(kv::FindFileNoCase(GAppPath.get(), "Sounds"), "ALARM.wav");
        if (alarm.empty() || !ReadWavFile(alarm, s)) return false;
    }
    return PlayPcmSync(s, Stopped);
}

TPlaySndThread::TPlaySndThread(std::string File, int Duration) : kv::Thread("alarm-sound"), FFile(std::move(File)) {
    (void)Duration;
}

TPlaySndThread::~TPlaySndThread() {
    // A self-deleting thread runs this on its own thread, where waiting for itself would never
    // return.
    if (FreeOnTerminate()) return;   // deleting itself on its own thread
    Terminate();
    WaitFor(kv::kInfinite);
}

void TPlaySndThread::Abort() {
    FAbort = true;
    Terminate();
}

void TPlaySndThread::Execute() {
    while (!Terminated()) {
        const bool ok = PlaySoundFileSync(FFile, [this] { return FAbort.load(); });
        // Failed plays are counted too, and the pause after them keeps an unplayable file and a
        // missing fallback from spinning.
        ++FPlays;
        if (!ok) Sleep(SoundOptions().FailPauseMs);
    }
}
