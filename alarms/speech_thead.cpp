/*
 * Wraps the espeak-ng engine, when it is built in, behind one process-wide mutex. Voices are
 * listed and ordered by language, and text is synthesised into a PCM buffer through a callback. A
 * thread replays an optional sound file and the sentence until it is stopped. The engine is
 * initialised lazily on first use and is not retried after a failure. Without KV_HAVE_ESPEAK,
 * Available and Synthesize return false and Voices returns an empty list.
 */
#include "alarms/speech_thead.h"

#include <mutex>

#include "core/settings.h"
#include "platform/ini_file.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/strings.h"

#ifdef KV_HAVE_ESPEAK
#include <espeak-ng/speak_lib.h>
#endif

namespace {

std::mutex& EngineLock() {
    static std::mutex m;
    return m;
}

#ifdef KV_HAVE_ESPEAK
// Zero means not tried yet; the first InitLocked call sets it for the rest of the process, so a
// failed initialisation stays failed.
int gRate = 0;   // sample rate of the initialised engine, -1 when it failed

bool InitLocked() {
    if (gRate == 0) {
        gRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
        if (gRate <= 0) gRate = -1;
    }
    return gRate > 0;
}

int CollectPcm(short* wav, int samples, espeak_EVENT* ev) {
    // The target buffer arrives through user_data, which Synthesize sets to Out.Data. The size is
    // checked before each insert, so the last batch may take the buffer past the limit. Returning
    // 0 lets synthesis continue.
    if (wav && samples > 0 && ev) {
        auto* out = static_cast<std::vector<uint8_t>*>(ev->user_data);
        // Bounded: a runaway text never takes more than a few minutes of sound.
        if (out->size() < 22050u * 2 * 300)
            out->insert(out->end(), reinterpret_cast<uint8_t*>(wav), reinterpret_cast<uint8_t*>(wav + samples));
    }
    return 0;
}
#endif

}  // namespace

bool TSpeechEngine::Available() {
#ifdef KV_HAVE_ESPEAK
    std::lock_guard<std::mutex> g(EngineLock());
    return InitLocked();
#else
    return false;
#endif
}

std::string TSpeechEngine::LanguageOfId(const std::string& HexId) {
    static const std::pair<const char*, const char*> map[] = {
        {"409", "en-us"}, {"809", "en-gb"}, {"804", "cmn"}, {"404", "cmn"}, {"c04", "yue"}, {"411", "ja"},
        {"412", "ko"},    {"407", "de"},    {"40c", "fr"},  {"410", "it"},  {"40a", "es"},  {"c0a", "es"},
        {"416", "pt-br"}, {"816", "pt"},    {"419", "ru"},  {"415", "pl"},  {"413", "nl"},  {"41f", "tr"}};
    // Leading zeros are stripped but at least one character is kept: " 0409 " becomes "409" and
    // maps to "en-us", while "0" stays "0" and falls through to the default.
    std::string id = kv::LowerCase(kv::Trim(HexId));
    while (id.size() > 1 && id[0] == '0') id.erase(0, 1);
    for (const auto& [k, v] : map)
        if (id == k) return v;
    return "en-us";
}

std::string TSpeechEngine::ProgramLanguage() {
    // LangID.ini maps the current language code to a hex id, with "409" used when the key is
    // absent.
    const std::string file = kv::FindFileNoCase(GAppPath.get(), "LangID.ini");
    if (!kv::FileExists(file)) return "en-us";
    kv::IniFile ini(file);
    return LanguageOfId(ini.ReadString("LangID", GLangCode.get(), "409"));
}

