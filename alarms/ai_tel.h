#pragma once
// The phone item (27): rings a number through a modem while the alarm runs. One call per
// process; it keeps an "Enable" of its own.

#include <QPointer>

#include <memory>

#include "alarms/own_enabled_item.h"
#include "alarms/tapi_line.h"

class QComboBox;
class QLineEdit;
class QPushButton;

class TAI_Tel : public kv::OwnEnabledItem {
public:
    ~TAI_Tel() override;
    int GetActionID() override { return AI_TEL; }
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;
    void AlarmEnd() override;

    std::string Line, Phone;

protected:
    std::string Section() const override { return "AO_Phone"; }
    std::string CaptionKey() const override { return "IDS_TEL"; }
    std::string IconName() const override { return "AlarmIcon_Tel"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadConfig(const kv::IniFile& Ini) override;
    void WriteConfig(kv::IniFile& Ini) override;

private:
    std::unique_ptr<TTAPILine> FLine;
};

class TfrmAlarmOption_Tel : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    TfrmAlarmOption_Tel(QWidget* Parent, TAI_Tel* Item);
    ~TfrmAlarmOption_Tel() override;
    void LoadFromItem() override;
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    void ToggleTest();

    QComboBox* SelectedLine = nullptr;
    QLineEdit* PhoneNumber = nullptr;
    QPushButton* btnTest = nullptr;
    QLabel* lblInfo = nullptr;

private:
    void EndTest();
    // What to say when no line is chosen: choose one, or there is none to choose.
    const char* NoLineKey() const;
    std::unique_ptr<TTAPILine> FTest;
};
