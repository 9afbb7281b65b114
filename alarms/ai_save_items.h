/*
 * Declares the three recording items and the two panel classes that edit them. TAI_SavePic
 * implements TAI_PictureSeriesIntf through GetInterval and GetNum. TAI_JiShu inherits all of that
 * and changes only the action ID, section, caption, icon, title and panel. Each item exposes
 * IsRunning, which reports whether an enabled alarm is in progress for it.
 */
#pragma once
// The items that record on alarm: alarm recording (30), the picture series in the alarm folder
// (31) and the second picture series kept in the storage kind "jishu" (33). They hold the
// settings and a running flag; the alarm manager does the work from their settings.

#include <QPointer>

#include "alarms/ai_base.h"

class QSpinBox;

class TAI_SaveVideo : public TAI_Base {
public:
    TAI_SaveVideo();
    int GetActionID() override { return AI_SAVEVIDEO; }
    bool IsEnabled() override { return FEnabled; }
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;
    void AlarmEnd() override;
    // True between an enabled AlarmStart and the next enabled AlarmEnd.
    bool IsRunning() const { return FRunning; }

protected:
    std::string Section() const override { return "AO_SaveVideo"; }
    std::string CaptionKey() const override { return "IDS_SAVEVIDEO"; }
    std::string IconName() const override { return "AlarmIcon_SaveVideo"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadConfig(const kv::IniFile& Ini) override;
    void WriteConfig(kv::IniFile& Ini) override;

    // Set and cleared only in AlarmStart and AlarmEnd, and only while the item is enabled.
    bool FRunning = false;
};

// Interval (seconds between two pictures) and Num (pictures per alarm).
class TAI_SavePic : public TAI_Base, public TAI_PictureSeriesIntf {
public:
    TAI_SavePic();
    int GetActionID() override { return AI_SAVEPIC; }
    bool IsEnabled() override { return FEnabled; }
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;
    void AlarmEnd() override;
    bool IsRunning() const { return FRunning; }

    // The interface getters return the raw fields, which ReadConfig has already clamped to at
    // least 0.
    int GetInterval() const override { return FInterval; }
    int GetNum() const override { return FNum; }
    // No clamping here; on apply, the panel's spin range of 0 to 65535 bounds the value.
    void SetInterval(int Value) { FInterval = Value; }
    void SetNum(int Value) { FNum = Value; }

protected:
    std::string Section() const override { return "AO_SavePic"; }
    std::string CaptionKey() const override { return "IDS_SAVEPIC"; }
    std::string IconName() const override { return "AlarmIcon_SavePic"; }
    // Virtual so a subclass can change the panel title; MakePanel passes it to the panel
    // constructor.
    virtual std::string TitleKey() const { return "IDS_SavePic"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadConfig(const kv::IniFile& Ini) override;
    void WriteConfig(kv::IniFile& Ini) override;

    bool FRunning = false;
    // Seconds between two pictures; the same default ReadConfig uses.
    int FInterval = 1;
    int FNum = 30;
};

// The same settings; Interval 0 takes no series at all.
class TAI_JiShu : public TAI_SavePic {
public:
    TAI_JiShu();
    int GetActionID() override { return AI_JISHU; }

protected:
    std::string Section() const override { return "AO_JiShu"; }
    std::string CaptionKey() const override { return "IDS_JISHU"; }
    std::string IconName() const override { return "AlarmIcon_JiShu"; }
    std::string TitleKey() const override { return "IDS_JiShu"; }
    // Overridden so TAI_JiShu has its own open-panel slot and builds TfrmAlarmOption_JiShu.
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
};

class TfrmAlarmOption_SaveVideo : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    TfrmAlarmOption_SaveVideo(QWidget* Parent, TAI_SaveVideo* Item);
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    QLabel* lblTipVideo = nullptr;
};

// Also the panel of TAI_JiShu (same design).
class TfrmAlarmOption_SavePic : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    // TitleKey lets TfrmAlarmOption_JiShu reuse this constructor with its own title.
    TfrmAlarmOption_SavePic(QWidget* Parent, TAI_SavePic* Item, const std::string& TitleKey);
    void LoadFromItem() override;
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    QSpinBox* spedNum = nullptr;
    QSpinBox* spedSnapInterval = nullptr;
    QLabel* lblAlarmSnapNum = nullptr;
    QLabel* lblAlarmSnapInterval = nullptr;
    QLabel* lblTipVideo = nullptr;
};

class TfrmAlarmOption_JiShu : public TfrmAlarmOption_SavePic {
    Q_OBJECT
public:
    TfrmAlarmOption_JiShu(QWidget* Parent, TAI_JiShu* Item);
};
