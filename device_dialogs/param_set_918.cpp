/*
 * Builds the options panel for a camera reached through CGI requests, and keeps in F fields the
 * last values read from or written to it. GetParams reads three replies (record, camera and alarm)
 * and requires only the first; each value is stored in its F field and shown in its combo or check
 * box. A Get call that fails outright ends the read before the panel is shown. SetParams compares
 * each widget with its F field and sends one request per changed group in a fixed order, stopping
 * at the first failure. btnRestartClick sends a reboot request with the same login query.
 */
#include "device_dialogs/param_set_918.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/lang.h"
#include "device_dialogs/dlg_util.h"

namespace {

// An exact text match selects the item. Otherwise an editable combo shows the text in its edit
// field, and a fixed list clears the selection.
void SelectText(QComboBox* c, const std::string& text) {
    const int i = c->findText(QString::fromStdString(text));
    if (i >= 0) c->setCurrentIndex(i);
    else if (c->isEditable()) c->setEditText(QString::fromStdString(text));
    else c->setCurrentIndex(-1);
}

// An index outside the list clears the selection, so 5 on a two-item list gives -1.
void SelectIndex(QComboBox* c, int i) { c->setCurrentIndex(i >= 0 && i < c->count() ? i : -1); }
}  // namespace

bool TfrmParamSet_918::ArmedValue(const std::string& Value) { return Value == "1" || Value == "-1"; }

TfrmParamSet_918::TfrmParamSet_918(QWidget* parent) : TfrmParamSet_Base(parent) {
    setObjectName("frmParamSet_918");
    auto* root = new QVBoxLayout(this);
    plOptions = new QWidget(this);
    plOptions->setObjectName("plOptions");
    auto* g = new QGridLayout(plOptions);
    cmbRs = MakeParamCombo(plOptions, "cmbRs", {});
    cmbMaMode = MakeParamCombo(plOptions, "cmbMaMode", {"CBR", "VBR"});
    cmbQulity = MakeParamCombo(plOptions, "cmbQulity", {});
    cmbBitrate = MakeParamCombo(plOptions, "cmbBitrate", {});
    cmbFPS = MakeParamCombo(plOptions, "cmbFPS", {});
    cmbMode = MakeParamCombo(plOptions, "cmbMode", {"50Hz", "60Hz", "Outdoor"});
    QStringList bright = NumberTexts(0, 20);
    // After the NumberTexts run, the list goes on in eleven steps up to "255". A read value
    // between the steps is left to SelectText.
    bright << "32" << "38" << "44" << "50" << "64" << "80" << "110" << "140" << "170" << "210" << "255";
    cmbBright = MakeParamCombo(plOptions, "cmbBright", {}, true);
    QStringList contrast;
    for (int v : {0, 2, 4, 8, 12, 16, 20, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 48, 52, 56, 60, 64, 72, 81, 100, 127,
                  140, 160, 180, 210, 255, 16, 17, 18, 19, 20, 21, 22})
        contrast << QString::number(v);
    cmbContrast = MakeParamCombo(plOptions, "cmbContrast", {}, true);
    cbEMEna = new QCheckBox("Motion alarm", plOptions);
    cbEMEna->setObjectName("cbEMEna");
    cmbEMSen = MakeParamCombo(plOptions, "cmbEMSen", {});
    const std::pair<const char*, QWidget*> rows[] = {{"lblRs", cmbRs},         {"lblMaMode", cmbMaMode}, {"lblQulity", cmbQulity},
                                                     {"lblBitrate", cmbBitrate}, {"lblFPS", cmbFPS},       {"lblMode", cmbMode},
                                                     {"lblBright", cmbBright},   {"lblContrast", cmbContrast}, {"lblEMSen", cmbEMSen}};
    int r = 0;
    for (const auto& [label, w] : rows) {
        auto* l = new QLabel(QString(label).mid(3), plOptions);
        l->setObjectName(label);
        g->addWidget(l, r, 0);
        g->addWidget(w, r++, 1);
    }
    // r is 9 after the loop, so the check box sits below the last combo, in the value column.
    g->addWidget(cbEMEna, r, 1);
    root->addWidget(plOptions);
    plOptions->hide();
    AddButtons(root);
    btnRestart = kv::MakeDlgButton(this, "btnRestart", "Restart");
    root->addWidget(btnRestart);
    connect(btnRestart, &QPushButton::clicked, this, [this] { btnRestartClick(); });
    root->addStretch(1);
    LocalizeForm(this);
    // Values the camera takes as they are: no texts to translate.
    cmbRs->addItems({"640x480", "320x240"});
    cmbQulity->addItems(NumberTexts(1, 10));
    cmbBitrate->addItems(NumberTexts(128, 1024, 64));
    cmbFPS->addItems({"30", "15", "7", "3"});
    cmbBright->addItems(bright);
    cmbContrast->addItems(contrast);
    cmbEMSen->addItems(NumberTexts(0, 10));
}

