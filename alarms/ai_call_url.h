/*
 * Declares the URL and camera-sound alarm items and their option panels. Each item overrides
 * TAI_Base's hooks for its INI section, caption, icon and panel, and its MakePanel builds the
 * matching panel bound to it. The panel fills itself from the item in LoadFromItem, when it has
 * one, and writes back in ApplyToItem.
 */
#pragma once
// The URL item (25): a GET to the operator's URL with the alarm in the query at the alarm's
// start; and the camera-sound item (29): the camera's own sound request at start and end.

#include <QPointer>

#include "alarms/ai_base.h"

class QLineEdit;
class QPushButton;

// Of the alarm hooks it overrides only AlarmStart, so its request goes out at an alarm's start
// alone.
class TAI_CallUrl : public TAI_Base {
public:
    int GetActionID() override { return AI_CALLURL; }
    bool IsEnabled() override { return FEnabled; }
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;
    // Url + "DevIndex", "DevName" (the ID), "DevCaption" (the name), "Trigger", "io", each encoded.
    static std::string BuildAlarmUrl(const std::string& Url, int DevNo, const std::string& DevID,
                                     const std::string& DevName, int TriggerType, int TriggerInfo);

    // Public so the panel can read and write it. AlarmStart sends nothing while it is empty or
    // holds blanks or control characters.
    std::string Url;

protected:
    std::string Section() const override { return "AO_CallUrl"; }
    std::string CaptionKey() const override { return "IDS_CALLURL"; }
    std::string IconName() const override { return "AlarmIcon_CallUrl"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadConfig(const kv::IniFile& Ini) override;
    void WriteConfig(kv::IniFile& Ini) override;
};

class TfrmAlarmOption_CallUrl : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    TfrmAlarmOption_CallUrl(QWidget* Parent, TAI_CallUrl* Item);
    void LoadFromItem() override;
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    // Its trimmed text is what the test button and ApplyToItem use.
    QLineEdit* edUrl = nullptr;
    QPushButton* spbTest = nullptr;
};

// Also implements TAI_DevSndIntf, through which SetRequests supplies the camera's requests and
// account.
class TAI_DevSnd : public TAI_Base, public TAI_DevSndIntf {
public:
    int GetActionID() override { return AI_DEVSND; }
    bool IsEnabled() override { return FEnabled; }
    void SetRequests(const std::string& StartRequest, const std::string& StopRequest, const std::string& BaseUrl,
                     const std::string& User, const std::string& Password) override;
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;
    void AlarmEnd() override;

protected:
    std::string Section() const override { return "AO_DevSnd"; }
    std::string CaptionKey() const override { return "IDS_DEVSND"; }
    std::string IconName() const override { return "AlarmIcon_DevSnd"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadConfig(const kv::IniFile& Ini) override;
    void WriteConfig(kv::IniFile& Ini) override;

private:
    // FStart and FStop are joined to FBase with a slash, and FUser and FPassword go with each
    // request. FDevID is the device of the latest AlarmStart, reused by AlarmEnd.
    std::string FStart, FStop, FBase, FUser, FPassword, FDevID;
};

class TfrmAlarmOption_DevSnd : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    TfrmAlarmOption_DevSnd(QWidget* Parent, TAI_DevSnd* Item);
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    QPushButton* spbTest = nullptr;
};
