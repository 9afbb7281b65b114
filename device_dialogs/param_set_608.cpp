/*
 * Settings page for a camera reached over CGI. Reading fills the widgets from get_params.cgi, then
 * from get_camera_params.cgi; writing sends set_alarm.cgi and then four camera_control.cgi
 * requests. The options panel stays hidden until a read has gone through. The alarm schedule keys
 * are not shown; FAlarm keeps them as read, and they go back unchanged with the alarm settings.
 */
#include "device_dialogs/param_set_608.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/lang.h"
#include "device_dialogs/dlg_util.h"

TfrmParamSet_608::TfrmParamSet_608(QWidget* parent) : TfrmParamSet_Base(parent) {
    setObjectName("frmParamSet_608");
    auto* root = new QVBoxLayout(this);
    plOptions = new QWidget(this);
    plOptions->setObjectName("plOptions");
    auto* g = new QGridLayout(plOptions);
    cbEMEna = new QCheckBox("Motion alarm", plOptions);
    cbEMEna->setObjectName("cbEMEna");
    cmbEMSen = new QComboBox(plOptions);
    cmbEMSen->setObjectName("cmbEMSen");
    cmbRs = new QComboBox(plOptions);
    cmbRs->setObjectName("cmbRs");
    UpDown1 = new QSpinBox(plOptions);
    UpDown1->setObjectName("UpDown1");
    // Brightness is shown as 1–15 and sent as value × 16 (5 → 80); contrast 0–6 goes as it is.
    UpDown1->setRange(1, 15);
    UpDown2 = new QSpinBox(plOptions);
    UpDown2->setObjectName("UpDown2");
    UpDown2->setRange(0, 6);
    cmbMode = new QComboBox(plOptions);
    cmbMode->setObjectName("cmbMode");
    cmbMode->addItems({"50Hz", "60Hz", "Outdoor"});
    const std::pair<const char*, QWidget*> rows[] = {{"lblEMSen", cmbEMSen}, {"lblRs", cmbRs}, {"lblBright", UpDown1},
                                                     {"lblContrast", UpDown2}, {"lblMode", cmbMode}};
    g->addWidget(cbEMEna, 0, 1);
    int r = 1;
    for (const auto& [label, w] : rows) {
        // The caption is the object name without its first three characters, e.g. lblEMSen →
        // EMSen.
        auto* l = new QLabel(QString(label).mid(3), plOptions);
        l->setObjectName(label);
        g->addWidget(l, r, 0);
        g->addWidget(w, r++, 1);
    }
    root->addWidget(plOptions);
    plOptions->hide();
    AddButtons(root);
    root->addStretch(1);
    LocalizeForm(this);
    // Values the camera takes as they are: no texts to translate.
    for (int i = 1; i <= 10; ++i) cmbEMSen->addItem(QString::number(i));
    cmbRs->addItems({"320x240", "640x480"});
}

void TfrmParamSet_608::GetParams(const std::string& base, const std::string& acc, const std::string& pwd) {
    cgi::Reply r;
    // The alarm read must succeed, and GetOk reports a failure; the picture read below only needs
    // the request to go through.
    if (!GetOk(base + "/get_params.cgi", true, acc, pwd, r, "IDS_ERR_GETPARAM")) return;
    std::vector<std::string> keys = {"alarm_motion_armed", "alarm_motion_sensitivity"};
    for (const std::string& k : cgi::AlarmKeys608()) keys.push_back(k);
    auto v = cgi::ParseVarLines(r.Body, keys);
    cbEMEna->setChecked(v["alarm_motion_armed"] == "1");
    if (v.count("alarm_motion_sensitivity")) {
        FSens = cgi::Number(v["alarm_motion_sensitivity"], 0);
        // The list shows 1–10 while the camera's scale runs the other way: index = 9 − value, so 9
        // → index 0 ("1") and 0 → index 9 ("10"); other values leave no selection.
        const int i = 9 - FSens;
        cmbEMSen->setCurrentIndex(i >= 0 && i < cmbEMSen->count() ? i : -1);
    }
    FAlarm.clear();
    for (const std::string& k : cgi::AlarmKeys608())
        if (v.count(k)) FAlarm[k] = v[k];
    // The picture values are a second read: without them the page still writes what it shows.
    if (!Get(base + "/get_camera_params.cgi", true, acc, pwd, r)) return;
    if (r.Ok) {
        auto c = cgi::ParseVarLines(r.Body, {"resolution", "contrast", "brightness", "mode"});
        // Codes 8 and 32 pick 320x240 and 640x480; any other code keeps the current choice.
        if (c["resolution"] == "8") cmbRs->setCurrentIndex(0);
        else if (c["resolution"] == "32") cmbRs->setCurrentIndex(1);
        if (c.count("contrast")) UpDown2->setValue(cgi::Number(c["contrast"], UpDown2->value()));
        // Integer division by 16: 80 → 5 and 95 → 5; the fallback, current value × 16, maps back
        // to the current value.
        if (c.count("brightness")) UpDown1->setValue(cgi::Number(c["brightness"], UpDown1->value() * 16) / 16);
        if (c.count("mode")) {
            const int m = cgi::Number(c["mode"], -1);
            cmbMode->setCurrentIndex(m >= 0 && m < cmbMode->count() ? m : -1);
        }
    }
    // A failed second request returns above and leaves the panel hidden.
    FFetched = true;
    plOptions->show();
}

void TfrmParamSet_608::SetParams(const std::string& base, const std::string& acc, const std::string& pwd) {
    // Without a selection the sensitivity goes back as it was read.
    const int sens = cmbEMSen->currentIndex() >= 0 ? 9 - cmbEMSen->currentIndex() : FSens;
    std::string alarm = base + "/set_alarm.cgi?motion_armed=" + (cbEMEna->isChecked() ? "1" : "0") +
                        "&motion_sensitivity=" + std::to_string(sens);
    for (const std::string& k : cgi::AlarmKeys608()) {
        auto it = FAlarm.find(k);
        // Each key goes without its first six characters; a key missing from the read is sent with
        // an empty value.
        alarm += "&" + k.substr(6) + "=" + cgi::Encode(it == FAlarm.end() ? "" : it->second);
    }
    const std::string control = base + "/camera_control.cgi?param=";
    const std::string urls[] = {
        alarm,
        control + "0&value=" + (cmbRs->currentIndex() == 0 ? "8" : "32"),
        control + "1&value=" + std::to_string(UpDown1->value() * 16),
        control + "2&value=" + std::to_string(UpDown2->value()),
        control + "3&value=" + std::to_string(std::max(0, cmbMode->currentIndex())),
    };
    // Stops at the first failed request, after the ones before it were already sent.
    for (const std::string& url : urls) {
        cgi::Reply r;
        if (!GetOk(url, true, acc, pwd, r, "IDS_ERR_SETPARAM")) return;
    }
}
