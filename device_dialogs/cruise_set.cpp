/*
 * Three dialogs for a device's cruises, each a list of preset points with dwell times.
 * TfrmCruiseSet lists the cruises and the one to run on connect, TfrmCruiseAdd edits one cruise's
 * name and points, and TfrmCruiseAddPos picks one point's preset and dwell. Every change goes to
 * the device through GetCruises and SetCruises on a copy of the whole list, so row i in cmbList is
 * element i of that vector. SaveAndClose is the only place here that saves to the ini, and it
 * saves only when something changed. Child dialogs return 1 for OK and 2 for Cancel.
 */
#include "device_dialogs/cruise_set.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/lang.h"
#include "device_dialogs/dlg_util.h"
#include "devices/remote_dev_base.h"
#include "platform/desktop/desktop_services.h"
#include "platform/ini_file.h"

namespace {
QToolButton* ToolButton(QWidget* parent, const char* name, const char* text) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(text);
    return b;
}

// Only Cancel is connected here. Each dialog connects its own OK because each checks different
// input first.
QBoxLayout* OkCancel(QDialog* dlg, QPushButton*& ok, QPushButton*& cancel) {
    QBoxLayout* row = kv::OkCancelRow(dlg, ok, cancel, "btnOK", false);
    QObject::connect(cancel, &QPushButton::clicked, dlg, [dlg] { dlg->done(2); });
    return row;
}

// Text is trimmed before parsing. Anything toInt rejects, such as "" or "12a", gives fallback.
int NumberOr(const QString& text, int fallback) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    return ok ? v : fallback;
}
}  // namespace

// ---------------------------------------------------------------------------------------------

TfrmCruiseAddPos::TfrmCruiseAddPos(int MaxPos, QWidget* parent) : QDialog(parent) {
    setObjectName("frmCruiseAddPos");
    setWindowTitle("Point");
    auto* grid = new QGridLayout(this);
    auto* lblPos = new QLabel("Preset", this);
    lblPos->setObjectName("lblPos");
    cmbPos = new QComboBox(this);
    cmbPos->setObjectName("cmbPos");
    auto* lblTime = new QLabel("Dwell (s)", this);
    lblTime->setObjectName("lblTime");
    sedTime = new QSpinBox(this);
    sedTime->setObjectName("sedTime");
    sedTime->setRange(1, 99999999);
    sedTime->setValue(30);
    grid->addWidget(lblPos, 0, 0);
    grid->addWidget(cmbPos, 0, 1);
    grid->addWidget(lblTime, 1, 0);
    grid->addWidget(sedTime, 1, 1);
    grid->addLayout(OkCancel(this, btnOK, btnCancel), 2, 0, 1, 2);
    connect(btnOK, &QPushButton::clicked, this, [this] {
        // The spin box allows values from 1, but OK refuses anything below 30 with a warning and
        // keeps the dialog open.
        if (sedTime->value() < 30) {
            kv::DlgMessage(GetResString("IDS_CRUISETIME30"), "IDS_WARNING", kv::MB_OK | kv::MB_ICONWARNING, this);
            return;
        }
        done(1);
    });
    LocalizeForm(this);
    // Preset numbers are no texts to translate: filled after the texts.
    for (int i = 1; i <= MaxPos; ++i) cmbPos->addItem(QString::number(i));
    cmbPos->setCurrentIndex(0);
}

// ---------------------------------------------------------------------------------------------

