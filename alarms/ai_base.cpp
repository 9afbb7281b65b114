/*
 * Implements what all alarm action items share, their option panels and the registry of item
 * kinds. An item reads its settings through the INI factory set by SetGetIniEvent, under its
 * recursive settings lock, and only when the derived class names a section. Each class has one
 * panel, kept in a QPointer slot that the derived class supplies. The panel is made on demand,
 * filled by LoadFromItem and written back by ApplyToItem, which ends in SaveConfig. The registry
 * is a static table built once from BuiltInKinds. The setters replace a row's factory or condition
 * under gKindsLock, and ResetAlarmItemKinds rebuilds the whole table.
 */
#include "alarms/ai_base.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

#include "alarms/ai_base_ex.h"
#include "alarms/alarm_icons.h"
#include "alarms/ai_call_app.h"
#include "alarms/ai_call_url.h"
#include "alarms/ai_email.h"
#include "alarms/ai_ftp.h"
#include "alarms/ai_preset.h"
#include "alarms/ai_sms.h"
#include "alarms/ai_sms_modem.h"
#include "alarms/ai_tel.h"
#include "alarms/ai_usbgpio.h"
#include "alarms/usb_gpio.h"
#include "alarms/ai_snd.h"
#include "alarms/ai_save_items.h"
#include "core/edition.h"
#include "core/lang.h"
#include "platform/ini_file.h"

// ---------------------------------------------------------------------------------------------
// TAI_Base

TAI_Base::TAI_Base() = default;
TAI_Base::~TAI_Base() = default;

// Null when no INI factory was set, so LoadConfig then reads nothing and the fields keep their
// defaults.
std::unique_ptr<kv::IniFile> TAI_Base::OpenIni() { return FGetIni ? FGetIni() : nullptr; }

void TAI_Base::LoadConfig(const std::string& DevIniPath, const std::string& DevNo) {
    (void)DevIniPath;
    (void)DevNo;
    // Items without a section skip loading, so ReadConfig never runs for them. The path and device
    // number are unused because the INI comes from FGetIni.
    if (Section().empty()) return;
    // Taken before the INI is read so an alarm on another thread never sees fields half read. The
    // mutex is recursive, so a caller already holding it on this thread does not deadlock.
    std::lock_guard<std::recursive_mutex> g(FConfigLock);
    if (auto ini = OpenIni()) ReadConfig(*ini);
}

// An empty caption key gives an empty caption without a resource lookup.
std::string TAI_Base::GetCaption() {
    const std::string key = CaptionKey();
    return key.empty() ? std::string() : GetResString(key);
}

void TAI_Base::AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName,
                          const std::string& AlarmFolder, kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) {
    (void)DevNo, (void)DevID, (void)DevName, (void)AlarmFolder, (void)AlarmTime, (void)TriggerType, (void)TriggerInfo;
}

// The slot is shared by every item of the class, so a second item asking for the panel gets the
// existing widget, which stays bound to the item that made it. With DoCreate false an absent panel
// stays absent and null is returned.
QWidget* TAI_Base::GetOptionForm(QWidget* Parent, bool DoCreate) {
    QPointer<TfrmAlarmOption_Base>* slot = PanelSlot();
    if (!slot) return nullptr;
    if (!*slot && DoCreate) {
        TfrmAlarmOption_Base* panel = MakePanel(Parent);
        *slot = panel;
        // MakePanel may return null, which leaves the slot empty. LoadFromItem copies the item's
        // fields into the controls under the settings lock.
        std::lock_guard<std::recursive_mutex> g(FConfigLock);
        if (panel) panel->LoadFromItem();
    }
    // QPointer becomes null once the widget is destroyed elsewhere (for example with its parent),
    // so a destroyed panel is never returned.
    return slot->data();
}

void TAI_Base::FreeOptionForm() {
    QPointer<TfrmAlarmOption_Base>* slot = PanelSlot();
    if (!slot || !*slot) return;
    // Deletes the shared panel even when another item of the class made it. A missing slot or an
    // already destroyed widget makes this a no-op.
    delete slot->data();
    *slot = nullptr;
}