void TfrmParamSet_918::GetParams(const std::string& base, const std::string& acc, const std::string& pwd) {
    cgi::Reply r;
    if (!GetOk(base + "/get_record.cgi", true, acc, pwd, r, "IDS_ERR_GETPARAM")) return;
    auto rec = cgi::ParseVarLines(r.Body, {"enc_media_size", "enc_ratemode", "enc_quant", "enc_bitrate"});
    // A value that cgi::Number cannot read falls back to -1. That clears the combo and is stored
    // in FRs as well, so only a later choice by the user counts as a change.
    if (rec.count("enc_media_size")) SelectIndex(cmbRs, FRs = cgi::Number(rec["enc_media_size"], -1));
    if (rec.count("enc_ratemode")) SelectIndex(cmbMaMode, FMaMode = cgi::Number(rec["enc_ratemode"], -1));
    // The combo index is the quant value less 26: quant 30 gives index 4, and SetParams adds 26
    // back. An unreadable value gives 0 - 26, which clears the combo.
    if (rec.count("enc_quant")) SelectIndex(cmbQulity, FQuality = cgi::Number(rec["enc_quant"], 0) - 26);
    if (rec.count("enc_bitrate")) {
        // The bitrate is matched as text, while FBitrate keeps the number that SetParams compares
        // against.
        SelectText(cmbBitrate, rec["enc_bitrate"]);
        FBitrate = cgi::Number(rec["enc_bitrate"], -1);
    }
    // The picture and motion values are further reads: without them the page still writes what
    // it shows.
    if (!Get(base + "/get_camera_params.cgi", true, acc, pwd, r)) return;
    if (r.Ok) {
        // The substring rule of the family: "mode" is tried before the keys that contain it.
        auto cam = cgi::ParseVarLines(r.Body, {"framerate", "mode", "vbright", "vcontrast"});
        if (cam.count("framerate")) {
            const std::string f = cam["framerate"];
            // Each item stands for a pair of rates: "30" or "25" gives item 0, "15" or "12" item
            // 1, "7" or "6" item 2, and anything else item 3. SetParams writes the lower rate of
            // each pair.
            FFps = (f == "30" || f == "25") ? 0 : (f == "15" || f == "12") ? 1 : (f == "7" || f == "6") ? 2 : 3;
            SelectIndex(cmbFPS, FFps);
        }
        if (cam.count("mode")) SelectIndex(cmbMode, FMode = cgi::Number(cam["mode"], -1));
        if (cam.count("vbright")) {
            // An unreadable brightness falls back to 8 and an unreadable contrast to 34. SetParams
            // uses the same defaults, so an unreadable value is not taken as a change.
            FBright = cgi::Number(cam["vbright"], 8);
            SelectText(cmbBright, std::to_string(FBright));
        }
        if (cam.count("vcontrast")) {
            FContrast = cgi::Number(cam["vcontrast"], 34);
            SelectText(cmbContrast, std::to_string(FContrast));
        }
    }
    if (!Get(base + "/get_params.cgi", true, acc, pwd, r)) return;
    if (r.Ok) {
        auto al = cgi::ParseVarLines(r.Body, {"alarm_motion_armed", "alarm_motion_sensitivity"});
        // Read without a count check: a reply that lacks alarm_motion_armed reads as disarmed.
        FArmed = ArmedValue(al["alarm_motion_armed"]);
        cbEMEna->setChecked(FArmed);
        if (al.count("alarm_motion_sensitivity")) SelectIndex(cmbEMSen, FSens = cgi::Number(al["alarm_motion_sensitivity"], -1));
    }
    FFetched = true;
    plOptions->show();
}