TfrmCruiseAdd::TfrmCruiseAdd(QWidget* parent) : QDialog(parent) {
    setObjectName("frmCruiseAdd");
    setWindowTitle("Cruise");
    auto* root = new QVBoxLayout(this);
    auto* nameRow = new QHBoxLayout();
    auto* lblName = new QLabel("Name", this);
    lblName->setObjectName("lblName");
    edName = new QLineEdit(this);
    edName->setObjectName("edName");
    kv::EnterMovesFocus(edName);
    nameRow->addWidget(lblName);
    nameRow->addWidget(edName, 1);
    root->addLayout(nameRow);
    lvList = new QTreeWidget(this);
    lvList->setObjectName("lvList");
    lvList->setRootIsDecorated(false);
    lvList->setHeaderLabels({"#", "Preset", "Dwell"});
    root->addWidget(lvList, 1);
    auto* tools = new QHBoxLayout();
    spbAdd = ToolButton(this, "spbAdd", "Add");
    spbModify = ToolButton(this, "spbModify", "Modify");
    spbDel = ToolButton(this, "spbDel", "Delete");
    for (QToolButton* b : {spbAdd, spbModify, spbDel}) tools->addWidget(b);
    tools->addStretch(1);
    root->addLayout(tools);
    root->addLayout(OkCancel(this, btnOK, btnCancel));
    connect(spbAdd, &QToolButton::clicked, this, [this] { spbAddClick(); });
    connect(spbModify, &QToolButton::clicked, this, [this] { spbModifyClick(); });
    connect(lvList, &QTreeWidget::itemDoubleClicked, this, [this] { spbModifyClick(); });
    connect(spbDel, &QToolButton::clicked, this, [this] {
        if (QTreeWidgetItem* row = lvList->currentItem()) {
            // Deleting the item removes it from the tree, and the remaining rows are then numbered
            // 1..n again.
            delete row;
            Renumber();
        }
    });
    connect(btnOK, &QPushButton::clicked, this, [this] {
        // A name of spaces only counts as empty, and the dialog stays open with focus on the name.
        if (edName->text().trimmed().isEmpty()) {
            kv::DlgMessage(GetResString("IDS_INPUTCRUISENAME"), "IDS_WARNING", kv::MB_OK | kv::MB_ICONWARNING, this);
            edName->setFocus();
            return;
        }
        done(1);
    });
    LocalizeForm(this);
}

void TfrmCruiseAdd::SetCruise(const TCruise* Cruise, int MaxPos) {
    // FMaxPos is kept for the point dialogs. A null Cruise only clears the points and keeps the
    // name, which spbAddClick sets afterwards.
    FMaxPos = MaxPos;
    lvList->clear();
    if (!Cruise) return;
    edName->setText(QString::fromStdString(Cruise->Name));
    for (const TCruisePos& p : Cruise->Points) AddPoint(p.Pos, p.Time);
}

void TfrmCruiseAdd::AddPoint(int Pos, int Time) {
    auto* row = new QTreeWidgetItem(lvList);
    row->setText(1, QString::number(Pos));
    row->setText(2, QString::number(Time));
    Renumber();
}

void TfrmCruiseAdd::Renumber() {
    for (int i = 0; i < lvList->topLevelItemCount(); ++i) lvList->topLevelItem(i)->setText(0, QString::number(i + 1));
}

void TfrmCruiseAdd::SaveTo(TCruise& Cruise) const {
    Cruise.Name = edName->text().trimmed().toStdString();
    Cruise.Points.clear();
    for (int i = 0; i < lvList->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = lvList->topLevelItem(i);
        // Rows hold text, so numbers are parsed back: an unreadable preset becomes 0 and an
        // unreadable dwell becomes 5. The points replace the old list in row order.
        Cruise.Points.push_back({NumberOr(row->text(1), 0), NumberOr(row->text(2), 5)});
    }
}

void TfrmCruiseAdd::spbAddClick() {
    TfrmCruiseAddPos dlg(FMaxPos, this);
    if (kv::RunDialog(dlg) != 1) return;
    // An empty preset combo gives text "" and so preset 0.
    AddPoint(dlg.cmbPos->currentText().toInt(), dlg.sedTime->value());
}

void TfrmCruiseAdd::spbModifyClick() {
    QTreeWidgetItem* row = lvList->currentItem();
    if (!row) return;
    TfrmCruiseAddPos dlg(FMaxPos, this);
    const int pos = NumberOr(row->text(1), 0);
    // A preset outside 1..FMaxPos leaves no item selected, and confirming then writes the combo's
    // empty text to the row, which SaveTo reads as 0. An unreadable dwell shows as 30, so it
    // passes the check.
    dlg.cmbPos->setCurrentIndex(pos >= 1 && pos <= FMaxPos ? pos - 1 : -1);
    dlg.sedTime->setValue(NumberOr(row->text(2), 30));
    if (kv::RunDialog(dlg) != 1) return;
    row->setText(1, dlg.cmbPos->currentText());
    row->setText(2, QString::number(dlg.sedTime->value()));
}

