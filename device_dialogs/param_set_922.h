#pragma once
// The parameter page of the P2P cameras served by the outside 922 plug-in: video quality and
// motion-detection sensitivity through that plug-in's own entry points. Without the plug-in the
// connection fails and the page says so.

#include <memory>

#include "device_dialogs/param_set_base.h"

class QComboBox;
class QLabel;
class TDevDll;

class TfrmParamSet_922 : public TfrmParamSet_Base {
public:
    explicit TfrmParamSet_922(QWidget* parent);
    ~TfrmParamSet_922() override;

    QLabel* lblVQ = nullptr;
    QComboBox* cmbVQ = nullptr;
    QLabel* lblMDValue = nullptr;
    QComboBox* cmbMDValue = nullptr;

protected:
    void btnGetClick() override;
    void btnAppClick() override;

private:
    std::unique_ptr<TDevDll> FDll;
    int FVQ = -1, FMD = -1;
};
