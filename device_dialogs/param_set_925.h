#pragma once
// The parameter page of the P2P cameras: date and time, alarm, SD-card recording, video, alarm
// sensors and firmware, read and written over a connection of its own through the camera plug-in.
// The plug-in's handlers only copy what arrived and hand it to the UI thread; the page owns its
// blocks and controls there.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>

#include "device_dialogs/param_set_base.h"
#include "devices/dev_func.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class TDevDll;
namespace kv { class TUiPost; }

// Renames a sensor and chooses the preset it calls.
class TfrmModifySensor : public QDialog {
public:
    explicit TfrmModifySensor(QWidget* parent = nullptr);
    QLabel* lblCode = nullptr;
    QLabel* lblType = nullptr;
    QLineEdit* edName = nullptr;
    QComboBox* cmbPreset = nullptr;
};

class TfrmParamSet_925 : public TfrmParamSet_Base {
public:
    explicit TfrmParamSet_925(QWidget* parent);
    ~TfrmParamSet_925() override;

    void BindDevice(TRemote_Dev_Base* Device) override;
    void Refresh() { btnGetClick(); }

    // Time-zone value (seconds west of UTC) of a zone-list item and back (-1: none).
    static int ZoneValue(int Item);
    static int ZoneItem(int Value);
    static std::string SensorTypeKey(int Type);

    QTabWidget* pcParam = nullptr;
    QWidget* tsDate = nullptr;
    QWidget* tsAlarm = nullptr;
    QWidget* tsSD = nullptr;
    QWidget* tsVideo = nullptr;
    QWidget* tsSensor = nullptr;
    QWidget* tsUpgrade = nullptr;
    // Date.
    QLabel* lblCurTime = nullptr;
    QComboBox* cmbTimeZone = nullptr;
    QCheckBox* chkNTP = nullptr;
    QLineEdit* edNTPServer = nullptr;
    // Alarm.
    QCheckBox* chkMotion = nullptr;
    QComboBox* cmbSensitivity = nullptr;
    QCheckBox* chkInput = nullptr;
    QComboBox* cmbInputLevel = nullptr;
    QComboBox* cmbAlarmPreset = nullptr;
    QCheckBox* chkOutput = nullptr;
    QComboBox* cmbOutputLevel = nullptr;
    // SD card.
    QLabel* lblSDSize = nullptr;
    QLabel* lblSDStatus = nullptr;
    QCheckBox* chkRec24 = nullptr;
    QPushButton* spbFormat = nullptr;
    // Video.
    QComboBox* cmbMode = nullptr;
    QComboBox* cmbResolution = nullptr;
    QComboBox* cmbFPS = nullptr;
    QLabel* lblBitRate = nullptr;
    QComboBox* cmbBitRate = nullptr;
    QCheckBox* chkMirror = nullptr;
    QCheckBox* chkFlip = nullptr;
    // Sensors.
    QLabel* lblArm = nullptr;
    QPushButton* spbArm = nullptr;
    QTreeWidget* lvSensor = nullptr;
    QPushButton* spbAdd = nullptr;
    QPushButton* spbRemove = nullptr;
    QPushButton* spbModi = nullptr;
    QComboBox* cmbSensorPreset = nullptr;
    // Firmware.
    QLabel* lblCurVer = nullptr;
    QPushButton* spbCheckNewVer = nullptr;
    QLabel* lblNewVer = nullptr;
    QPushButton* spbUpgrade = nullptr;
    // Busy images and set-failed labels of the date, alarm, SD and video tabs.
    QLabel* imgBusy[4] = {};
    QLabel* lblSetFail[4] = {};

protected:
    void btnGetClick() override;
    void btnAppClick() override;

private:
    enum { kDate, kAlarm, kSD, kVideo };
    void OnData(int Code, std::vector<uint8_t> Data);
    void OnResult(int Code, int Result);
    void OnSensorHeard(std::vector<uint8_t> Record);
    void FillSensors();
    void ShowSensorButtons();
    void ShowArm();
    void SetBusy(int Tab, bool Busy);
    bool Busy(int Tab) const;
    bool TabShown(QWidget* Tab) const;
    void spbFormatClick();
    void spbArmClick();
    void spbAddClick();
    void spbRemoveClick();
    void spbModiClick();
    void spbCheckNewVerClick();
    void spbUpgradeClick();
    void SendSensorRecord(int Code, int Slot, int Type, const std::string& Name, int Preset);
    int SetParam(int Code, const std::vector<uint8_t>& Block);

    std::unique_ptr<TDevDll> FDll;
    std::shared_ptr<kv::TUiPost> FPost;
    TDevFunc_925 FFunc;
    std::string FUser;
    std::vector<uint8_t> FDate, FAlarm, FSD, FVideo, FArmBlock;
    int64_t FDateAt = 0;       // steady ms when the date block arrived
    bool FArmed = false;
    bool FMatching = false;
    int FSensorPreset = -1;
    struct TSensorRec {
        int Slot = 0;
        uint32_t Code = 0;
        int Type = 0;
        std::string Name;
        int Preset = 0;
    };
    std::vector<TSensorRec> FSensors;
    // Firmware check results.
    std::string FNewSys, FNewApp, FServer, FSysFile, FAppFile;
};

// Sensor code as the camera lists it: six hexadecimal digits, low byte first.
std::string SensorCodeText(uint32_t Code);