std::vector<TSpeechVoice> TSpeechEngine::Voices(const std::string& Language) {
    std::vector<TSpeechVoice> all;
#ifdef KV_HAVE_ESPEAK
    std::lock_guard<std::mutex> g(EngineLock());
    if (!InitLocked()) return all;
    const espeak_VOICE** list = espeak_ListVoices(nullptr);
    for (size_t i = 0; list && list[i]; ++i) {
        const espeak_VOICE* v = list[i];
        // languages: a priority byte, then a zero-terminated name, repeated; the first is enough.
        const std::string lang = v->languages && v->languages[0] ? std::string(v->languages + 1) : std::string();
        all.push_back({v->name ? v->name : "", lang, v->identifier ? v->identifier : ""});
    }
#endif
    std::vector<TSpeechVoice> out;
    const std::string want = kv::LowerCase(Language);
    for (const auto& v : all)
        if (kv::LowerCase(v.Language) == want) out.push_back(v);
    // The second pass adds other variants of the same base language. For "en-us" the prefix is
    // "en-", so "en-gb" comes next; for "cmn", which has no hyphen, the prefix is "cmn-".
    for (const auto& v : all) {
        const std::string l = kv::LowerCase(v.Language);
        if (l != want && l.rfind(want.substr(0, want.find('-')) + "-", 0) == 0) out.push_back(v);
    }
    // The last pass appends every voice whose identifier is not already in the list, in engine
    // order.
    for (const auto& v : all)
        if (std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.Identifier == v.Identifier; }) == out.end())
            out.push_back(v);
    return out;
}

bool TSpeechEngine::Synthesize(const std::string& Text, const std::string& VoiceIdentifier, TPcmSound& Out) {
#ifdef KV_HAVE_ESPEAK
    std::lock_guard<std::mutex> g(EngineLock());
    if (!InitLocked()) return false;
    espeak_SetSynthCallback(CollectPcm);
    if (!VoiceIdentifier.empty()) {
        espeak_VOICE v{};
        v.name = nullptr;
        // When no voice has that name, the part after the last '/' is tried as a language. With no
        // '/', rfind gives npos, npos + 1 is 0, and the whole identifier is used.
        if (espeak_SetVoiceByName(VoiceIdentifier.c_str()) != EE_OK) {
            const std::string lang = VoiceIdentifier.substr(VoiceIdentifier.rfind('/') + 1);
            v.languages = lang.c_str();
            espeak_SetVoiceByProperties(&v);
        }
    }
    espeak_SetParameter(espeakRATE, 240, 0);
    espeak_SetParameter(espeakVOLUME, 100, 0);
    Out = TPcmSound{};
    Out.Channels = 1;
    Out.Bits = 16;
    Out.Rate = static_cast<uint32_t>(gRate);
    // The length includes the terminating zero. Out.Data is the user data that CollectPcm fills,
    // and an empty buffer counts as failure even when the call succeeds.
    const espeak_ERROR e = espeak_Synth(Text.c_str(), Text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
                                        &Out.Data);
    return e == EE_OK && !Out.Data.empty();
#else
    (void)Text;
    (void)VoiceIdentifier;
    (void)Out;
    return false;
#endif
}

TSpeechThead::TSpeechThead(bool PlaySound, int VoiceIndex, std::string SoundFile, std::string Text)
    : kv::Thread("alarm-speech"),
      FPlaySound(PlaySound),
      FVoiceIndex(VoiceIndex),
      FFile(std::move(SoundFile)),
      FText(std::move(Text)) {}

TSpeechThead::~TSpeechThead() {
    if (FreeOnTerminate()) return;   // deleting itself on its own thread
    StopSpeaking();
    // Waiting keeps the members alive until Execute has returned.
    WaitFor(kv::kInfinite);
}

void TSpeechThead::StopSpeaking() {
    FStop = true;
    Terminate();
}

void TSpeechThead::Execute() {
    // The voice list is built again on each run, so a change to the program language affects the
    // next alarm.
    const auto voices = TSpeechEngine::Voices(TSpeechEngine::ProgramLanguage());
    if (voices.empty()) return;
    const TSpeechVoice& voice =
        FVoiceIndex >= 0 && FVoiceIndex < static_cast<int>(voices.size()) ? voices[static_cast<size_t>(FVoiceIndex)]
                                                                          : voices.front();
    TPcmSound sentence;
    // The text is synthesised once and the same buffer is replayed on each pass.
    if (!TSpeechEngine::Synthesize(FText, voice.Identifier, sentence)) return;
    auto stopped = [this] { return FStop.load(); };
    while (!Terminated()) {
        if (FPlaySound && !FFile.empty()) {
            PlaySoundFileSync(FFile, stopped);
            if (!Sleep(500)) break;
        }
        // A failed play pauses for FailPauseMs; the sentence count still rises and the one-second
        // gap follows either way.
        if (!PlayPcmSync(sentence, stopped)) Sleep(SoundOptions().FailPauseMs);
        ++FSentences;
        if (!Sleep(1000)) break;
    }
}