void TfrmParamSet_918::SetParams(const std::string& base, const std::string& acc, const std::string& pwd) {
    const std::string login = cgi::Login918(acc, pwd);
    const std::string control = base + "/cgi-bin/camera_control.cgi?" + login;
    cgi::Reply r;
    // Each request goes out only when its value changed; its answer is not examined.
    auto send = [&](const std::string& url) {
        if (!Get(url, true, acc, pwd, r)) return false;
        // Only status 0 is reported; any other status counts as accepted.
        if (r.Status == 0) {
            Message("IDS_ERR_SETPARAM", "IDS_ERROR");
            return false;
        }
        return true;
    };
    const int bright = cgi::Number(cmbBright->currentText().trimmed().toStdString(), 8);
    // FBright is updated only after an accepted write. A failure returns here, and the later
    // groups are not sent at all.
    if (bright != FBright) {
        if (!send(control + "&param=1&value=" + std::to_string(bright))) return;
        FBright = bright;
    }
    const int contrast = cgi::Number(cmbContrast->currentText().trimmed().toStdString(), 34);
    if (contrast != FContrast) {
        if (!send(control + "&param=2&value=" + std::to_string(contrast))) return;
        FContrast = contrast;
    }
    if (cmbMode->currentIndex() != FMode) {
        if (!send(control + "&param=3&value=" + std::to_string(cmbMode->currentIndex()))) return;
        FMode = cmbMode->currentIndex();
    }
    if (cmbFPS->currentIndex() != FFps) {
        static const char* rates[] = {"25", "12", "6", "3"};
        const int i = cmbFPS->currentIndex();
        // Item 0 sends "25", item 1 "12" and item 2 "6"; item 3 and an empty selection (-1) both
        // send "3". In the latter case FFps still records -1.
        if (!send(control + "&param=6&value=" + rates[i >= 0 && i < 3 ? i : 3])) return;
        FFps = i;
    }
    const bool armed = cbEMEna->isChecked();
    // When the alarm is off, the sensitivity sent is "5" whatever the combo shows.
    const std::string sens = armed ? cmbEMSen->currentText().toStdString() : "5";
    if (armed != FArmed || sens != std::to_string(FSens)) {
        std::string url = base + "/cgi-bin/set_alarm.cgi?" + login + "&motion_armed=" + (armed ? "-1" : "0") +
                          "&motion_sensitivity=" + cgi::Encode(sens) + "&schedule_enable=1";
        // Seven days of three schedule slots make 21 fields, each set to -1, alongside
        // schedule_enable=1.
        for (const char* day : {"sun", "mon", "tue", "wed", "thu", "fri", "sat"})
            for (int n = 0; n < 3; ++n) url += std::string("&schedule_") + day + "_" + std::to_string(n) + "=-1";
        if (!send(url)) return;
        FArmed = armed;
    }
    const int bitrate = cgi::Number(cmbBitrate->currentText().toStdString(), -1);
    // Resolution, rate mode, quality and bitrate go out together in one request when any of them
    // changed.
    if (cmbRs->currentIndex() != FRs || cmbMaMode->currentIndex() != FMaMode || cmbQulity->currentIndex() != FQuality ||
        bitrate != FBitrate) {
        const std::string url = base + "/cgi-bin/set_media.cgi?" + login + "&media_size=" + std::to_string(cmbRs->currentIndex()) +
                                "&media_ratemode=" + std::to_string(cmbMaMode->currentIndex()) +
                                "&quant=" + std::to_string(cmbQulity->currentIndex() + 26) +
                                "&bitrate=" + cgi::Encode(cmbBitrate->currentText().toStdString());
        if (!send(url)) return;
        FRs = cmbRs->currentIndex();
        FMaMode = cmbMaMode->currentIndex();
        FQuality = cmbQulity->currentIndex();
        FBitrate = bitrate;
        Message("IDS_RESTARTCAM", "IDS_INFORMATION");
    }
}

void TfrmParamSet_918::btnRestartClick() {
    std::string base, acc, pwd;
    kv::WaitCursor wait;
    // CameraBase supplies the address and login; if it returns false, nothing is sent.
    if (!CameraBase(base, acc, pwd)) return;
    cgi::Reply r;
    if (!Get(base + "/cgi-bin/reboot.cgi?" + cgi::Login918(acc, pwd) + "&next_url=reboot.htm", true, acc, pwd, r)) return;
    // Only Ok counts as success here; a Get failure returns without either message.
    if (r.Ok) Message("IDS_REBOOTSUCC", "IDS_INFORMATION");
    else Message("IDS_ERR_SETPARAM", "IDS_ERROR");
}
