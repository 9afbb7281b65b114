/*
 * Plays the alarm sound, or speaks the alarm text, while an alarm runs, and builds the option
 * panel for it. AlarmStart retires any earlier playback, then starts one worker: either a
 * TPlaySndThread playing the chosen WAV for the manager's alarm duration, or a TSpeechThead that
 * is given the file and the built speech text. AlarmEnd asks the current worker to stop without
 * waiting and moves it to FRetired, which Reap prunes of finished threads. The destructor cuts
 * short any that are still running before they are destroyed. SndFileForm picks whether Sound is a
 * list name inside the program's Wave folder or a full file path.
 */
#include "alarms/ai_snd.h"

#include <QGridLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QToolButton>

#include <algorithm>

#include "alarms/alarm_channel_texts.h"
#include "alarms/alarm_mgr.h"
#include "alarms/alarm_panel_util.h"
#include "alarms/play_snd_thread.h"
#include "alarms/speech_thead.h"
#include "core/settings.h"
#include "platform/desktop/desktop_services.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace {
QPointer<TfrmAlarmOption_Base> gSndPanel;

// Case-insensitive lookup of the Wave folder under the program path. Callers treat an empty result
// as no folder.
std::string WaveDir() { return kv::FindFileNoCase(GAppPath.get(), "Wave"); }

// The sounds the program ships show in the user's language; a sound the user added shows its
// file name. The list keeps the file name, which is what the settings store.
QString WaveCaption(const std::string& name) {
    // Matched case-insensitively, so "alarm" also gets the translated caption.
    static const std::pair<const char*, const char*> shipped[] = {
        {"Alarm", "IDS_WAVE_ALARM"}, {"Bell", "IDS_WAVE_BELL"}, {"Siren", "IDS_WAVE_SIREN"}};
    for (const auto& [file, key] : shipped)
        if (kv::SameTextNoCase(name, file)) return QString::fromStdString(GetResString(key));
    return QString::fromStdString(name);
}

// A list name is a plain file name inside "Wave": no folder part, no way out of it.
bool PlainName(const std::string& n) {
    // Rejects empty names, any '/', the dot entries and control characters, so names such as
    // "../x" or "sub/x" are refused.
    return !n.empty() && n.find('/') == std::string::npos && n != "." && n != ".." && !kv::HasControlChars(n);
}
}  // namespace

// Enabled by default, the same default ReadConfig uses for "Enable".
TAI_Snd::TAI_Snd() { FEnabled = true; }

TAI_Snd::~TAI_Snd() {
    // Moves the current worker into FRetired first, so the loop below stops it too.
    AlarmEnd();
    for (auto& t : FRetired) {
        // Each retired thread is stopped the way its type needs: a sound thread is aborted, a
        // speech thread is silenced.
        if (auto* snd = dynamic_cast<TPlaySndThread*>(t.get())) snd->Abort();
        if (auto* sp = dynamic_cast<TSpeechThead*>(t.get())) sp->StopSpeaking();
    }
    FRetired.clear();   // each destructor joins
}

void TAI_Snd::Reap() {
    // Destroys only threads that report Finished. Running ones stay until a later call or the
    // destructor.
    FRetired.erase(std::remove_if(FRetired.begin(), FRetired.end(), [](const auto& t) { return t->Finished(); }),
                   FRetired.end());
}

std::string TAI_Snd::SoundFile() const {
    // File form: Sound is the path itself, returned as stored.
    if (!SndFileForm) return Sound;
    // An empty list name means the shipped "Alarm" sound.
    const std::string name = Sound.empty() ? std::string("Alarm") : Sound;
    // A name refused by PlainName yields "", so no file is named to play.
    if (!PlainName(name)) return {};
    const std::string dir = WaveDir();
    // With no Wave folder found, the program path plus "Wave" is searched. For example, Sound
    // "Bell" looks for "Bell.wav" in any letter case.
    const std::string found = kv::FindFileNoCase(dir.empty() ? GAppPath.get() + "Wave" : dir, name + ".wav");
    return found;
}

std::vector<std::string> TAI_Snd::WaveList() {
    std::vector<std::string> out;
    const std::string dir = WaveDir();
    if (dir.empty()) return out;
    // Keeps entries ending in ".wav" in any case and cuts the extension, so "Siren.WAV" lists as
    // "Siren". A name of exactly ".wav" fails the length check.
    for (const auto& n : kv::ListDir(dir, true, false))
        if (n.size() > 4 && kv::LowerCase(n.substr(n.size() - 4)) == ".wav") out.push_back(n.substr(0, n.size() - 4));
    // Sorted case-insensitively, so the combo order does not depend on letter case.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return kv::LowerCase(a) < kv::LowerCase(b);
    });
    return out;
}