// ---------------------------------------------------------------------------------------------

TfrmCruiseSet::TfrmCruiseSet(QWidget* parent) : QDialog(parent) {
    setObjectName("frmCruiseSet");
    setWindowTitle("Cruises");
    auto* root = new QVBoxLayout(this);
    cmbList = new QTreeWidget(this);
    cmbList->setObjectName("cmbList");
    cmbList->setRootIsDecorated(false);
    cmbList->setHeaderLabels({"#", "Name"});
    root->addWidget(cmbList, 1);
    auto* tools = new QHBoxLayout();
    spbAdd = ToolButton(this, "spbAdd", "Add");
    spbModify = ToolButton(this, "spbModify", "Modify");
    spbDel = ToolButton(this, "spbDel", "Delete");
    for (QToolButton* b : {spbAdd, spbModify, spbDel}) tools->addWidget(b);
    tools->addStretch(1);
    root->addLayout(tools);
    auto* call = new QHBoxLayout();
    chkCallCruise = new QCheckBox("Run on connect", this);
    chkCallCruise->setObjectName("chkCallCruise");
    cmbSpecCruise = new QComboBox(this);
    cmbSpecCruise->setObjectName("cmbSpecCruise");
    call->addWidget(chkCallCruise);
    call->addWidget(cmbSpecCruise, 1);
    root->addLayout(call);
    btnClose = kv::MakeDlgButton(this, "btnClose", "Close");
    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    bottom->addWidget(btnClose);
    root->addLayout(bottom);
    connect(spbAdd, &QToolButton::clicked, this, [this] { spbAddClick(); });
    connect(spbModify, &QToolButton::clicked, this, [this] { spbModifyClick(); });
    connect(cmbList, &QTreeWidget::itemDoubleClicked, this, [this] { spbModifyClick(); });
    connect(spbDel, &QToolButton::clicked, this, [this] { spbDelClick(); });
    connect(cmbList, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
    connect(chkCallCruise, &QCheckBox::clicked, this, [this] {
        cmbSpecCruise->setEnabled(chkCallCruise->isChecked());
        FChanged = true;
    });
    // Any index change marks the dialog as changed. RebuildCombo blocks this signal, so refilling
    // the combo does not.
    connect(cmbSpecCruise, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { FChanged = true; });
    connect(btnClose, &QPushButton::clicked, this, [this] { SaveAndClose(); });
    LocalizeForm(this);
    UpdateButtons();
}

void TfrmCruiseSet::SetDevice(TRemote_Dev_Base* Device) {
    FDevice = Device;
    FillRows();
    // -1 means no cruise runs on connect. The checkbox mirrors that, and the combo is usable only
    // while the box is checked.
    const int call = Device ? Device->GetCruiseCall() : -1;
    chkCallCruise->setChecked(call != -1);
    cmbSpecCruise->setEnabled(call != -1);
    RebuildCombo(call);
    // Reset last, because the filling above must not count as a user change.
    FChanged = false;
}

void TfrmCruiseSet::FillRows() {
    cmbList->clear();
    if (!FDevice) return;
    const auto cruises = FDevice->GetCruises();
    for (size_t i = 0; i < cruises.size(); ++i) {
        auto* row = new QTreeWidgetItem(cmbList);
        row->setText(0, QString::number(i + 1));
        row->setText(1, QString::fromStdString(cruises[i].Name));
    }
    UpdateButtons();
}

void TfrmCruiseSet::RebuildCombo(int Keep) {
    // Without the blocker, clear() and setCurrentIndex would emit currentIndexChanged and set
    // FChanged. A Keep outside the new range selects nothing: with 3 cruises, Keep 5 gives -1.
    const QSignalBlocker block(cmbSpecCruise);
    cmbSpecCruise->clear();
    for (int i = 0; i < cmbList->topLevelItemCount(); ++i) cmbSpecCruise->addItem(QString::number(i + 1));
    cmbSpecCruise->setCurrentIndex(Keep >= 0 && Keep < cmbSpecCruise->count() ? Keep : -1);
}

void TfrmCruiseSet::UpdateButtons() {
    spbModify->setEnabled(cmbList->currentItem() != nullptr);
    spbDel->setEnabled(cmbList->currentItem() != nullptr);
}

void TfrmCruiseSet::spbAddClick() {
    if (!FDevice) return;
    TfrmCruiseAdd dlg(this);
    dlg.SetCruise(nullptr, FDevice->GetMaxPresetPos());
    // The default name numbers the new cruise after the existing ones; with 2 rows it ends in "
    // 3".
    dlg.edName->setText(QString::fromStdString(GetResString("IDS_DEFAULTCRUISENAME") + " " +
                                               std::to_string(cmbList->topLevelItemCount() + 1)));
    if (kv::RunDialog(dlg) != 1) return;
    TCruise c;
    dlg.SaveTo(c);
    auto cruises = FDevice->GetCruises();
    cruises.push_back(c);
    // The device gets the new list at once. SaveCruises and SaveIni run only in SaveAndClose.
    FDevice->SetCruises(cruises);
    FChanged = true;
    // Appending shifts no index, so the called cruise keeps its number across the refill.
    const int keep = cmbSpecCruise->currentIndex();
    FillRows();
    RebuildCombo(keep);
}

void TfrmCruiseSet::spbModifyClick() {
    QTreeWidgetItem* row = cmbList->currentItem();
    const int i = row ? cmbList->indexOfTopLevelItem(row) : -1;
    if (!FDevice || i < 0) return;
    auto cruises = FDevice->GetCruises();
    // Returns when the current row has no matching element in the device's list.
    if (i >= static_cast<int>(cruises.size())) return;
    TfrmCruiseAdd dlg(this);
    dlg.SetCruise(&cruises[static_cast<size_t>(i)], FDevice->GetMaxPresetPos());
    if (kv::RunDialog(dlg) != 1) return;
    dlg.SaveTo(cruises[static_cast<size_t>(i)]);
    FDevice->SetCruises(cruises);
    // Only the name column changes, and the row keeps its number.
    row->setText(1, QString::fromStdString(cruises[static_cast<size_t>(i)].Name));
    FChanged = true;
}

void TfrmCruiseSet::spbDelClick() {
    QTreeWidgetItem* row = cmbList->currentItem();
    const int i = row ? cmbList->indexOfTopLevelItem(row) : -1;
    if (!FDevice || i < 0) return;
    if (kv::DlgMessage(GetResString("IDS_SUREDELCRUISE"), "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION, this) != kv::IDYES)
        return;
    auto cruises = FDevice->GetCruises();
    if (i < static_cast<int>(cruises.size())) cruises.erase(cruises.begin() + i);
    FDevice->SetCruises(cruises);
    // The called cruise never silently becomes another one: deleting it or one before it leaves
    // no choice, and the operator chooses again.
    const int sel = cmbSpecCruise->currentIndex();
    // With the called cruise at index 2, deleting index 1 or 2 clears the choice, and deleting
    // index 3 keeps 2.
    const int keep = sel >= 0 && i <= sel ? -1 : sel;
    FChanged = true;
    FillRows();
    RebuildCombo(keep);
}

void TfrmCruiseSet::SaveAndClose() {
    // FSaved makes the save run at most once per dialog, even when closing is reached twice.
    if (FChanged && FDevice && !FSaved) {
        FSaved = true;
        if (auto ini = FDevice->OpenIni()) {
            // This runs only when the ini opens. An unchecked box and a checked box with no cruise
            // chosen both pass -1. When OpenIni gives nothing, nothing is saved and the dialog
            // still closes.
            FDevice->SetCruiseCall(chkCallCruise->isChecked() ? cmbSpecCruise->currentIndex() : -1);
            FDevice->SaveCruises(*ini);
            FDevice->SaveIni(*ini);
        }
    }
    done(1);
}

// Escape and the window's close button take the same path as Close, so changes are saved either
// way.
void TfrmCruiseSet::reject() { SaveAndClose(); }
