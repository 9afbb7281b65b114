/*
 * Declares the page that param_set_638.cpp builds. Its widgets are public members that start as
 * null, and reading and writing the camera's values go through the GetParams and SetParams
 * overrides.
 */
#pragma once
// Parameters of the type-903 video server: picture (resolution, frame rate, colours, motion) and
// audio (rate, format, volume, on/off).

#include "device_dialogs/param_set_base.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;

class TfrmParamSet_638 : public TfrmParamSet_Base {
public:
    explicit TfrmParamSet_638(QWidget* parent);

    // Both boxes stay hidden until GetParams has read both the video reply and the audio reply.
    QGroupBox* gbVideo = nullptr;
    QGroupBox* gbAudio = nullptr;
    QComboBox* cmbRs = nullptr;
    QComboBox* cmbCm = nullptr;
    QLineEdit* edBr = nullptr;
    QLineEdit* edCo = nullptr;
    QLineEdit* edSa = nullptr;
    QLineEdit* edHu = nullptr;
    QCheckBox* cbEMEna = nullptr;
    QComboBox* cmbA_Cm = nullptr;
    QComboBox* cmbA_Df = nullptr;
    QComboBox* cmbA_Vol = nullptr;
    QCheckBox* cbA_Aenabled = nullptr;

protected:
    void GetParams(const std::string& Base, const std::string& Acc, const std::string& Pwd) override;
    void SetParams(const std::string& Base, const std::string& Acc, const std::string& Pwd) override;
};
