#pragma once
// Spoken alarm text: libespeak-ng synthesises 16-bit mono PCM (one sentence at a time under one
// process-wide lock, the engine being process-global), which plays through the program's audio
// output like any sound. The thread repeats sound and sentence until the alarm ends; stopping
// cuts the sentence in progress.

#include <atomic>
#include <string>
#include <vector>

#include "alarms/play_snd_thread.h"
#include "platform/thread.h"

struct TSpeechVoice {
    std::string Name;
    std::string Language;   // "en-us", "cmn", ...
    std::string Identifier;
};

class TSpeechEngine {
public:
    // False when the engine or its data is missing.
    static bool Available();
    // The voices, those of the language first (best match first), then the rest in engine order.
    static std::vector<TSpeechVoice> Voices(const std::string& Language);
    // The language of the program's "LangID.ini" for the current language code ("en-us" when
    // missing or unknown).
    static std::string ProgramLanguage();
    // Language tag of a Windows language id in hex ("409" -> "en-us"; unknown -> "en-us").
    static std::string LanguageOfId(const std::string& HexId);
    // Synthesises Text (plain text, no markup) with the voice at 240 words a minute.
    static bool Synthesize(const std::string& Text, const std::string& VoiceIdentifier, TPcmSound& Out);
};

class TSpeechThead : public kv::Thread {
public:
    TSpeechThead(bool PlaySound, int VoiceIndex, std::string SoundFile, std::string Text);
    ~TSpeechThead() override;
    // Stops the sentence and the sound in progress at once.
    void StopSpeaking();
    int Sentences() const { return FSentences.load(); }

protected:
    void Execute() override;

private:
    bool FPlaySound;
    int FVoiceIndex;
    std::string FFile, FText;
    std::atomic<bool> FStop{false};
    std::atomic<int> FSentences{0};
};
