/*
 * Builds a page for a camera reached over HTTP. The video box holds resolution, frame rate, four
 * 0–255 colour fields and a motion-alarm switch; the audio box holds rate, format, volume and
 * on/off. GetParams reads both groups with two bin.html requests, fills the widgets, and only then
 * shows the boxes and sets FFetched. SetParams writes the video group first and the audio group
 * second, and it stops if the video write fails. Video choices travel as their item texts, while
 * audio choices travel as item indexes.
 */
#include "device_dialogs/param_set_638.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "core/lang.h"
#include "device_dialogs/dlg_util.h"

namespace {
// The label's text is its object name without the three-letter prefix, so "lblBr" shows "Br". The
// label is parented to the widget's own parent, the group box.
void AddRow(QGridLayout* g, int row, const char* label, QWidget* w) {
    auto* l = new QLabel(QString(label).mid(3), w->parentWidget());
    l->setObjectName(label);
    g->addWidget(l, row, 0);
    g->addWidget(w, row, 1);
}

void SelectIndexText(QComboBox* c, const std::string& v) {
    // An index that is no number leaves the choice; one outside the list selects nothing.
    try {
        size_t used = 0;
        // stoi skips leading spaces and throws on empty or non-numeric text and on values beyond
        // int; the catch absorbs all of these. For "2x", used stops at 1, so nothing changes.
        const int i = std::stoi(v, &used);
        if (used != v.size()) return;
        c->setCurrentIndex(i >= 0 && i < c->count() ? i : -1);
    } catch (...) {
    }
}
}  // namespace

TfrmParamSet_638::TfrmParamSet_638(QWidget* parent) : TfrmParamSet_Base(parent) {
    setObjectName("frmParamSet_638");
    auto* root = new QVBoxLayout(this);
    gbVideo = new QGroupBox("Video", this);
    gbVideo->setObjectName("gbVideo");
    auto* vg = new QGridLayout(gbVideo);
    cmbRs = MakeParamCombo(gbVideo, "cmbRs", {});
    QStringList rates;
    // rates holds the thirteen texts "4" to "16", so index 0 is "4".
    for (int i = 4; i <= 16; ++i) rates << QString::number(i);
    cmbCm = MakeParamCombo(gbVideo, "cmbCm", {});
    auto edit = [&](const char* name) {
        auto* e = new QLineEdit(gbVideo);
        e->setObjectName(name);
        e->setValidator(new QIntValidator(0, 255, e));
        kv::EnterMovesFocus(e);
        return e;
    };
    edBr = edit("edBr");
    edCo = edit("edCo");
    edSa = edit("edSa");
    edHu = edit("edHu");
    cbEMEna = new QCheckBox("Motion alarm", gbVideo);
    cbEMEna->setObjectName("cbEMEna");
    AddRow(vg, 0, "lblRs", cmbRs);
    AddRow(vg, 1, "lblCm", cmbCm);
    AddRow(vg, 2, "lblBr", edBr);
    AddRow(vg, 3, "lblCo", edCo);
    AddRow(vg, 4, "lblSa", edSa);
    AddRow(vg, 5, "lblHu", edHu);
    vg->addWidget(cbEMEna, 6, 1);
    gbAudio = new QGroupBox("Audio", this);
    gbAudio->setObjectName("gbAudio");
    auto* ag = new QGridLayout(gbAudio);
    cmbA_Cm = MakeParamCombo(gbAudio, "cmbA_Cm", {});
    cmbA_Df = MakeParamCombo(gbAudio, "cmbA_Df", {});
    QStringList vols;
    for (int i = 1; i <= 10; ++i) vols << QString::number(i);
    cmbA_Vol = MakeParamCombo(gbAudio, "cmbA_Vol", {});
    cbA_Aenabled = new QCheckBox("Audio", gbAudio);
    cbA_Aenabled->setObjectName("cbA_Aenabled");
    AddRow(ag, 0, "lblA_Cm", cmbA_Cm);
    AddRow(ag, 1, "lblA_Df", cmbA_Df);
    AddRow(ag, 2, "lblA_Vol", cmbA_Vol);
    ag->addWidget(cbA_Aenabled, 3, 1);
    root->addWidget(gbVideo);
    root->addWidget(gbAudio);
    // Hidden until GetParams has read both groups, so the user does not edit values that were
    // never read.
    gbVideo->hide();
    gbAudio->hide();
    AddButtons(root);
    root->addStretch(1);
    LocalizeForm(this);
    // Values the camera takes as they are: no texts to translate.
    cmbRs->addItems({"D1", "CIF", "FIELD", "QCIF"});
    cmbCm->addItems(rates);
    cmbA_Cm->addItems({"16", "24", "32", "40"});
    cmbA_Df->addItems({"A-law", "U-law"});
    cmbA_Vol->addItems(vols);
}

