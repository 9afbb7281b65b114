/*
 * Declares a page derived from TfrmParamSet_Base that overrides the device bind and apply hooks
 * and the parameter read and write. Each of its three choices is a group box paired with a
 * QButtonGroup, and all six pointers start as null.
 */
#pragma once
// Parameters of the type-901 camera: picture quality, power-line frequency and sound.

#include "device_dialogs/param_set_base.h"

class QButtonGroup;
class QGroupBox;

class TfrmParamSet_628 : public TfrmParamSet_Base {
public:
    explicit TfrmParamSet_628(QWidget* parent);
    void BindDevice(TRemote_Dev_Base* Device) override;
    void ApplyToDevice(TRemote_Dev_Base* Device) override;

    QGroupBox* rgQual = nullptr;
    QGroupBox* rgBate = nullptr;
    QGroupBox* rgSnd = nullptr;
    QButtonGroup* rgQualGroup = nullptr;
    QButtonGroup* rgBateGroup = nullptr;
    QButtonGroup* rgSndGroup = nullptr;

protected:
    void GetParams(const std::string& Base, const std::string& Acc, const std::string& Pwd) override;
    void SetParams(const std::string& Base, const std::string& Acc, const std::string& Pwd) override;
};
