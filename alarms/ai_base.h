#pragma once
// Base of every alarm action item and of its option panel, the action ids, and the registry that
// maps each action id to its kind (name, [AlarmItem] switch, factory): one row per kind, in the
// order the alarm manager creates the items. Adding a kind is adding its files and its row.
//
// Threads: AlarmStart and AlarmEnd run inside the alarm manager's lock and the item's settings
// lock on the thread that raised or ended the alarm, AlarmTick on the UI thread; items hand slow
// work to threads of their own. Panels live on the UI thread and write an item's settings under
// its settings lock.

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/date_time.h"

namespace kv {
class IniFile;
}
class TRemote_Dev_Base;
class TAlarm_Mgr;
class QLabel;
class QFrame;

// Action ids: the values of GetActionID, the numbers after "A" in schedule entries and alarm rows.
constexpr int AI_EMAIL = 14;
constexpr int AI_RECORDLOCALE = 19;
constexpr int AI_SMS = 20;
constexpr int AI_SOUND = 21;
constexpr int AI_CLIENT = 23;
constexpr int AI_CALLAPP = 24;
constexpr int AI_CALLURL = 25;
constexpr int AI_FTP = 26;
constexpr int AI_TEL = 27;
constexpr int AI_USBGPIO = 28;
constexpr int AI_DEVSND = 29;
constexpr int AI_SAVEVIDEO = 30;
constexpr int AI_SAVEPIC = 31;
constexpr int AI_SMSMODEM = 32;
constexpr int AI_JISHU = 33;
constexpr int AI_SKYPE = 34;
constexpr int AI_PRESET = 35;

class TfrmAlarmOption_Base;

class TAI_Base {
public:
    // Returns a new INI object on the device INI; the caller owns it.
    using TGetIniEvent = std::function<std::unique_ptr<kv::IniFile>()>;

    TAI_Base();
    virtual ~TAI_Base();
    TAI_Base(const TAI_Base&) = delete;
    TAI_Base& operator=(const TAI_Base&) = delete;

    void SetGetIniEvent(TGetIniEvent E) { FGetIni = std::move(E); }
    void SetDevice(TRemote_Dev_Base* Device) { FDevice = Device; }
    TRemote_Dev_Base* GetDevice() const { return FDevice; }
    // The manager that owns the item (duration and trigger texts for the items that show them).
    void SetManager(TAlarm_Mgr* Mgr) { FMgr = Mgr; }

    virtual void LoadConfig(const std::string& DevIniPath, const std::string& DevNo);
    virtual std::string GetCaption();
    virtual int GetActionID() { return 0; }
    virtual bool IsEnabled() { return false; }
    // The base enabled flag: set by the panel and by the manager for every item a starting entry
    // lists. Items with an enabled flag of their own ignore it in IsEnabled.
    virtual void SetEnabled(bool Value) { FEnabled = Value; }
    bool GetBaseEnabled() const { return FEnabled; }

    virtual void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName,
                            const std::string& AlarmFolder, kv::TDateTime AlarmTime, int TriggerType,
                            int TriggerInfo);
    virtual void AlarmTick() {}
    virtual void AlarmEnd() {}

    // The class's one panel (made on DoCreate, bound to this item, LoadFromItem called); null
    // when the class has none or none exists.
    virtual QWidget* GetOptionForm(QWidget* Parent, bool DoCreate);
    virtual void FreeOptionForm();
    virtual int ApplyOptions(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl);
    virtual int SaveConfig(kv::IniFile& Ini);
    virtual void SetOptionsEnabled(bool Enabled);
    virtual QImage GetIcon();

    virtual bool Activate();
    virtual bool Deactivate();
    int GetActivationCount() const { return FActivation; }

    // Held by the alarm manager around each start, tick and end (camera and UI threads) and by a
    // panel while it writes the settings, so an alarm never reads them half written. Never held
    // across a message box or a wait on another thread.
    std::recursive_mutex& ConfigLock() { return FConfigLock; }

