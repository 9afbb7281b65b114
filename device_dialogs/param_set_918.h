#pragma once
// Parameters of the type-918 camera: encoding, picture and motion alarm. Apply sends only what
// changed since the last read; a restart applies new encoding settings.

#include "device_dialogs/param_set_base.h"

class QCheckBox;
class QComboBox;
class QWidget;

class TfrmParamSet_918 : public TfrmParamSet_Base {
public:
    explicit TfrmParamSet_918(QWidget* parent);

    QWidget* plOptions = nullptr;
    QComboBox* cmbRs = nullptr;
    QComboBox* cmbMaMode = nullptr;
    QComboBox* cmbQulity = nullptr;
    QComboBox* cmbBitrate = nullptr;
    QComboBox* cmbFPS = nullptr;
    QComboBox* cmbMode = nullptr;
    QComboBox* cmbBright = nullptr;
    QComboBox* cmbContrast = nullptr;
    QCheckBox* cbEMEna = nullptr;
    QComboBox* cmbEMSen = nullptr;
    QPushButton* btnRestart = nullptr;

    // "-1" (what this family sends for "on") and "1" both read as armed.
    static bool ArmedValue(const std::string& Value);

protected:
    void GetParams(const std::string& Base, const std::string& Acc, const std::string& Pwd) override;
    void SetParams(const std::string& Base, const std::string& Acc, const std::string& Pwd) override;
    void btnRestartClick();

private:
    // Last known values.
    int FRs = -1, FMaMode = -1, FQuality = -1, FBitrate = -1, FFps = -1, FMode = -1, FBright = -1, FContrast = -1,
        FSens = -1;
    bool FArmed = false;
};
