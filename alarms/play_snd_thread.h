#pragma once
// Alarm sound: a WAV file played again and again through the program's audio output until the
// alarm ends (the sound in progress finishes), and the synchronous player the speech thread and
// the panel's preview use. A file that cannot be played is followed by a pause, never a spin.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "platform/tunable.h"

struct WAVEFORMATEX;

struct TPcmSound {
    uint16_t Channels = 1;
    uint32_t Rate = 0;
    uint16_t Bits = 16;
    std::vector<uint8_t> Data;
};

// The PCM of a RIFF WAVE file (format tag 1); False for anything else or a damaged file.
bool ReadWavFile(const std::string& Path, TPcmSound& Sound, std::string* Error = nullptr);
bool ParseWav(const uint8_t* Data, size_t Len, TPcmSound& Sound);
// Plays the PCM through the current audio backend and returns once it was played, or at once when
// Stopped answers true (checked between blocks). False when no output could be opened.
bool PlayPcmSync(const TPcmSound& Sound, const std::function<bool()>& Stopped);
// The file's sound, or the "ALARM" sound of the program's "Sounds" folder when it cannot be read.
bool PlaySoundFileSync(const std::string& Path, const std::function<bool()>& Stopped);

struct TSoundOptions {
    kv::Tunable<uint32_t> FailPauseMs = 1000;
};
TSoundOptions& SoundOptions();

class TPlaySndThread : public kv::Thread {
public:
    // Duration is kept for the caller's sake; the loop runs until terminated.
    TPlaySndThread(std::string File, int Duration);
    ~TPlaySndThread() override;
    // Cuts the sound in progress too (program exit).
    void Abort();
    int Plays() const { return FPlays.load(); }

protected:
    void Execute() override;

private:
    std::string FFile;
    std::atomic<bool> FAbort{false};
    std::atomic<int> FPlays{0};
};
