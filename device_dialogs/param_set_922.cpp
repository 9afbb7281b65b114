/*
 * Builds a page with two lists, video quality and motion sensitivity, which stay hidden until a
 * read succeeds. btnGetClick makes the device binding once, connects, reads both values as list
 * indexes and remembers them in FVQ and FMD. btnAppClick writes back only the values that differ,
 * motion sensitivity first, and stops at the first rejected write.
 */
#include "device_dialogs/param_set_922.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "core/lang.h"
#include "device_dialogs/dlg_util.h"
#include "device_dialogs/p2p_link.h"
#include "devices/dev_dll.h"

TfrmParamSet_922::TfrmParamSet_922(QWidget* parent) : TfrmParamSet_Base(parent) {
    setObjectName("frmParamSet_922");
    auto* root = new QVBoxLayout(this);
    auto* g = new QGridLayout();
    lblVQ = new QLabel("Video quality", this);
    lblVQ->setObjectName("lblVQ");
    cmbVQ = new QComboBox(this);
    cmbVQ->setObjectName("cmbVQ");
    cmbVQ->addItems({"Best", "High", "Normal", "Low", "Lowest"});
    lblMDValue = new QLabel("Motion sensitivity", this);
    lblMDValue->setObjectName("lblMDValue");
    cmbMDValue = new QComboBox(this);
    cmbMDValue->setObjectName("cmbMDValue");
    cmbMDValue->addItems({"Off", "Low", "Middle", "High", "Highest"});
    g->addWidget(lblVQ, 0, 0);
    g->addWidget(cmbVQ, 0, 1);
    g->addWidget(lblMDValue, 1, 0);
    g->addWidget(cmbMDValue, 1, 1);
    root->addLayout(g);
    root->addStretch(1);
    AddButtons(root);
    LocalizeForm(this, "frmParamSet_922");
    for (QWidget* w : std::initializer_list<QWidget*>{lblVQ, cmbVQ, lblMDValue, cmbMDValue}) w->hide();
}

TfrmParamSet_922::~TfrmParamSet_922() { kv::ReleaseP2PBinding(FDll); }

void TfrmParamSet_922::btnGetClick() {
    kv::WaitCursor wait;
    bool isHost = false;
    std::string id, acc, pwd;
    if (FOnGetConnection) FOnGetConnection(isHost, id, acc, pwd);
    // The binding is made once, with the fixed user "admin", and later reads reuse it; the
    // destructor releases it.
    if (!FDll) FDll = kv::MakeP2PBinding(922, "admin", pwd, id);
    // Cleared before connecting, so a failed read sends the next Apply back to FirstGet.
    FFetched = false;
    if (!FDll) {
        Message("IDS_ERR_CONNECT_DEV", "IDS_ERROR");
        return;
    }
    if (!kv::ConnectP2P(FDll.get(), this)) return;
    const int vq = FDll->GetVideoQuality();
    const int md = FDll->GetMDValue();
    if (vq < 0 || md < 0) {
        Message("IDS_ERRGETPAMATER", "IDS_ERROR");
        return;
    }
    FVQ = vq;
    FMD = md;
    // An index beyond the list clears the choice, e.g. 7 on the five items.
    cmbVQ->setCurrentIndex(vq < cmbVQ->count() ? vq : -1);
    cmbMDValue->setCurrentIndex(md < cmbMDValue->count() ? md : -1);
    for (QWidget* w : std::initializer_list<QWidget*>{lblVQ, cmbVQ, lblMDValue, cmbMDValue}) w->show();
    FFetched = true;
}

void TfrmParamSet_922::btnAppClick() {
    if (!FFetched || !FDll) {
        FirstGet();
        return;
    }
    bool wrote = false, vqChanged = false;
    const int md = cmbMDValue->currentIndex();
    if (md >= 0 && md != FMD) {
        // A nonzero return is a failure. A value already written stays written and keeps its new
        // FMD.
        if (FDll->SetMDValue(md, 0) != 0) {
            Message("IDS_ERRSETPAMATER", "IDS_ERROR");
            return;
        }
        FMD = md;
        wrote = true;
    }
    const int vq = cmbVQ->currentIndex();
    if (vq >= 0 && vq != FVQ) {
        if (FDll->SetVideoQuality(vq, 0) != 0) {
            Message("IDS_ERRSETPAMATER", "IDS_ERROR");
            return;
        }
        FVQ = vq;
        wrote = vqChanged = true;
    }
    // The second success text is used whenever the quality changed; nothing is shown when no value
    // differed.
    if (wrote) Message(vqChanged ? "IDS_SUCCSETPAMATER2" : "IDS_SUCCSETPAMATER", "IDS_INFORMATION");
}