int TAI_Base::ApplyOptions(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) {
    QPointer<TfrmAlarmOption_Base>* slot = PanelSlot();
    // With no panel open there is nothing to apply, so 1 (accepted) is returned and the INI is
    // untouched. Otherwise the panel decides, and returns 0 with ErrorControl set when it rejects
    // the input.
    if (!slot || !*slot) return 1;
    return (*slot)->ApplyToItem(DevNo, Ini, Enabled, ErrorControl);
}

int TAI_Base::SaveConfig(kv::IniFile& Ini) {
    // Always reports 1; an item without a section writes nothing.
    if (Section().empty()) return 1;
    WriteConfig(Ini);
    return 1;
}

void TAI_Base::SetOptionsEnabled(bool Enabled) {
    QPointer<TfrmAlarmOption_Base>* slot = PanelSlot();
    if (slot && *slot) (*slot)->SetControlsEnabled(Enabled);
}

// The icons live in the library's resource file; a static library needs it registered by hand.
static void InitAlarmIcons() { Q_INIT_RESOURCE(alarm_icons); }

QImage TAI_Base::GetIcon() {
    const std::string name = IconName();
    if (name.empty()) return {};
    // Resource registration runs once per process, on the first item that has an icon name, even
    // when several threads ask at once.
    static std::once_flag once;
    std::call_once(once, InitAlarmIcons);
    // Names are looked up without regard to case ("AlarmIcon_Tel" and "AlarmIcon_TEL" are one);
    // an item without a shipped picture gets one drawn.
    QImage img(QStringLiteral(":/alarms/") + QString::fromStdString(name).toLower());
    return img.isNull() ? kv::DrawAlarmIcon(name) : img;
}

bool TAI_Base::Activate() {
    // The two methods only count nesting for GetActivationCount, and both always report success.
    ++FActivation;
    return true;
}

bool TAI_Base::Deactivate() {
    // Never drops below zero: a Deactivate with no matching Activate leaves the count at 0.
    if (FActivation > 0) --FActivation;
    return true;
}

// ---------------------------------------------------------------------------------------------
// TfrmAlarmOption_Base

TfrmAlarmOption_Base::TfrmAlarmOption_Base(QWidget* Parent, TAI_Base* Item, const std::string& TitleKey,
                                           const QImage& Icon)
    : QWidget(Parent), FItem(Item) {
    // Borderless child widget, so the panel can be embedded in another dialog.
    setWindowFlags(Qt::Widget | Qt::FramelessWindowHint);
    kv::MarkAsForm(this);
    auto* outer = new QVBoxLayout(this);
    // Zero margins let TePanel1 fill the whole panel.
    outer->setContentsMargins(0, 0, 0, 0);
    TePanel1 = new QFrame(this);
    TePanel1->setObjectName("TePanel1");
    kv::SetDesignClass(TePanel1, "TTePanel");
    outer->addWidget(TePanel1);
    auto* lay = new QVBoxLayout(TePanel1);
    auto* head = new QHBoxLayout();
    Image1 = new QLabel(TePanel1);
    Image1->setObjectName("Image1");
    Image1->setFixedSize(16, 16);
    // The icon is scaled to the label's fixed 16 x 16; a null icon leaves the label empty.
    if (!Icon.isNull()) Image1->setPixmap(QPixmap::fromImage(Icon.scaled(16, 16)));
    lblTitle = new QLabel(TePanel1);
    lblTitle->setObjectName("lblTitle");
    head->addWidget(Image1);
    head->addWidget(lblTitle, 1);
    lay->addLayout(head);
    Bevel3 = new QFrame(TePanel1);
    Bevel3->setObjectName("Bevel3");
    Bevel3->setFrameShape(QFrame::HLine);
    lay->addWidget(Bevel3);
    FBody = new QWidget(TePanel1);
    FBody->setObjectName("Body");
    // A stretch factor of 1 gives the body all the space below the head line.
    lay->addWidget(FBody, 1);
    // The derived panel localises the whole form once its controls exist.
    lblTitle->setText(QString::fromStdString(GetResString(TitleKey)));
}

