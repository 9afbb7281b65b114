/*
 * Settings page for a CGI camera with three radio groups: quality, power line and sound. GetParams
 * maps the codes in the getImage reply to button indexes, and SetParams sends the checked indexes
 * with setImage. BindDevice and ApplyToDevice move the same indexes to and from a TRemote_Dev_IPx;
 * ApplyToDevice acts only after a read succeeded.
 */
#include "device_dialogs/param_set_628.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/lang.h"
#include "device_dialogs/dlg_util.h"
#include "devices/remote_dev_ipx.h"

namespace {
// Buttons get ids 0 to n−1 in list order, and checkedId returns those ids; the first button is
// checked so each group has a checked id from the start.
QGroupBox* RadioGroup(QWidget* parent, const char* name, const char* title, const QStringList& items, QButtonGroup*& group) {
    auto* box = new QGroupBox(title, parent);
    box->setObjectName(name);
    auto* l = new QHBoxLayout(box);
    group = new QButtonGroup(box);
    for (int i = 0; i < items.size(); ++i) {
        auto* rb = new QRadioButton(items[i], box);
        rb->setObjectName(QString("%1Item%2").arg(name).arg(i));
        group->addButton(rb, i);
        l->addWidget(rb);
    }
    group->button(0)->setChecked(true);
    return box;
}

// An index with no button, e.g. 3 in a three-item group, changes nothing.
void Check(QButtonGroup* g, int i) {
    if (QAbstractButton* b = g->button(i)) b->setChecked(true);
}
}  // namespace

TfrmParamSet_628::TfrmParamSet_628(QWidget* parent) : TfrmParamSet_Base(parent) {
    setObjectName("frmParamSet_628");
    auto* root = new QVBoxLayout(this);
    rgQual = RadioGroup(this, "rgQual", "Quality", {"High", "Medium", "Low"}, rgQualGroup);
    rgBate = RadioGroup(this, "rgBate", "Power line", {"50HZ", "60HZ", "Automatic"}, rgBateGroup);
    rgSnd = RadioGroup(this, "rgSnd", "Sound", {"On", "Off"}, rgSndGroup);
    root->addWidget(rgQual);
    root->addWidget(rgBate);
    root->addWidget(rgSnd);
    AddButtons(root);
    root->addStretch(1);
    LocalizeForm(this);
}

// Devices of any other type are left as they are.
void TfrmParamSet_628::BindDevice(TRemote_Dev_Base* Device) {
    auto* ipx = dynamic_cast<TRemote_Dev_IPx*>(Device);
    if (!ipx) return;
    Check(rgQualGroup, ipx->GetImageQual());
    Check(rgBateGroup, ipx->GetImageBate());
    Check(rgSndGroup, ipx->GetImageSnd());
}

void TfrmParamSet_628::ApplyToDevice(TRemote_Dev_Base* Device) {
    // The device keeps the choices; its own save writes them with the rest of its settings.
    auto* ipx = dynamic_cast<TRemote_Dev_IPx*>(Device);
    if (!ipx || !FFetched) return;
    ipx->SetImageQual(rgQualGroup->checkedId());
    ipx->SetImageBate(rgBateGroup->checkedId());
    ipx->SetImageSnd(rgSndGroup->checkedId());
}

void TfrmParamSet_628::GetParams(const std::string& base, const std::string& acc, const std::string& pwd) {
    cgi::Reply r;
    if (!Get(base + "/cgi-bin/getImage-res&qual&bate&snd", false, acc, pwd, r)) return;
    auto v = cgi::ParseAmpReply(r.Body, {"qual", "bate", "snd"});
    // An error page is no answer: at least one of the values must be there.
    if (!r.Ok || v.empty()) {
        Message("IDS_ERR_GETPARAM", "IDS_ERROR");
        return;
    }
    // Codes map to indexes: qual 085 → 0, 070 → 1, else 2; bate 060 → 0, 050 → 1, else 2; snd 0 →
    // 0, else 1.
    if (v.count("qual")) Check(rgQualGroup, v["qual"] == "085" ? 0 : v["qual"] == "070" ? 1 : 2);
    if (v.count("bate")) Check(rgBateGroup, v["bate"] == "060" ? 0 : v["bate"] == "050" ? 1 : 2);
    if (v.count("snd")) Check(rgSndGroup, v["snd"] == "0" ? 0 : 1);
    FFetched = true;
}

void TfrmParamSet_628::SetParams(const std::string& base, const std::string& acc, const std::string& pwd) {
    cgi::Reply r;
    // Sends indexes rather than the codes read in GetParams, e.g. the second quality button sends
    // qual=1.
    const std::string url = base + "/cgi-bin/setImage-qual=" + std::to_string(rgQualGroup->checkedId()) +
                            "&bate=" + std::to_string(rgBateGroup->checkedId()) + "&snd=" + std::to_string(rgSndGroup->checkedId());
    if (!Get(url, false, acc, pwd, r)) return;
    if (!r.Ok) Message("IDS_ERR_GETPARAM", "IDS_ERROR");
}
