#pragma once
// Parameters of the type-902 camera: motion alarm and its schedule keys, resolution, brightness,
// contrast and power-line mode.

#include <map>

#include "device_dialogs/param_set_base.h"

class QCheckBox;
class QComboBox;
class QSpinBox;

class TfrmParamSet_608 : public TfrmParamSet_Base {
public:
    explicit TfrmParamSet_608(QWidget* parent);

    QWidget* plOptions = nullptr;
    QCheckBox* cbEMEna = nullptr;
    QComboBox* cmbEMSen = nullptr;
    QComboBox* cmbRs = nullptr;
    QSpinBox* UpDown1 = nullptr;   // brightness
    QSpinBox* UpDown2 = nullptr;   // contrast
    QComboBox* cmbMode = nullptr;

protected:
    void GetParams(const std::string& Base, const std::string& Acc, const std::string& Pwd) override;
    void SetParams(const std::string& Base, const std::string& Acc, const std::string& Pwd) override;

private:
    std::map<std::string, std::string> FAlarm;   // the 26 keys as the camera gave them
    int FSens = 0;                                // the sensitivity as read
};