TfrmAlarmOption_Base::~TfrmAlarmOption_Base() = default;

int TfrmAlarmOption_Base::ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled,
                                      std::string& ErrorControl) {
    (void)DevNo;
    (void)Enabled;
    (void)ErrorControl;
    (void)Ini;
    // The base accepts any input and writes nothing. Panels override this to validate, copy the
    // controls into the item and call SaveConfig.
    return 1;
}

namespace {

// Designer children only: a spin box's or an editable combo box's inner line edit keeps its colour.
// Containers are walked, not disabled: a disabled Qt parent would grey the title inside it too.
void EnableTree(QWidget* w, bool enabled) {
    // Walks direct children and skips lblTitle at every level. A widget with widget children is
    // descended into; a leaf control is toggled directly.
    for (QObject* o : w->children()) {
        auto* c = qobject_cast<QWidget*>(o);
        if (!c || c->objectName() == "lblTitle") continue;
        // Combo boxes and spin boxes hold child widgets but are handled as single controls, so
        // their inner editors follow the parent's state.
        const bool composite = qobject_cast<QComboBox*>(c) || c->inherits("QAbstractSpinBox");
        // Example: TePanel1 holds Image1, lblTitle, Bevel3 and Body, so it is walked rather than
        // disabled. Body is walked in turn, and the controls inside it are toggled one by one.
        if (!composite && !c->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty()) {
            EnableTree(c, enabled);
            continue;
        }
        c->setEnabled(enabled);
        const char* cls = c->metaObject()->className();
        // Only an exact class-name match recolours, so subclasses of QLineEdit or QComboBox keep
        // their palette.
        if (qstrcmp(cls, "QLineEdit") == 0 || qstrcmp(cls, "QComboBox") == 0) {
            QPalette pal = c->palette();
            // Disabled editors get the style's Midlight background and enabled ones the style's
            // standard Base, so the state shows even where a custom palette was set.
            pal.setColor(QPalette::Base, enabled ? c->style()->standardPalette().color(QPalette::Base)
                                                 : c->style()->standardPalette().color(QPalette::Midlight));
            c->setPalette(pal);
        }
    }
}

}  // namespace

void TfrmAlarmOption_Base::SetControlsEnabled(bool Enabled) { EnableTree(this, Enabled); }

// ---------------------------------------------------------------------------------------------
// Registry