void TfrmParamSet_638::GetParams(const std::string& base, const std::string& acc, const std::string& pwd) {
    cgi::Reply r;
    if (!GetOk(base + "/bin.html/getVideoimage-V&V_Rs&V_Cm&V_Br&V_Co&V_Sa&V_Hu&V_EMEna", true, acc, pwd, r,
               "IDS_ERR_GETPARAM"))
        return;
    auto v = cgi::ParseAmpReply(r.Body, {"V_Rs", "V_Cm", "V_Br", "V_Co", "V_Sa", "V_Hu", "V_EMEna"});
    // findText gives -1 for a text that is not in the list, and that clears the selection rather
    // than keeping the old one.
    if (v.count("V_Rs")) cmbRs->setCurrentIndex(cmbRs->findText(QString::fromStdString(v["V_Rs"])));
    if (v.count("V_Cm")) cmbCm->setCurrentIndex(cmbCm->findText(QString::fromStdString(v["V_Cm"])));
    const std::pair<const char*, QLineEdit*> edits[] = {{"V_Br", edBr}, {"V_Co", edCo}, {"V_Sa", edSa}, {"V_Hu", edHu}};
    for (const auto& [k, e] : edits)
        if (v.count(k)) e->setText(QString::fromStdString(v[k]));
    // Read without a count check: a reply that lacks V_EMEna, or holds anything other than "yes",
    // unchecks the box.
    cbEMEna->setChecked(v["V_EMEna"] == "yes");
    // If the audio read fails, the video widgets stay filled, but both boxes stay hidden and
    // FFetched is not set.
    if (!GetOk(base + "/bin.html/getAudio-A_Cm&A_Df&A_Vol&A_Aenabled", true, acc, pwd, r, "IDS_ERR_GETPARAM")) return;
    auto a = cgi::ParseAmpReply(r.Body, {"A_Cm", "A_Df", "A_Vol", "A_Aenabled"});
    // Audio values arrive as item indexes, so A_Cm "2" selects "32".
    if (a.count("A_Cm")) SelectIndexText(cmbA_Cm, a["A_Cm"]);
    if (a.count("A_Df")) SelectIndexText(cmbA_Df, a["A_Df"]);
    if (a.count("A_Vol")) SelectIndexText(cmbA_Vol, a["A_Vol"]);
    cbA_Aenabled->setChecked(a["A_Aenabled"] == "yes");
    FFetched = true;
    gbVideo->show();
    gbAudio->show();
}

void TfrmParamSet_638::SetParams(const std::string& base, const std::string& acc, const std::string& pwd) {
    auto text = [](QLineEdit* e) { return cgi::Encode(e->text().trimmed().toStdString()); };
    // Pairs follow the command after "-" and are joined with "&". The check box travels as "yes"
    // or "no", which is what GetParams reads.
    const std::string video = base + "/bin.html/setVideoimage-V_Rs=" + cgi::Encode(cmbRs->currentText().toStdString()) +
                              "&V_Cm=" + cgi::Encode(cmbCm->currentText().toStdString()) + "&V_Br=" + text(edBr) +
                              "&V_Co=" + text(edCo) + "&V_Sa=" + text(edSa) + "&V_Hu=" + text(edHu) +
                              "&V_EMEna=" + (cbEMEna->isChecked() ? "yes" : "no");
    cgi::Reply r;
    // A failed video write returns before the audio request is built, so the audio group is not
    // written.
    if (!GetOk(video, true, acc, pwd, r, "IDS_ERR_CONNECT_DEV")) return;
    // Audio goes back as current indexes, the same form SelectIndexText reads; an empty selection
    // sends "-1".
    const std::string audio = base + "/bin.html/setAudio-A_Cm=" + std::to_string(cmbA_Cm->currentIndex()) +
                              "&A_Df=" + std::to_string(cmbA_Df->currentIndex()) + "&A_Vol=" + std::to_string(cmbA_Vol->currentIndex()) +
                              "&A_Aenabled=" + (cbA_Aenabled->isChecked() ? "yes" : "no");
    if (!Get(audio, true, acc, pwd, r)) return;
    if (!r.Ok) Message("IDS_ERR_GETPARAM", "IDS_ERROR");
}
