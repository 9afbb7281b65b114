#pragma once
// The sound item (21): a WAV of the program's "Wave" folder (or any file) played in a loop while
// the alarm runs, or, with speech on, the alarm text spoken again and again after the sound.

#include <QPointer>

#include <memory>
#include <vector>

#include "alarms/ai_base.h"

class QComboBox;
class QLineEdit;
class QRadioButton;
class QToolButton;
class QCheckBox;
class QPlainTextEdit;
class TPlaySndThread;
class TSpeechThead;
namespace kv {
class Thread;
}

class TAI_Snd : public TAI_Base {
public:
    TAI_Snd();
    ~TAI_Snd() override;
    int GetActionID() override { return AI_SOUND; }
    bool IsEnabled() override { return FEnabled; }
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;
    void AlarmEnd() override;

    // The file the settings name ("" when a list name tries to leave the "Wave" folder).
    std::string SoundFile() const;
    // Names of the "Wave" folder's sounds (file names ending ".wav" without it), sorted.
    static std::vector<std::string> WaveList();

    bool SndFileForm = true;
    std::string Sound;
    bool Speech = false;
    std::string Msg;
    int Voice = 0;

protected:
    std::string Section() const override { return "AO_Snd"; }
    std::string CaptionKey() const override { return "IDS_SOUND"; }
    std::string IconName() const override { return "AlarmIcon_Snd"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadConfig(const kv::IniFile& Ini) override;
    void WriteConfig(kv::IniFile& Ini) override;

private:
    void Reap();
    std::unique_ptr<TPlaySndThread> FSound;
    std::unique_ptr<TSpeechThead> FSpeech;
    // Ended threads finishing their sound in progress; joined once finished, or at the latest
    // (cut short) when the item goes.
    std::vector<std::unique_ptr<kv::Thread>> FRetired;
};

class TfrmAlarmOption_Snd : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    TfrmAlarmOption_Snd(QWidget* Parent, TAI_Snd* Item);
    void LoadFromItem() override;
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    void SetControlsEnabled(bool Enabled) override;

    QRadioButton *rbSnd_List = nullptr, *rbSnd_File = nullptr;
    QComboBox *cmbSound = nullptr, *cmbVoices = nullptr;
    QLineEdit* edAlarmFile = nullptr;
    QToolButton *spbSelectSound = nullptr, *spbPreviewSnd = nullptr, *spbSelMacro = nullptr;
    QCheckBox* chkPlayMsg = nullptr;
    QPlainTextEdit* memText = nullptr;
    QLabel* lblVoices = nullptr;

private:
    void UpdateEnabled();
    bool FEnabledState = true;
    bool FSpeechOk = false;
};