namespace {

// Row fields, in order: action id, name key, creation order, [AlarmItem] switch key, switch
// default, extra condition, single-item factory, list factory. Rows with Order 0 have no factory
// and only supply a name. The row with id -1 builds its items through the list factory.
std::vector<TAlarmItemKind> BuiltInKinds() {
    // GetOemInt is called each time the condition is evaluated, not once when the table is built.
    auto usesms = [] { return GetOemInt("usesms", 0) == 1; };
    std::vector<TAlarmItemKind> k = {
        {AI_SOUND, "IDS_SOUND", 1, "", true, nullptr, [] { return std::make_unique<TAI_Snd>(); }, nullptr},
        {AI_SAVEVIDEO, "IDS_SAVEVIDEO", 2, "", true, nullptr, [] { return std::make_unique<TAI_SaveVideo>(); }, nullptr},
        {AI_SAVEPIC, "IDS_SAVEPIC", 3, "", true, nullptr, [] { return std::make_unique<TAI_SavePic>(); }, nullptr},
        {AI_JISHU, "IDS_JISHU", 4, "JISHU", true, nullptr, [] { return std::make_unique<TAI_JiShu>(); }, nullptr},
        {AI_DEVSND, "IDS_DEVSND", 5, "DevSnd", false, nullptr, [] { return std::make_unique<TAI_DevSnd>(); }, nullptr},
        {AI_EMAIL, "IDS_EMAIL", 6, "mail", true, nullptr, [] { return std::make_unique<TAI_Email>(); }, nullptr},
        {AI_FTP, "IDS_FTP", 7, "FTP", true, nullptr, [] { return std::make_unique<TAI_FTP>(); }, nullptr},
        // Made only while the USB box's library is present.
        {AI_USBGPIO, "IDS_USBGPIO", 8, "USBGPIO", true, [] { return GetUsbGpio() != nullptr; },
         [] { return std::make_unique<TAI_USBGPIO>(); }, nullptr},
        {AI_SMS, "IDS_SMS", 9, "", true, usesms, [] { return std::make_unique<TAI_SMS>(); }, nullptr},
        {AI_TEL, "IDS_TEL", 10, "Tel", true, nullptr, [] { return std::make_unique<TAI_Tel>(); }, nullptr},
        {AI_SMSMODEM, "IDS_SMSMODEM", 11, "SMSModem", true, nullptr, [] { return std::make_unique<TAI_SMSModem>(); }, nullptr},
        {AI_SKYPE, "IDS_Skype", 12, "Skype", false, nullptr, [] { return std::make_unique<TAI_Skype>(); }, nullptr},
        {AI_PRESET, "IDS_PreSet", 13, "Preset", false, nullptr, [] { return std::make_unique<TAI_Preset>(); }, nullptr},
        {-1, "", 14, "", true, nullptr, nullptr, [] { return TAI_BaseEx::LoadAll(); }},   // alarm plug-in libraries
        {AI_CALLAPP, "IDS_CALLAPP", 15, "app", true, nullptr, [] { return std::make_unique<TAI_CallApp>(); }, nullptr},
        {AI_CALLURL, "IDS_CALLURL", 16, "URL", true, nullptr, [] { return std::make_unique<TAI_CallUrl>(); }, nullptr},
        {AI_RECORDLOCALE, "IDS_RECORDLOCALE", 0, "", true, nullptr, nullptr, nullptr},
        {AI_CLIENT, "IDS_CLIENT", 0, "", true, nullptr, nullptr, nullptr},
    };
    return k;
}

// Serialises FindAlarmItemKind, the setters and ResetAlarmItemKinds against one another.
std::mutex gKindsLock;

std::vector<TAlarmItemKind>& Kinds() {
    // Built on first use; C++ guarantees that a function-local static is initialised only once,
    // even across threads.
    static std::vector<TAlarmItemKind> kinds = BuiltInKinds();
    return kinds;
}

// Linear search that returns the first row with the id, or null. Its callers in this file hold
// gKindsLock.
TAlarmItemKind* FindKind(int ActionID) {
    for (auto& k : Kinds())
        if (k.ActionID == ActionID) return &k;
    return nullptr;
}

}  // namespace

const std::vector<TAlarmItemKind>& AlarmItemKinds() { return Kinds(); }

const TAlarmItemKind* FindAlarmItemKind(int ActionID) {
    std::lock_guard<std::mutex> g(gKindsLock);
    return FindKind(ActionID);
}

void SetAlarmItemFactory(int ActionID, std::function<std::unique_ptr<TAI_Base>()> Create) {
    std::lock_guard<std::mutex> g(gKindsLock);
    // An unknown id is ignored without an error.
    if (auto* k = FindKind(ActionID)) k->Create = std::move(Create);
}

void SetAlarmItemListFactory(std::function<std::vector<std::unique_ptr<TAI_Base>>()> CreateList) {
    std::lock_guard<std::mutex> g(gKindsLock);
    // Targets the plug-in row, which is found by its ActionID of -1.
    if (auto* k = FindKind(-1)) k->CreateList = std::move(CreateList);
}

void SetAlarmItemCondition(int ActionID, std::function<bool()> Condition) {
    std::lock_guard<std::mutex> g(gKindsLock);
    if (auto* k = FindKind(ActionID)) k->Condition = std::move(Condition);
}

void ResetAlarmItemKinds() {
    std::lock_guard<std::mutex> g(gKindsLock);
    // Discards every factory and condition that the setters installed.
    Kinds() = BuiltInKinds();
}