protected:
    // The built-in items' pattern: section, caption key, icon resource, panel factory.
    virtual std::string Section() const { return {}; }
    virtual std::string CaptionKey() const { return {}; }
    virtual std::string IconName() const { return {}; }
    // The class-wide panel slot (null: the class has no panel) and its maker.
    virtual QPointer<TfrmAlarmOption_Base>* PanelSlot() { return nullptr; }
    virtual TfrmAlarmOption_Base* MakePanel(QWidget* Parent) { (void)Parent; return nullptr; }
    // Reads the item's keys from its section (the section's "Enable" first).
    virtual void ReadConfig(const kv::IniFile& Ini) { (void)Ini; }
    virtual void WriteConfig(kv::IniFile& Ini) { (void)Ini; }
    std::unique_ptr<kv::IniFile> OpenIni();

    bool FEnabled = false;
    int FActivation = 0;
    TGetIniEvent FGetIni;
    TRemote_Dev_Base* FDevice = nullptr;
    TAlarm_Mgr* FMgr = nullptr;

private:
    std::recursive_mutex FConfigLock;
};

// The option panel of an item kind, shown borderless inside the schedule entry dialog. Its head:
// TePanel1 filling it, lblTitle (the title), Image1 (16 x 16 icon) and the line Bevel3; the
// panel's own controls lie below (Body()).
class TfrmAlarmOption_Base : public QWidget {
    Q_OBJECT
public:
    TfrmAlarmOption_Base(QWidget* Parent, TAI_Base* Item, const std::string& TitleKey, const QImage& Icon);
    ~TfrmAlarmOption_Base() override;

    TAI_Base* Item() const { return FItem; }
    virtual void LoadFromItem() {}
    // Checks the input and copies it and Enabled into the item, then the item's SaveConfig(Ini).
    // Rejected input: 0 and ErrorControl = the objectName of the control to focus.
    virtual int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl);
    // Every child control but lblTitle: enabled state; line edits and combo boxes also change colour.
    virtual void SetControlsEnabled(bool Enabled);

    QFrame* TePanel1 = nullptr;
    QLabel* lblTitle = nullptr;
    QLabel* Image1 = nullptr;
    QFrame* Bevel3 = nullptr;

protected:
    QWidget* Body() const { return FBody; }
    // The item's settings lock, taken for the writes that follow the input checks.
    std::unique_lock<std::recursive_mutex> HoldItem() const {
        return FItem ? std::unique_lock<std::recursive_mutex>(FItem->ConfigLock())
                     : std::unique_lock<std::recursive_mutex>();
    }

private:
    TAI_Base* FItem;
    QWidget* FBody = nullptr;
};

// The requests of the camera-sound item, set by the manager at each alarm start.
class TAI_DevSndIntf {
public:
    virtual ~TAI_DevSndIntf() = default;
    virtual void SetRequests(const std::string& StartRequest, const std::string& StopRequest,
                             const std::string& BaseUrl, const std::string& User, const std::string& Password) = 0;
};

// Interval and number of pictures of the picture and series items.
class TAI_PictureSeriesIntf {
public:
    virtual ~TAI_PictureSeriesIntf() = default;
    virtual int GetInterval() const = 0;
    virtual int GetNum() const = 0;
};

// One kind of alarm action.
struct TAlarmItemKind {
    int ActionID = 0;
    std::string NameKey;          // ActionName's key; every id has one
    int Order = 0;                // creation order; 0 = a name only, never an item
    std::string SwitchKey;        // Option.ini [AlarmItem] key; "" = always made
    bool SwitchDefault = true;
    std::function<bool()> Condition;                       // extra condition (edition option, library)
    std::function<std::unique_ptr<TAI_Base>()> Create;     // null: the kind is not part of this build
    // A kind that makes several items (alarm plug-in libraries); used instead of Create.
    std::function<std::vector<std::unique_ptr<TAI_Base>>()> CreateList;
};

// The registry, sorted by Order (name-only kinds last).
const std::vector<TAlarmItemKind>& AlarmItemKinds();
const TAlarmItemKind* FindAlarmItemKind(int ActionID);
// Installs the factory of a kind (by its action id), or of the plug-in row with ActionID -1.
// UI thread, before devices are made.
void SetAlarmItemFactory(int ActionID, std::function<std::unique_ptr<TAI_Base>()> Create);
void SetAlarmItemListFactory(std::function<std::vector<std::unique_ptr<TAI_Base>>()> CreateList);
void SetAlarmItemCondition(int ActionID, std::function<bool()> Condition);
// Back to the built-in table (tests).
void ResetAlarmItemKinds();