void TAI_Snd::AlarmStart(int, const std::string&, const std::string& DevName, const std::string&,
                         kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) {
    if (!IsEnabled()) return;
    if (GVerType.load() == 6 && GAlarmSound.load()) return;
    // The worker of an earlier alarm is stopped and retired first, so at most one of FSound and
    // FSpeech is live.
    AlarmEnd();
    Reap();
    // May be empty, when no file is found or a list name is refused; it is still passed to the
    // worker.
    const std::string file = SoundFile();
    if (!Speech) {
        // The duration comes from the manager, or is 60 when the item has no manager.
        auto t = std::make_unique<TPlaySndThread>(file, FMgr ? FMgr->GetAlarmDuration() : 60);
        // Kept only if it started. A thread that fails to start is destroyed here, and the alarm
        // stays silent.
        if (t->Start()) FSound = std::move(t);
    } else {
        // Speech mode: the configured message, filled with the device name, the alarm time and the
        // trigger.
        const std::string text = kv::BuildAlarmSpeechText(Msg, DevName, AlarmTime, TriggerType, TriggerInfo);
        auto t = std::make_unique<TSpeechThead>(true, Voice, file, text);
        if (t->Start()) FSpeech = std::move(t);
    }
}

void TAI_Snd::AlarmEnd() {
    // Neither is waited for: the sound ends after the play in progress, speech at once.
    if (FSound) {
        FSound->Terminate();
        // Moved, not destroyed, so ending never waits for a join. FSound is empty afterwards, and
        // the next AlarmStart makes a new thread.
        FRetired.push_back(std::move(FSound));
    }
    if (FSpeech) {
        FSpeech->StopSpeaking();
        FRetired.push_back(std::move(FSpeech));
    }
    Reap();
}

QPointer<TfrmAlarmOption_Base>* TAI_Snd::PanelSlot() { return &gSndPanel; }
TfrmAlarmOption_Base* TAI_Snd::MakePanel(QWidget* Parent) { return new TfrmAlarmOption_Snd(Parent, this); }

void TAI_Snd::ReadConfig(const kv::IniFile& Ini) {
    const std::string s = Section();
    // Defaults: enabled, list form with the "Alarm" sound, no speech, the default message and
    // voice 0.
    FEnabled = Ini.ReadBool(s, "Enable", true);
    SndFileForm = Ini.ReadBool(s, "SndFileForm", true);
    Sound = Ini.ReadString(s, "Sound", "");
    // An empty list name is read as "Alarm"; an empty file path stays empty.
    if (Sound.empty() && SndFileForm) Sound = "Alarm";
    Speech = Ini.ReadBool(s, "Speech", false);
    Msg = Ini.ReadString(s, "Msg", GetResString("IDS_SKYPEMSG_DEF"));
    Voice = Ini.ReadInteger(s, "Voice", 0);
}

void TAI_Snd::WriteConfig(kv::IniFile& Ini) {
    const std::string s = Section();
    Ini.WriteBool(s, "Enable", FEnabled);
    Ini.WriteBool(s, "SndFileForm", SndFileForm);
    Ini.WriteString(s, "Sound", Sound);
    Ini.WriteBool(s, "Speech", Speech);
    // Line breaks become spaces so the message stays on one settings line; e.g. "Fire\r\nNow" is
    // saved as "Fire  Now".
    std::string msg = Msg;
    for (char& c : msg)
        if (c == '\r' || c == '\n') c = ' ';
    Ini.WriteString(s, "Msg", msg);
    Ini.WriteInteger(s, "Voice", Voice);
}

// ---------------------------------------------------------------------------------------------
// Panel

using kv::QStr;

TfrmAlarmOption_Snd::TfrmAlarmOption_Snd(QWidget* Parent, TAI_Snd* Item)
    : TfrmAlarmOption_Base(Parent, Item, "IDS_SOUND", Item->GetIcon()) {
    setObjectName("frmAlarmOption_Snd");
    QWidget* b = Body();
    auto* g = new QGridLayout(b);
    rbSnd_List = new QRadioButton(QStr(GetResString("IDS_SND_LIST")), b);
    rbSnd_List->setObjectName("rbSnd_List");
    rbSnd_File = new QRadioButton(QStr(GetResString("IDS_SND_FILE")), b);
    rbSnd_File->setObjectName("rbSnd_File");
    cmbSound = new QComboBox(b);
    cmbSound->setObjectName("cmbSound");
    // The caption is what shows. The file name is stored as item data, which LoadFromItem,
    // ApplyToItem and the preview read.
    for (const auto& n : TAI_Snd::WaveList()) cmbSound->addItem(WaveCaption(n), QStr(n));
    edAlarmFile = kv::PanelEdit(b, "edAlarmFile", 260);
    spbSelectSound = new QToolButton(b);
    spbSelectSound->setObjectName("spbSelectSound");
    spbSelectSound->setText("...");
    spbPreviewSnd = new QToolButton(b);
    spbPreviewSnd->setObjectName("spbPreviewSnd");
    spbPreviewSnd->setText(QStr(GetResString("IDS_PREVIEW")));
    chkPlayMsg = kv::PanelCheck(b, "chkPlayMsg", "IDS_PLAYMSG");
    memText = new QPlainTextEdit(b);
    memText->setObjectName("memText");
    spbSelMacro = new QToolButton(b);
    spbSelMacro->setObjectName("spbSelMacro");
    spbSelMacro->setText("$$");
    auto* pmpMacro = new QMenu(spbSelMacro);
    pmpMacro->setObjectName("pmpMacro");
    const std::pair<const char*, const char*> macros[] = {
        {"mnuDevName", "$$DevName$$"}, {"mnuAlarmTime", "$$AlarmTime$$"}, {"mnuTrigger", "$$Trigger$$"}};
    for (const auto& [name, text] : macros) {
        // For GVerType from 51 to 99 the device-name macro is not offered.
        if (std::string(name) == "mnuDevName" && GVerType.load() > 50 && GVerType.load() < 100) continue;
        QAction* a = pmpMacro->addAction(text);
        a->setObjectName(name);
        const QString t = text;
        // Inserts the macro text at the cursor.
        connect(a, &QAction::triggered, this, [this, t] { memText->insertPlainText(t); });
    }
    spbSelMacro->setMenu(pmpMacro);
    spbSelMacro->setPopupMode(QToolButton::InstantPopup);
    lblVoices = kv::PanelLabel(b, "lblVoices", "IDS_VOICES");
    cmbVoices = new QComboBox(b);
    cmbVoices->setObjectName("cmbVoices");
    // Voices are listed only when the engine is available. Their index is what Voice stores.
    FSpeechOk = TSpeechEngine::Available();
    if (FSpeechOk)
        for (const auto& v : TSpeechEngine::Voices(TSpeechEngine::ProgramLanguage())) cmbVoices->addItem(QStr(v.Name));
    g->addWidget(rbSnd_List, 0, 0);
    g->addWidget(cmbSound, 0, 1, 1, 2);
    g->addWidget(rbSnd_File, 1, 0);
    g->addWidget(edAlarmFile, 1, 1);
    g->addWidget(spbSelectSound, 1, 2);
    g->addWidget(spbPreviewSnd, 2, 0);
    g->addWidget(chkPlayMsg, 3, 0, 1, 2);
    g->addWidget(spbSelMacro, 3, 2);
    g->addWidget(memText, 4, 0, 1, 3);
    g->addWidget(lblVoices, 5, 0);
    g->addWidget(cmbVoices, 5, 1, 1, 2);
    g->setRowStretch(6, 1);
    // The speech controls are designed hidden: only a skin or the settings file turns speech on.
    for (QWidget* w : std::initializer_list<QWidget*>{chkPlayMsg, memText, spbSelMacro, lblVoices, cmbVoices}) w->hide();
    connect(rbSnd_List, &QRadioButton::toggled, this, [this] { UpdateEnabled(); });
    connect(chkPlayMsg, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });
    connect(spbSelectSound, &QToolButton::clicked, this, [this] {
        const std::string f = kv::Desktop().OpenFileName(GetResString("IDS_SOUND"), "", GetResString("IDS_SNDFILE_FILTER"), this);
        if (!f.empty()) edAlarmFile->setText(QStr(f));
    });
    connect(spbPreviewSnd, &QToolButton::clicked, this, [this] {
        // The preview looks up the selected name in Wave, or takes the typed path as it is.
        const std::string file = rbSnd_List->isChecked()
                                     ? kv::FindFileNoCase(kv::FindFileNoCase(GAppPath.get(), "Wave"),
                                                          cmbSound->currentData().toString().toStdString() + ".wav")
                                     : edAlarmFile->text().toStdString();
        const bool speech = chkPlayMsg->isChecked() && FSpeechOk;
        const std::string text = kv::BuildPreviewSpeechText(memText->toPlainText().toStdString());
        const int voice = cmbVoices->currentIndex();
        // Disabled until the work completes, so previews do not overlap; the completion callback
        // enables it again.
        spbPreviewSnd->setEnabled(false);
        // Playback runs in RunPanelWork using only the copies taken above. Only the completion
        // callback touches the panel's widgets.
        kv::RunPanelWork<bool>(
            this,
            [file, speech, text, voice] {
                if (!file.empty()) PlaySoundFileSync(file, nullptr);
                if (speech && !kv::Trim(text).empty()) {
                    const auto voices = TSpeechEngine::Voices(TSpeechEngine::ProgramLanguage());
                    TPcmSound s;
                    // An out-of-range voice index falls back to the first voice, or to an empty id
                    // when there are none; e.g. index 3 with two voices uses voice 0.
                    const std::string id = voice >= 0 && voice < static_cast<int>(voices.size())
                                               ? voices[static_cast<size_t>(voice)].Identifier
                                               : (voices.empty() ? std::string() : voices[0].Identifier);
                    if (TSpeechEngine::Synthesize(text, id, s)) PlayPcmSync(s, nullptr);
                }
                return true;
            },
            [this](const bool&) { spbPreviewSnd->setEnabled(true); });
    });
    LocalizeForm(this);
}

void TfrmAlarmOption_Snd::UpdateEnabled() {
    // FEnabledState holds the value from the last SetControlsEnabled call.
    const bool on = FEnabledState;
    cmbSound->setEnabled(on && rbSnd_List->isChecked());
    edAlarmFile->setEnabled(on && rbSnd_File->isChecked());
    spbSelectSound->setEnabled(on && rbSnd_File->isChecked());
    const bool speech = on && FSpeechOk;
    chkPlayMsg->setEnabled(speech);
    // The speech detail controls need both an available engine and the checkbox.
    for (QWidget* w : std::initializer_list<QWidget*>{memText, spbSelMacro, lblVoices, cmbVoices})
        w->setEnabled(speech && chkPlayMsg->isChecked());
}

void TfrmAlarmOption_Snd::SetControlsEnabled(bool Enabled) {
    TfrmAlarmOption_Base::SetControlsEnabled(Enabled);
    // Stored before refreshing, so UpdateEnabled sees the same state here as when a toggle runs
    // it.
    FEnabledState = Enabled;
    UpdateEnabled();
}

void TfrmAlarmOption_Snd::LoadFromItem() {
    auto* it = static_cast<TAI_Snd*>(Item());
    if (it->SndFileForm) {
        rbSnd_List->setChecked(true);
        // Found case-insensitively by file name. A stored name that is missing from Wave leaves no
        // selection.
        cmbSound->setCurrentIndex(cmbSound->findData(QStr(it->Sound), Qt::UserRole, Qt::MatchFixedString));
    } else {
        rbSnd_File->setChecked(true);
        edAlarmFile->setText(QStr(it->Sound));
    }
    chkPlayMsg->setChecked(it->Speech);
    memText->setPlainText(QStr(it->Msg));
    // A voice index beyond the list leaves no voice selected.
    cmbVoices->setCurrentIndex(it->Voice < cmbVoices->count() ? it->Voice : -1);
    UpdateEnabled();
}

int TfrmAlarmOption_Snd::ApplyToItem(const std::string&, kv::IniFile& Ini, bool Enabled, std::string&) {
    auto* it = static_cast<TAI_Snd*>(Item());
    const auto hold = HoldItem();
    // There are no required inputs here, so this apply never refuses.
    it->SetEnabled(Enabled);
    it->SndFileForm = rbSnd_List->isChecked();
    // With no list selection the item data is empty, so Sound becomes "", which ReadConfig and
    // SoundFile later treat as "Alarm".
    it->Sound = it->SndFileForm ? cmbSound->currentData().toString().toStdString() : edAlarmFile->text().toStdString();
    it->Speech = chkPlayMsg->isChecked();
    it->Msg = memText->toPlainText().toStdString();
    // No selection (-1) is stored as voice 0.
    it->Voice = std::max(0, cmbVoices->currentIndex());
    return it->SaveConfig(Ini);
}
