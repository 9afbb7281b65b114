/*
 * Shared base of the remote camera devices. CreateDevice picks one of two concrete classes by type
 * number and gives it a deleter that sends destruction back to the UI thread when the device was
 * made there. Construction reads settings from a stored device row and an ini file, or from
 * type-table defaults when there is no ini; FinishCreate must then run to attach the factory-made
 * managers. The rest keeps settings and preset tours persistent, drives the connection life cycle
 * and status events, and tracks device errors and alarms. It calls attached views through a list
 * that survives views detaching while they are being called.
 */
#include "devices/remote_dev_base.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "core/alarm_dm.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "core/messages_ids.h"
#include "core/settings.h"
#include "devices/dev_type_table.h"
#include "devices/remote_dev_638.h"
#include "devices/remote_dev_ipx.h"
#include "devices/video_thread_base.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/qt/messages.h"
#include "platform/qt/post_call.h"
#include "platform/strings.h"

namespace {


// True only for the listed type numbers. It serves as the default "PTZ" value when the ini has
// none, and as the value when there is no ini at all.
bool HasPTZByDefault(int type) {
    switch (type) {
        case 902: case 911: case 912: case 918: case 922: case 924: case 926: return true;
        default: return false;
    }
}

// Key i here pairs with pointer i in AttField, so the two lists must keep the same order and
// length.
const char* const kAttKeys[11] = {"User", "Tel", "User2", "Tel2", "User3", "Tel3",
                                  "Addr", "Memo", "CheckInfo", "dtStart", "dtEnd"};

// The pointer table is rebuilt on each call; callers pass only 0 to 10.
std::string* AttField(TAttInfo& a, int i) {
    std::string* f[11] = {&a.User, &a.Tel, &a.User2, &a.Tel2, &a.User3, &a.Tel3,
                          &a.Addr, &a.Memo, &a.CheckInfo, &a.dtStart, &a.dtEnd};
    return f[i];
}

}  // namespace

// Adds one text per set bit, in table order, joined by commas; bits not in the table are ignored
// and 0 gives an empty string. Example: ERRTYPE_PWD|ERRTYPE_CONNECT gives the password text, ",",
// then the connect text.
std::string ErrorTypesToText(int Bits) {
    static const std::pair<int, const char*> kTexts[] = {{ERRTYPE_VIDEO, "IDS_ERRTYPE_VIDEO"},
                                                         {ERRTYPE_PWD, "IDS_ERRTYPE_PWD"},
                                                         {ERRTYPE_CONNECT, "IDS_ERRTYPE_CONNECT"},
                                                         {ERRTYPE_CONNSERVER, "IDS_ERRTYPE_CONNSERVER"},
                                                         {ERRTYPE_SERVEROTHER, "IDS_ERRTYPE_SERVEROTHER"}};
    std::string out;
    for (const auto& [bit, key] : kTexts) {
        if (!(Bits & bit)) continue;
        if (!out.empty()) out += ",";
        out += StatusTextOf(key);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Factory and construction

namespace {

// False when no application object exists, so without one every release deletes at once.
bool OnUiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Devices whose last reference went on another thread, waiting for the UI thread to free them.
// Each device comes once: the list holds no more than the devices there are.
struct TReleasedDevices {
    // Guards Devices; a device is pushed and the list swapped out only under it.
    std::mutex Lock;
    // Signalled after each push, so a FreeReleasedDevices call that waits wakes as soon as a
    // device arrives.
    std::condition_variable Came;
    std::vector<TRemote_Dev_Base*> Devices;
};

TReleasedDevices& ReleasedDevices() {
    // Never deleted, so the list stays usable during static destruction at exit.
    static TReleasedDevices* r = new TReleasedDevices;   // threads may hand devices over until the end
    return *r;
}

// Travels in the call posted to the UI thread: the call run, or dropped unrun as the application
// goes, frees what waits, on the UI thread either way.
struct TFreeReleasedWhenDropped {
    TFreeReleasedWhenDropped() = default;
    // Copying is deleted so each posted call holds exactly one guard, and the free runs once per
    // post; the shared_ptr lets the lambda be copied without copying the guard.
    TFreeReleasedWhenDropped(const TFreeReleasedWhenDropped&) = delete;
    TFreeReleasedWhenDropped& operator=(const TFreeReleasedWhenDropped&) = delete;
    // Frees whatever is queued when the guard dies, whether the posted call ran or was dropped.
    // Several posts can be pending: the first empties the list and the rest find it empty.
    ~TFreeReleasedWhenDropped() { TRemote_Dev_Base::FreeReleasedDevices(); }
};

}  // namespace

// Deletes in place when the device was not made on the UI thread, when no application exists, or
// when this already is the UI thread. Otherwise it queues the device and posts a call, so a device
// made on the UI thread whose last reference drops on a video thread is deleted later on the UI
// thread.
void TRemote_Dev_Base::TRelease::operator()(TRemote_Dev_Base* Device) const {
    if (!Device) return;
    // Its destructor stops the streams, frees the recorders and the alarm items with their
    // panels and plug-ins: on the thread that made the device, never behind another's back.
    if (!MadeOnUi || !QCoreApplication::instance() || OnUiThread()) {
        delete Device;
        return;
    }
    TReleasedDevices& r = ReleasedDevices();
    {
        std::lock_guard<std::mutex> g(r.Lock);
        r.Devices.push_back(Device);
    }
    r.Came.notify_all();
    // The lambda body is empty on purpose; the work is done by the guard's destructor when the
    // posted call object goes.
    kv::PostToUi([guard = std::make_shared<TFreeReleasedWhenDropped>()] {});
}

namespace {
// Counts TLiving instances across all devices; Living reads it.
std::atomic<int> gLivingDevices{0};
}  // namespace

int TRemote_Dev_Base::Living() { return gLivingDevices.load(); }
TRemote_Dev_Base::TLiving::TLiving() { ++gLivingDevices; }
TRemote_Dev_Base::TLiving::~TLiving() { --gLivingDevices; }

// When WaitMs > 0, waits up to that long for at least one queued device, and returns at once if
// one is already queued. It takes the whole list under the lock but deletes outside it: a
// destructor that releases another device pushes into this same list and would deadlock on the
// non-recursive mutex. Returns how many were freed, 0 after a timeout with none.
int TRemote_Dev_Base::FreeReleasedDevices(int WaitMs) {
    std::vector<TRemote_Dev_Base*> devices;
    {
        TReleasedDevices& r = ReleasedDevices();
        std::unique_lock<std::mutex> g(r.Lock);
        if (WaitMs > 0)
            r.Came.wait_for(g, std::chrono::milliseconds(WaitMs), [&] { return !r.Devices.empty(); });
        devices.swap(r.Devices);
    }
    for (TRemote_Dev_Base* d : devices) delete d;
    return static_cast<int>(devices.size());
}

// Unknown type numbers return nullptr without building anything. FinishCreate runs only after the
// derived constructor has finished and the shared_ptr owns the object, so the factories get the
// complete object and weak_from_this works.
std::shared_ptr<TRemote_Dev_Base> TRemote_Dev_Base::CreateDevice(int Type, int SubType, const kv::IniFile* Ini,
                                                                 const std::string& ID, int DevType,
                                                                 const TDevRow* Row,
                                                                 TDeviceFactoriesPtr Factories) {
    // Whether the device was made on the UI thread is fixed here, once, and decides later how it
    // is released.
    const TRelease release{OnUiThread()};
    std::shared_ptr<TRemote_Dev_Base> dev;
    switch (Type) {
        case 8: case 903: case 909: case 911: case 912: case 913: case 918: case 922: case 924: case 926:
            dev = std::shared_ptr<TRemote_Dev_Base>(new TRemote_Dev_638(ID, SubType, DevType, Ini, Row), release);
            break;
        case 6: case 900: case 901: case 902: case 904: case 905: case 906: case 919:
            dev = std::shared_ptr<TRemote_Dev_Base>(new TRemote_Dev_IPx(ID, SubType, DevType, Ini, Row), release);
            break;
        default:
            return nullptr;
    }
    dev->FinishCreate(Ini, std::move(Factories));
    return dev;
}

TRemote_Dev_Base::TRemote_Dev_Base(const std::string& ID, int SubType, int DevType, const kv::IniFile* Ini,
                                   const TDevRow* Row)
    : FClock(&kv::SystemClock::Instance()) {
    // Reserving the room up front lets later status texts be assigned without reallocating (see
    // SetStatusKey).
    FStatusText.reserve(kStatusTextRoom);
    FID = ID;
    FSubType = SubType;
    FDevType = DevType;
    // An empty ID falls back to the resource default name, then to "Camera" if that is empty too.
    if (FID.empty()) {
        FID = GetResString("IDS_DEFAULTNAME");
        if (FID.empty()) FID = "Camera";
    }
    if (Ini) {
        if (Row) {
            FName = Row->name;
            FDnsID = Row->username;
            FGroupID = Row->szgroup;
            // An empty stored account becomes "admin"; the stored password is Base64-enciphered
            // and decrypted only when present.
            FAcc = Row->acc.empty() ? "admin" : Row->acc;
            try {
                FPwd = Row->pwd.empty() ? std::string() : ::DecryptFromBase64(Row->pwd);
            } catch (...) {
                FPwd.clear();   // a damaged stored password reads as none
            }
            FProxys = Row->Proxys;
            FConnMode = Row->ConnMode;
        }
        const kv::IniFile& ini = *Ini;
        FChannelID = ini.ReadInteger("Global", "ID", 1);
        FStream = ini.ReadInteger("Global", "Stream", 0);
        // Stream 2 starts on stream 0, any other value starts on itself; for example Stream 1
        // gives FCurStream 1.
        FCurStream = FStream == 2 ? 0 : FStream;
        FNeedSwitchStream = ini.ReadBool("Global", "NeedSwitchStream", false);
        FDisconnGroupOnFull = ini.ReadBool("Global", "DisconnGroupOnFull", false);
        FDesc = ini.ReadString("Global", "Desc", "");
        FHide = ini.ReadBool("Global", "Hide", false);
        FDataPort = ini.ReadInteger("Global", "DataPort", 554);
        FCtrlPort = ini.ReadInteger("Global", "CtrlPort", 22);
        FAlarmPort = ini.ReadInteger("Global", "AlarmPort", 21);
        FTurnImage = ini.ReadBool("Global", "TurnImage", true);
        FRecFREnable = ini.ReadBool("Global", "RecFREnable", false);
        FRecFR = ini.ReadInteger("Global", "RecFR", 5);
        // This overwrites the SubType argument with the ini value (default 0), so the argument
        // only lasts when there is no ini.
        FSubType = ini.ReadInteger("Global", "SubType", 0);
        FAlarmGroup = ini.ReadString("Global", "AlarmGroup", "");
        // The default uses FDevType as it is before the fix-up below, so a type derived from
        // SubType does not change the PTZ default.
        FPTZ = ini.ReadInteger("Global", "PTZ", HasPTZByDefault(FDevType) ? 1 : 0);
        FListen = ini.ReadBool("Global", "Listen", false);
        FToAudio = ini.ReadBool("Global", "toaudio", false);
        FOpenToAudio = ini.ReadBool("Global", "opentoaudio", false);
        FPTZAddr = ini.ReadInteger("Global", "PTZAddr", 1);
        FPTZBrau = ini.ReadInteger("Global", "PTZBrau", 9600);
        FPTZSpeed = ini.ReadInteger("Global", "PTZSpeed", 31);
        for (int i = 0; i < 11; ++i) *AttField(FAttInfo, i) = ini.ReadString("AttInfo", kAttKeys[i], "");
        // Presets keep the order the section returns, and keys with empty values are skipped.
        for (const auto& key : ini.ReadSection("PTZPreSet")) {
            std::string v = ini.ReadString("PTZPreSet", key, "");
            if (!v.empty()) FPresets.emplace_back(key, v);
        }
        // All nine OSD lines default to shown.
        for (int i = 0; i < 9; ++i) FExtOSD[i].Show = ini.ReadBool("ExtOSD", "bShow" + std::to_string(i), true);
        // A zero type is derived from the subtype: 4 gives 905, 9 gives 906 and 10 gives 904;
        // other subtypes leave it 0.
        if (FDevType == 0) {
            if (FSubType == 4) FDevType = 905;
            else if (FSubType == 9) FDevType = 906;
            else if (FSubType == 10) FDevType = 904;
        }
        LoadCruises(ini);
    } else {
        // Without an ini, account and password come from the type table for this device type.
        FAcc = TDevTypeTable::ReadString(FDevType, "acc", "");
        FPwd = TDevTypeTable::ReadString(FDevType, "pwd", "");
        FPTZ = HasPTZByDefault(FDevType) ? 1 : 0;
    }
}

void TRemote_Dev_Base::FinishCreate(const kv::IniFile* Ini, TDeviceFactoriesPtr Factories) {
    // Each factory is optional: a missing one leaves its member null, which is why the managers
    // are checked before every use in this file.
    FFactories = std::move(Factories);
    const auto& f = this->Factories();
    if (f.CreateDevFunc) FDevFunc = f.CreateDevFunc(FDevType);
    // A fresh GUID is made on each creation; it is not read from storage.
    FClientGUID = NewGUIDString();
    ZeroFormats();
    // Every OSD line starts with position -1 until SetOSDLine sets one.
    for (auto& osd : FExtOSD) osd.Pos = -1;
    if (f.CreateRecMgr) FRecMgr = f.CreateRecMgr(*this, Ini);
    if (f.CreateAlarmMgr) FAlarmMgr = f.CreateAlarmMgr(*this, Ini);
    if (f.CreateActMgr) FActMgr = f.CreateActMgr(*this, Ini);
    FErrAlarmActive = true;
}

TRemote_Dev_Base::~TRemote_Dev_Base() {
    // Ends the tour thread's control first; its callbacks hold only a weak reference, which no
    // longer locks once destruction has begun.
    StopCruise();
    // The managers may still reach the device through their reference: free them first.
    FActMgr.reset();
    FAlarmMgr.reset();
    FRecMgr.reset();
    FDevFunc.reset();
}

// ---------------------------------------------------------------------------------------------
// Settings and persistence

void TRemote_Dev_Base::SetName(const std::string& Name) {
    // An empty name falls back exactly as an empty ID does in the constructor.
    FName = Name;
    if (FName.empty()) FName = GetResString("IDS_DEFAULTNAME");
    if (FName.empty()) FName = "Camera";
}

void TRemote_Dev_Base::SetPorts(int DataPort, int CtrlPort, int AlarmPort) {
    FDataPort = DataPort;
    FCtrlPort = CtrlPort;
    FAlarmPort = AlarmPort;
}

std::vector<std::pair<std::string, std::string>> TRemote_Dev_Base::GetPresets() const { return FPresets; }
void TRemote_Dev_Base::SetPresets(const std::vector<std::pair<std::string, std::string>>& Presets) {
    FPresets = Presets;
}

void TRemote_Dev_Base::GetSafeID(std::string& Text) const {
    // Example: an ID of ".." first sanitizes to nothing, is retried as two spaces, and becomes
    // "Camera" if that also yields nothing.
    Text = kv::SafeFileName(FID);
    if (Text.empty()) {
        // "", "." and ".." would name the folder itself or its parent.
        std::string s = FID;
        std::replace(s.begin(), s.end(), '.', ' ');
        Text = kv::SafeFileName(s);
    }
    if (Text.empty()) Text = "Camera";
}

std::string TRemote_Dev_Base::GetIniFileName() const {
    std::string safe;
    GetSafeID(safe);
    // The file is app path / FIniFolder / safe ID, so IDs that reduce to the same safe text share
    // one file.
    return kv::JoinPath(kv::JoinPath(GAppPath.get(), FIniFolder), safe);
}

std::unique_ptr<kv::IniFile> TRemote_Dev_Base::OpenIni() {
    // The folder is made before the file, since CreatePrivate and the open below need it to exist.
    kv::EnsureDir(kv::JoinPath(GAppPath.get(), FIniFolder));
    const std::string name = GetIniFileName();
    // Alarm items keep (enciphered) account data here: the file is private.
    kv::IniFile::CreatePrivate(name);
    return std::make_unique<kv::IniFile>(name);
}

void TRemote_Dev_Base::SaveIni(kv::IniFile& Ini) {
    // The auth-data row holds identity and credentials; the ini holds everything else.
    if (GAuthData) {
        GAuthData->SetDevField(FID, "name", FName);
        GAuthData->SetDevFieldInt(FID, "devtype", FDevType);
        // The row keeps the ID the cloud account knows the device by (the one adding it
        // registered), which its list is matched with at every sign-in.
        GAuthData->SetDevField(FID, "UserName", GetAddress());
        GAuthData->SetDevField(FID, "szGroup", FGroupID);
        GAuthData->SetDevField(FID, "Acc", FAcc);
        std::string stored;
        try {
            // An empty password is stored as empty, not enciphered; if enciphering throws, the
            // stored value is empty too.
            stored = FPwd.empty() ? std::string() : ::EncryptToBase64(FPwd);
        } catch (...) {
        }
        GAuthData->SetDevField(FID, "Pwd", stored);
        GAuthData->SetDevField(FID, "Proxys", FProxys);
        GAuthData->SetDevFieldInt(FID, "ConnMode", FConnMode);
    }
    Ini.WriteInteger("Global", "ID", FChannelID);
    Ini.WriteString("Global", "Desc", FDesc);
    Ini.WriteBool("Global", "Hide", FHide);
    Ini.WriteInteger("Global", "SubType", FSubType);
    Ini.WriteInteger("Global", "DataMode", FDevType);
    Ini.WriteString("Global", "AlarmGroup", FAlarmGroup);
    Ini.WriteBool("Global", "TurnImage", FTurnImage);
    Ini.WriteBool("Global", "RecFREnable", FRecFREnable);
    Ini.WriteInteger("Global", "RecFR", FRecFR);
    Ini.WriteInteger("Global", "DataPort", FDataPort);
    Ini.WriteInteger("Global", "CtrlPort", FCtrlPort);
    Ini.WriteInteger("Global", "AlarmPort", FAlarmPort);
    Ini.WriteInteger("Global", "PTZ", FPTZ);
    Ini.WriteInteger("Global", "PTZAddr", FPTZAddr);
    Ini.WriteInteger("Global", "PTZBrau", FPTZBrau);
    Ini.WriteInteger("Global", "PTZSpeed", FPTZSpeed);
    for (int i = 0; i < 11; ++i) Ini.WriteString("AttInfo", kAttKeys[i], *AttField(FAttInfo, i));
    Ini.WriteBool("global", "Listen", FListen);
    Ini.WriteBool("Global", "toaudio", FToAudio);
    Ini.WriteBool("Global", "opentoaudio", FOpenToAudio);
    // The section is erased before rewriting so that deleted presets do not survive in the file.
    Ini.EraseSection("PTZPreSet");
    for (const auto& [k, v] : FPresets) Ini.WriteString("PTZPreSet", k, v);
    {
        // The OSD lock is held because SetOSDVisible can change these flags from another thread.
        std::lock_guard<std::mutex> g(FOSDLock);
        for (int i = 0; i < 9; ++i) Ini.WriteBool("ExtOSD", "bShow" + std::to_string(i), FExtOSD[i].Show);
    }
    Ini.WriteInteger("Global", "Stream", FStream);
    Ini.WriteBool("Global", "NeedSwitchStream", FNeedSwitchStream);
    Ini.WriteBool("Global", "DisconnGroupOnFull", FDisconnGroupOnFull);
    // The managers append their own sections to the same file before it is copied below.
    if (FAlarmMgr) FAlarmMgr->SaveIni(Ini);
    if (FRecMgr) FRecMgr->SaveIni(Ini);
    if (GAuthData) {
        std::string text;
        // The whole ini text goes into the "Options" field only when the read succeeds within the
        // 4 MiB cap; otherwise that field is left as it was.
        if (kv::ReadFileBytes(Ini.FileName(), text, 4u * 1024 * 1024)) GAuthData->SetDevField(FID, "Options", text);
    }
}

// Per cruise n the keys are "nName", "nCount" (points minus one) and "n-m-Pos"/"n-m-Time".
// Example: a two-point cruise 0 has "0Count"=1, so 1+1=2 points are read from "0-0-" and "0-1-". A
// missing count reads -1 and gives 0 points. Both loops stop at 1000.
void TRemote_Dev_Base::LoadCruises(const kv::IniFile& Ini) {
    ClearCruises();
    const int count = Ini.ReadInteger("Cruise", "Count", 0);
    for (int n = 0; n < count && n < 1000; ++n) {
        TCruise c;
        const std::string p = std::to_string(n);
        c.Name = Ini.ReadString("Cruise", p + "Name", "");
        const int points = Ini.ReadInteger("Cruise", p + "Count", -1) + 1;
        for (int m = 0; m < points && m < 1000; ++m) {
            const std::string q = p + "-" + std::to_string(m) + "-";
            c.Points.push_back({Ini.ReadInteger("Cruise", q + "Pos", 0), Ini.ReadInteger("Cruise", q + "Time", 0)});
        }
        FCruises.push_back(std::move(c));
    }
    // -1, the default, means no tour is started on connect (see OnConnected).
    FCruiseCall = Ini.ReadInteger("Cruise", "Call", -1);
}

void TRemote_Dev_Base::SaveCruises(kv::IniFile& Ini) {
    Ini.EraseSection("Cruise");
    Ini.WriteInteger("Cruise", "Count", static_cast<int>(FCruises.size()));
    for (size_t n = 0; n < FCruises.size(); ++n) {
        const std::string p = std::to_string(n);
        Ini.WriteString("Cruise", p + "Name", FCruises[n].Name);
        // Writes the point count minus one, the form LoadCruises adds one back to; an empty cruise
        // writes -1.
        Ini.WriteInteger("Cruise", p + "Count", static_cast<int>(FCruises[n].Points.size()) - 1);
        for (size_t m = 0; m < FCruises[n].Points.size(); ++m) {
            const std::string q = p + "-" + std::to_string(m) + "-";
            Ini.WriteInteger("Cruise", q + "Pos", FCruises[n].Points[m].Pos);
            Ini.WriteInteger("Cruise", q + "Time", FCruises[n].Points[m].Time);
        }
    }
    Ini.WriteInteger("Cruise", "Call", FCruiseCall);
}

void TRemote_Dev_Base::ClearCruises() { FCruises.clear(); }
std::vector<TCruise> TRemote_Dev_Base::GetCruises() const {
    // Returns a copy so callers can use it without holding FLock.
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FCruises;
}

void TRemote_Dev_Base::SetCruises(const std::vector<TCruise>& Cruises) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    FCruises = Cruises;
}

namespace {
// Process-wide; it is copied into a tour only when the tour thread is first started, so a change
// affects only tours started afterwards.
std::atomic<int> g_cruiseMsPerSecond{1000};
}

// Zero or negative values fall back to 1000.
void TRemote_Dev_Base::SetCruiseMsPerSecond(int Ms) { g_cruiseMsPerSecond = Ms > 0 ? Ms : 1000; }

void TRemote_Dev_Base::StartCruise(int Index) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    // An out-of-range index is ignored and leaves any running tour untouched.
    if (Index < 0 || Index >= static_cast<int>(FCruises.size())) return;
    const std::vector<TCruisePos> points = FCruises[static_cast<size_t>(Index)].Points;
    // With no tour running, a new thread is started; with one running, only its points are
    // replaced and the same thread goes on.
    if (!FCruiseRun) {
        auto c = std::make_shared<TCruiseThread::Control>();
        std::weak_ptr<TRemote_Dev_Base> self = weak_from_this();
        // The thread reaches the device only while it still exists.
        c->OnGoto = [self](int Preset) {
            // Command 14 goes to the preset; it reaches the virtual PTZCommand, which in this base
            // class does nothing.
            if (auto d = self.lock()) d->PTZCommand(14, 0, Preset, 0, 0);
        };
        // The tour pauses or ends once the device is gone or while its alarm manager is alarming.
        c->OnCanRun = [self] {
            auto d = self.lock();
            return d && !(d->GetAlarmMgr() && d->GetAlarmMgr()->IsAlarming());
        };
        c->MsPerSecond = g_cruiseMsPerSecond.load();
        TCruiseThread::SetPoints(*c, points);
        // If the thread fails to start, FCruiseRun stays null, so the next call tries again.
        if (!TCruiseThread::Run(c)) return;
        FCruiseRun = std::move(c);
        return;
    }
    TCruiseThread::SetPoints(*FCruiseRun, points);
}

void TRemote_Dev_Base::StopCruise() {
    std::shared_ptr<TCruiseThread::Control> c;
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        // The control is taken under FLock but stopped after it is released, so FLock is not held
        // while the thread is stopped; a second call finds nothing to stop.
        c.swap(FCruiseRun);
    }
    if (c) TCruiseThread::Stop(*c);
}

bool TRemote_Dev_Base::IsCruising() const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FCruiseRun != nullptr;
}

void TRemote_Dev_Base::SetOpenToAudio(bool Value) {
    FOpenToAudio = Value;
    // Persists this one key at once instead of waiting for a full SaveIni.
    if (auto ini = OpenIni()) ini->WriteBool("Global", "opentoaudio", Value);
}

void TRemote_Dev_Base::SetListen(bool Value) {
    SaveListen(Value);
    // Audio is switched only when a video thread exists; otherwise the saved flag takes effect
    // later.
    if (auto t = GetThread()) {
        if (Value) t->StartAudio();
        else t->StopAudio();
    }
}

void TRemote_Dev_Base::SaveListen(bool Value) {
    FListen = Value;
    if (auto ini = OpenIni()) ini->WriteBool("global", "Listen", Value);
}

int TRemote_Dev_Base::GetMaxPresetPos() const {
    switch (FDevType) {
        // These types allow presets up to 16; all others allow up to 127.
        case 902: case 918: case 922: case 924: case 926: return 16;
        default: return 127;
    }
}

void TRemote_Dev_Base::SetLogHook(std::function<void(const std::string&)> Hook) {
    std::lock_guard<std::mutex> g(FStatusLock);
    FLogHook = std::move(Hook);
}

void TRemote_Dev_Base::WriteLog(const std::string& Text) {
    // The hook is copied under the lock and called outside it, so a hook may call setters that
    // take FStatusLock without deadlocking the non-recursive mutex.
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> g(FStatusLock);
        hook = FLogHook;
    }
    if (hook) hook(Text);
    else kv::EventLog::Write(FID, GetCurUserName(), Text);
}

void TRemote_Dev_Base::SetDevInfo(const void* Data, size_t Len) {
    std::lock_guard<std::mutex> g(FDevFuncLock);
    // Null data or no device-function object makes this a no-op.
    if (FDevFunc && Data) FDevFunc->LoadDevInfo(Data, Len);
}

void TRemote_Dev_Base::WithDevFunc(const std::function<void(const TDevFuncIntf* Func)>& Fn) {
    std::lock_guard<std::mutex> g(FDevFuncLock);
    // Fn receives null when there is no device-function object, and it runs under FDevFuncLock, so
    // it must not call SetDevInfo or WithDevFunc.
    Fn(FDevFunc.get());
}

// ---------------------------------------------------------------------------------------------
// Address

void TRemote_Dev_Base::ParseAddress(const std::string& Text, bool& IsHost, std::string& Address) {
    ParseDevAddress(Text, IsHost, Address);
}

std::string TRemote_Dev_Base::GetAddress() const { return DevCloudId(FDevType, FDnsID); }

bool TRemote_Dev_Base::IsHostAddress() const {
    // Type 922 always counts as a host address; other types parse the stored address text.
    if (FDevType == 922) return true;
    bool host = false;
    std::string addr;
    ParseAddress(FDnsID, host, addr);
    return host;
}

bool TRemote_Dev_Base::IsP2PUID() const {
    if (FDevType != 922) return false;
    const size_t n = GetAddress().size();
    // Only type 922 can be a P2P UID, and only with an address of 14 or 15 characters.
    return n == 14 || n == 15;
}

void TRemote_Dev_Base::GetConnSignature(std::string& Text) {
    // Concatenates the fields that need a reconnect when they change; ShowSettings compares the
    // text before and after, case-insensitively. Fields such as the name or the description are
    // not part of it, so changing them alone asks for no reconnect.
    Text = GetAddress() + FID + (IsHostAddress() ? "-1" : "0") + std::to_string(FChannelID) + FAcc + FPwd +
           (FToAudio ? "-1" : "0") + FProxys + std::to_string(FStream);
}

void TRemote_Dev_Base::GetLogin(std::string& Acc, std::string& Pwd) {
    Acc = FAcc;
    Pwd = FPwd;
}

std::string TRemote_Dev_Base::GetHost() {
    std::string h;
    if (auto t = GetThread()) t->GetHost(h);
    return h;
}

int TRemote_Dev_Base::GetHttpPort() {
    if (auto t = GetThread()) return t->GetPort();
    return 0;
}

void TRemote_Dev_Base::GetWebUrl(std::string& Text) {
    Text.clear();
    auto t = GetThread();
    // Without a video thread the URL stays empty.
    if (!t) return;
    std::string host;
    t->GetHost(host);
    const int port = t->GetPort();
    Text = "http://" + host;
    if (port != 80) Text += ":" + std::to_string(port);
}

void TRemote_Dev_Base::GetInfoText(std::string& Text) const {
    TDevNodeInfo::GetInfoText(Text);
    // Each added line starts with "\r" after the base class text; the last line has only a label.
    auto line = [&](const char* key, const std::string& value) { Text += "\r" + GetResString(key) + ":" + value; };
    line("IDS_INFO_USERNAME", GetAddress());
    line("IDS_INFO_Acc", FAcc);
    line("IDS_INFO_ALARMGROUP", FAlarmGroup);
    Text += "\r" + GetResString("IDS_INFO_INLAN");
}

// ---------------------------------------------------------------------------------------------
// OSD lines

void TRemote_Dev_Base::SetOSDLine(int Index, int Pos, const std::string& Text, int X, int Y) {
    // Only indexes 0 to 8 of the nine lines are accepted; any other index is silently ignored.
    if (Index < 0 || Index > 8) return;
    std::lock_guard<std::mutex> g(FOSDLock);
    FExtOSD[Index].Pos = Pos;
    FExtOSD[Index].Text = Text;
    FExtOSD[Index].X = X;
    FExtOSD[Index].Y = Y;
}

void TRemote_Dev_Base::SetOSDVisible(int Index, bool Show) {
    if (Index < 0 || Index > 8) return;
    std::lock_guard<std::mutex> g(FOSDLock);
    FExtOSD[Index].Show = Show;
}

bool TRemote_Dev_Base::GetOSDVisible(int Index) const {
    if (Index < 0 || Index > 8) return false;
    std::lock_guard<std::mutex> g(FOSDLock);
    return FExtOSD[Index].Show;
}

void TRemote_Dev_Base::GetOSDInfo(int Index, TOSDInfo& Info) const {
    // An out-of-range index leaves Info as the caller passed it.
    if (Index < 0 || Index > 8) return;
    std::lock_guard<std::mutex> g(FOSDLock);
    Info = FExtOSD[Index];
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void TRemote_Dev_Base::SetOnStatus(TDevStatusEvent E) {
    // The handlers are only swapped under FStatusLock; the code that fires them copies them first
    // and calls them outside the lock.
    std::lock_guard<std::mutex> g(FStatusLock);
    FOnStatus = std::move(E);
}
void TRemote_Dev_Base::SetOnStart(TDevNotifyEvent E) {
    std::lock_guard<std::mutex> g(FStatusLock);
    FOnStart = std::move(E);
}
void TRemote_Dev_Base::SetOnStop(TDevNotifyEvent E) {
    std::lock_guard<std::mutex> g(FStatusLock);
    FOnStop = std::move(E);
}

std::string TRemote_Dev_Base::GetStatusText() const {
    std::string text;
    {
        std::lock_guard<std::mutex> g(FStatusLock);
        // Copied under the lock so that composing the note below runs without it.
        text = FStatusText;
    }
    std::string room;
    // Room must outlive the call because the result may refer to it; the return copies it before
    // Room goes. The cast is needed because GetRecMgr is not const.
    return const_cast<TRemote_Dev_Base*>(this)->WithRecordNote(text, room);
}

// Returns a reference to either Text or Room, so both must stay alive while the result is used.
// The plain recorder's error wins; the alarm recorder's counts only when the plain one has none. A
// stopped device shows the plain text.
const std::string& TRemote_Dev_Base::WithRecordNote(const std::string& Text, std::string& Room) {
    int error = 0;
    if (TRecMgrIntf* m = GetRecMgr(false)) error = m->GetWriteError();
    // The alarm recording's failure counts while its alarm lasts.
    TRecMgrIntf* a = GetRecMgr(true);
    if (!error && a && FAlarmMgr && FAlarmMgr->IsAlarming()) error = a->GetWriteError();
    if (error == 0 || !FStarted) return Text;
    // Until a file opens again the user sees that nothing is recorded, and why, over the rates
    // the stream keeps showing.
    Room = StatusTextOf(error == ENOSPC ? "IDS_REC_DISKFULL" : "IDS_REC_WRITEFAIL") + "  " + Text;
    return Room;
}

void TRemote_Dev_Base::SetStatusKey(const std::string& Key) {
    // The resource lookup runs before the lock is taken, keeping the locked part to one
    // assignment.
    const std::string text = StatusTextOf(Key);
    std::lock_guard<std::mutex> g(FStatusLock);
    // Copied into the room the text keeps, so the stream's rate lines that follow fit in it.
    FStatusText = text;
}

void TRemote_Dev_Base::DoStatus() {
    TDevStatusEvent e;
    std::string text;
    {
        std::lock_guard<std::mutex> g(FStatusLock);
        // Handler and text are copied so the handler runs without FStatusLock and may read the
        // status itself.
        e = FOnStatus;
        text = FStatusText;
    }
    if (e) e(this, text);
}

void TRemote_Dev_Base::StatusToViews(const std::string& Text) {
    ForEachView([&](TDeviceView* v) { v->SetStatusText(Text); });
}

void TRemote_Dev_Base::ZeroFormats() {
    std::lock_guard<std::recursive_mutex> g(FLock);
    // Both formats are zero until the stream reports real ones; OnDisconnected zeroes them again.
    FVideoFormat = BITMAPINFOHEADER{};
    FAudioFormat = WAVEFORMATEX{};
}

BITMAPINFOHEADER TRemote_Dev_Base::GetVideoFormat() const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FVideoFormat;
}

WAVEFORMATEX TRemote_Dev_Base::GetAudioFormat() const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FAudioFormat;
}

// Clears the error bits and the error episode count on every start; it always returns true.
bool TRemote_Dev_Base::Start() {
    FStarted = true;
    FErrorBits = 0;
    FErrorCount = 0;
    WriteLog("IDS_LOG_START");
    DoStatus();
    TDevNotifyEvent e;
    {
        std::lock_guard<std::mutex> g(FStatusLock);
        e = FOnStart;
    }
    if (e) e(this);
    return true;
}

bool TRemote_Dev_Base::Stop() {
    FErrorBits = 0;
    // Disconnect and the stop event happen only when the device was started, but the stop status,
    // its event and the view update happen on every call.
    const bool was = FStarted.load();
    if (was) {
        Disconnect();
        TDevNotifyEvent e;
        {
            std::lock_guard<std::mutex> g(FStatusLock);
            e = FOnStop;
        }
        if (e) e(this);
    }
    FStarted = false;
    SetStatusKey("IDS_STOP");
    if (was) WriteLog("IDS_LOG_STOP");
    DoStatus();
    UpdateViews();
    return true;
}

bool TRemote_Dev_Base::Connect() {
    // Clearing FUserEnded makes a later drop count as unexpected and be logged in OnDisconnected.
    FUserEnded = false;
    FConnState = CONNSTATE_CONNECTING;
    WriteLog("IDS_LOG_CONNECT");
    DoStatus();
    return true;
}

bool TRemote_Dev_Base::Disconnect() {
    FUserEnded = true;
    // The exchange makes only the call that actually leaves a non-idle state set the status and
    // log; repeated calls stay quiet.
    if (FConnState.exchange(CONNSTATE_IDLE) != CONNSTATE_IDLE) {
        SetStatusKey("IDS_DISCONNECT");
        WriteLog("IDS_LOG_DISCONNECT");
    }
    return true;
}

bool TRemote_Dev_Base::OnConnected() {
    FConnState = CONNSTATE_CONNECTED;
    RequireStream();
    SetStatusKey("IDS_REMOTENORMAL");
    WriteLog("IDS_LOG_ONCONNECT");
    DoStatus();
    ForEachView([](TDeviceView* v) { v->DeviceConnected(); });
    // A saved tour index restarts on every connect; StartCruise ignores it when it is out of
    // range.
    if (FCruiseCall != -1) StartCruise(FCruiseCall);
    return true;
}

bool TRemote_Dev_Base::OnDisconnected() {
    // Only the connected bit is cleared; any other bits in the state are kept.
    FConnState &= ~CONNSTATE_CONNECTED;
    // Recording and the tour stop first, before the status event and the views are told.
    if (FRecMgr && FRecMgr->IsRecording()) FRecMgr->StopRecord(true);
    StopCruise();
    if (!FUserEnded) WriteLog("IDS_LOG_ONDISCONNECT");
    DoStatus();
    ZeroFormats();
    ForEachView([](TDeviceView* v) { v->DeviceDisconnected(); });
    return true;
}

// The innermost view call on this thread; each TCall links to the one it interrupted, which is how
// HeldHere can count nested calls on the same entry.
thread_local TDeviceViewList::TCall* TDeviceViewList::TCall::FInner = nullptr;

// Entered with the list lock held. It marks the entry busy and releases the lock for the callback,
// so views may attach or detach while being called; the destructor locks again.
TDeviceViewList::TCall::TCall(TDeviceViewList& Owner, TList::iterator& It, std::unique_lock<std::mutex>& Lock)
    : FOwner(Owner), FIt(It), FLock(Lock), FOuter(FInner) {
    ++FIt->Busy;
    FInner = this;
    FLock.unlock();
}

TDeviceViewList::TCall::~TCall() {
    FLock.lock();
    FInner = FOuter;
    // FIt is the caller's iterator. It is advanced before the entry can be erased, so the caller's
    // loop goes on from the next entry.
    const TList::iterator done = FIt++;
    --done->Busy;
    if (done->Detached) {
        // A Detach waits for this call, or was made from inside it and left the entry to it.
        if (done->Awaited > 0) FOwner.Idle.notify_all();
        else if (done->Busy == 0) FOwner.Views.erase(done);
    }
}

// Example: a view detaching itself from inside its own callback has Busy 1 and HeldHere 1, so
// Detach does not wait for itself and leaves the erase to this call's destructor.
int TDeviceViewList::TCall::HeldHere(const TEntry* Entry) {
    int n = 0;
    for (const TCall* c = FInner; c; c = c->FOuter)
        if (&*c->FIt == Entry) ++n;
    return n;
}

// Marks every entry for the view and waits until its only remaining calls are ones on this
// thread's own stack. The last waiter, finding the entry no longer busy, erases it; a busy entry
// is left to the TCall that holds it.
void TDeviceViewList::Detach(TDeviceView* View) {
    std::unique_lock<std::mutex> g(Lock);
    std::vector<TList::iterator> mine;
    for (auto it = Views.begin(); it != Views.end(); ++it) {
        if (it->View != View) continue;
        it->Detached = true;
        ++it->Awaited;
        mine.push_back(it);
    }
    Idle.wait(g, [&] {
        return std::all_of(mine.begin(), mine.end(), [](TList::iterator e) { return e->Busy == TCall::HeldHere(&*e); });
    });
    for (TList::iterator e : mine)
        if (--e->Awaited == 0 && e->Busy == 0) Views.erase(e);
}

TDeviceView::~TDeviceView() { DetachFromDevices(); }

void TDeviceView::DetachFromDevices() {
    std::vector<TBinding> bindings;
    {
        std::lock_guard<std::mutex> g(FBindLock);
        // The bindings are moved out under the lock and detached after it, because DetachView
        // takes FBindLock itself.
        bindings.swap(FBindings);
    }
    for (TBinding& b : bindings) {
        // A live device does the full detach (log and stream release); otherwise only the list,
        // through the binding's own pointer to it.
        if (auto device = b.Device.lock()) device->DetachView(this);
        else b.Views->Detach(this);   // the device is going: it only must not call this view again
    }
}

void TRemote_Dev_Base::AttachView(TDeviceView* Cell) {
    if (!Cell) return;
    {
        std::lock_guard<std::mutex> g(FViews->Lock);
        const bool attached = std::any_of(FViews->Views.begin(), FViews->Views.end(),
                                          [&](const TDeviceViewList::TEntry& e) { return e.View == Cell && !e.Detached; });
        // An entry is added only when no live entry for the view exists; an entry still detaching
        // does not block a new one, and each added entry gets the next Seq.
        if (!attached) FViews->Views.push_back(TDeviceViewList::TEntry{Cell, 0, 0, false, ++FViews->Seq});
    }
    {
        // The view remembers the binding, so that it can end it itself when it goes first.
        std::lock_guard<std::mutex> g(Cell->FBindLock);
        const bool known = std::any_of(Cell->FBindings.begin(), Cell->FBindings.end(),
                                       [&](const TDeviceView::TBinding& b) { return b.Views == FViews; });
        // At most one binding per view list, matched by the list pointer.
        if (!known) Cell->FBindings.push_back(TDeviceView::TBinding{weak_from_this(), FViews});
    }
    WriteLog("IDS_LOG_SHOW");
    RequireStream();
    // Showing a view on a started, idle device also starts connecting.
    if (FStarted && FConnState == CONNSTATE_IDLE) Connect();
}

void TRemote_Dev_Base::DetachView(TDeviceView* Cell) {
    if (!Cell) return;
    // The view is detached from the list before its binding is dropped, so no other thread is
    // still calling the view when ReleaseStream runs.
    FViews->Detach(Cell);
    {
        std::lock_guard<std::mutex> g(Cell->FBindLock);
        auto& b = Cell->FBindings;
        b.erase(std::remove_if(b.begin(), b.end(), [&](const TDeviceView::TBinding& x) { return x.Views == FViews; }),
                b.end());
    }
    WriteLog("IDS_LOG_HIDE");
    ReleaseStream();
}

int TRemote_Dev_Base::ViewCount() {
    std::lock_guard<std::mutex> g(FViews->Lock);
    // Entries that are detached but still waiting out a call are not counted.
    return static_cast<int>(
        std::count_if(FViews->Views.begin(), FViews->Views.end(), [](const TDeviceViewList::TEntry& e) { return !e.Detached; }));
}

void TRemote_Dev_Base::UpdateViews() {
    ForEachView([](TDeviceView* v) { v->UpdateView(); });
}

std::shared_ptr<void> TRemote_Dev_Base::MakeMsgData() {
    auto d = std::make_shared<TDeviceMsgData>();
    d->ID = FID;
    // Receivers get the ID and a weak reference, so a queued message never keeps the device alive.
    d->Device = weak_from_this();
    return d;
}

bool TRemote_Dev_Base::PostStatusMessage(intptr_t Wnd) {
    return kv::PostMessage(static_cast<kv::MsgHandle>(Wnd), WM_DEVICE_STATUS, 0, 0, MakeMsgData());
}

void TRemote_Dev_Base::PostToViews(uint32_t Msg, intptr_t WParam, intptr_t LParam) {
    // One data object is shared by all views' messages.
    auto data = MakeMsgData();
    ForEachView([&](TDeviceView* v) { v->PostViewMessage(Msg, WParam, LParam, data); });
}

bool TRemote_Dev_Base::HasVisibleView() {
    const bool showVideo = GShowVideo.load();
    bool any = false;
    ForEachView([&](TDeviceView* v) {
        // Full screen always counts; a windowed view counts only while video display is on.
        if (v->IsFullScreen() || (showVideo && v->IsVideoVisible())) any = true;
    });
    return any;
}

double TRemote_Dev_Base::ViewsPictureDetail() {
    double detail = 0;
    ForEachShowingView([&](TDeviceView* v) { detail = std::max(detail, v->PictureDetail()); });
    // Maximum over showing views, clamped to 1; no showing view, or only non-positive values,
    // gives 1. Example: 0.3 and 0.6 give 0.6, and 1.4 gives 1.0.
    return detail > 0 ? std::min(detail, 1.0) : 1.0;
}

bool TRemote_Dev_Base::PassUndrawnFrame(const BITMAPINFOHEADER& Format, kv::TDateTime Time) {
    bool showing = false;
    bool wanted = false;
    ForEachShowingView([&](TDeviceView* v) {
        showing = true;
        if (!wanted) wanted = v->WantsFrame(Time);
    });
    // Returns false when nothing is showing or any view wants this frame, so the caller draws;
    // only when every showing view declines is the frame passed to them and true returned.
    if (!showing || wanted) return false;
    ForEachShowingView([&](TDeviceView* v) { v->PassFrame(Format, Time); });
    return true;
}

void TRemote_Dev_Base::ShowHeldPlanes(std::shared_ptr<const TDevPlanes>& Held, const kv::YuvView& View,
                                      const BITMAPINFOHEADER& Format, kv::TDateTime Time, std::recursive_mutex& Lock) {
    // A null Held means there is nothing to show.
    if (!Held) return;
    ForEachShowingView([&](TDeviceView* v) { v->ShowPlanes(View, Format, Time); });
    std::lock_guard<std::recursive_mutex> g(Lock);
    // The hold is dropped under the caller's lock only after every showing view has had the
    // planes.
    Held.reset();
}

bool TRemote_Dev_Base::IsWatched() {
    // With video display on any attached view counts; with it off only a full-screen view does.
    if (GShowVideo.load()) return ViewCount() > 0;
    return HasFullScreenView();
}

bool TRemote_Dev_Base::HasFullScreenView() {
    bool any = false;
    ForEachView([&](TDeviceView* v) {
        if (v->IsFullScreen()) any = true;
    });
    return any;
}

// ---------------------------------------------------------------------------------------------
// Errors and alarms

void TRemote_Dev_Base::SetDevError(int Bits) {
    // Bits 0 clears all errors. A video-only error adds its bit and starts the error alarm on
    // every call, without status or log. Other bits act only when they add something new, and the
    // log names all bits passed: for example, old PWD and Bits PWD|CONNECT log both. FErrorCount
    // grows only on going from no error to some error. Log, alarm and status run after FErrLock is
    // released.
    bool status = false, errAlarm = false;
    std::string logText;
    {
        std::lock_guard<std::mutex> g(FErrLock);
        const int old = FErrorBits.load();
        if (Bits == 0) {
            if (old) {
                FErrorBits = 0;
                status = true;
            }
        } else if (Bits == ERRTYPE_VIDEO) {
            if (!old) ++FErrorCount;
            FErrorBits = old | ERRTYPE_VIDEO;
            errAlarm = true;
        } else if ((old | Bits) != old) {
            if (!old) ++FErrorCount;
            FErrorBits = old | Bits;
            status = true;
            logText = GetResString("IDS_LOG_DEVERR") + ":" + ErrorTypesToText(Bits);
        }
    }
    if (!logText.empty()) WriteLog(logText);
    if (errAlarm) StartErrAlarm();
    if (status) DoStatus();
}

void TRemote_Dev_Base::ClearDevError(int Bits) {
    bool status = false;
    std::string logText;
    {
        std::lock_guard<std::mutex> g(FErrLock);
        const int old = FErrorBits.load();
        // Bits 0 clears everything, re-arms the error alarm and logs the removal by key.
        if (Bits == 0) {
            if (old) {
                FErrorBits = 0;
                FErrAlarmActive = true;
                status = true;
                logText = "IDS_LOG_DEVERRREMOVE";
            }
        } else if (Bits == ERRTYPE_VIDEO) {
            FErrorBits = old & ~ERRTYPE_VIDEO;
            if (FErrorBits == 0) FErrAlarmActive = true;
            if (old & ERRTYPE_VIDEO) logText = "IDS_LOG_STOP_ERRALARM";
        } else if (old) {
            // Example: old PWD|CONNECT with Bits CONNECT leaves PWD, and the log names only
            // CONNECT (old & Bits). The state is set back to connecting whenever any error was
            // set, even if none of these bits were.
            FErrorBits = old & ~Bits;
            if (FErrorBits != old) {
                status = true;
                logText = GetResString("IDS_LOG_DEVERRREMOVE") + ":" + ErrorTypesToText(old & Bits);
            }
            if (FErrorBits == 0) FErrAlarmActive = true;
            FConnState = CONNSTATE_CONNECTING;
        }
    }
    if (!logText.empty()) WriteLog(logText);
    if (status) DoStatus();
}

void TRemote_Dev_Base::StartErrAlarm() {
    WriteLog("IDS_LOG_START_ERRALARM");
    // A device error ends any running alarm and stops plain recording.
    if (FAlarmMgr && FAlarmMgr->IsAlarming()) FAlarmMgr->EndAlarm();
    if (FRecMgr && FRecMgr->IsRecording()) FRecMgr->StopRecord(true);
}

void TRemote_Dev_Base::SetAlarmEnabled(bool Enabled) {
    if (!FAlarmMgr) return;
    // Any running alarm is ended before the setting changes.
    if (FAlarmMgr->IsAlarming()) FAlarmMgr->EndAlarm();
    FAlarmMgr->SetAlarmEnabled(Enabled);
}

bool TRemote_Dev_Base::IsAlarmArmed(int Trigger, int Input) {
    return FAlarmMgr ? FAlarmMgr->FindActiveEntry(Trigger, Input) : false;
}

bool TRemote_Dev_Base::RaiseAlarm(void* Sender, bool Start, int Trigger, const TAlarmInfo& Info,
                                  kv::TDateTime Time) {
    (void)Sender;
    // Starts are refused while the device is stopped; an end is always passed on.
    if (Start && !FStarted) return false;
    // A time below 1e-5 is taken as unset and replaced by the clock's current time.
    if (Time < 1e-5) Time = FClock->Now();
    if (!FAlarmMgr) return false;
    if (Start) {
        const bool ok = FAlarmMgr->StartAlarm(Trigger, Info, Time);
        if (ok) {
            const intptr_t wnd = FNotifyWnd.load();
            // The sender waits until the main window handled it; the device travels as its ID and
            // a weak reference, never as a raw pointer.
            if (wnd) kv::SendMessage(static_cast<kv::MsgHandle>(wnd), WM_DEVICE_ALARM, 0, ALARM_STATE_START, MakeMsgData());
        }
        return ok;
    }
    // An end always returns false, whatever the manager did.
    FAlarmMgr->EndAlarm();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Recording, ticks, streams

namespace {

// A start or stop of the recording Which (1: the alarm's) while its writer keeps failing.
bool IsRecRetry(TRemote_Dev_Base& Device, int Which) {
    // Which 1 selects the alarm's recorder; a missing recorder never counts as a retry.
    TRecMgrIntf* m = Device.GetRecMgr(Which == 1);
    return m && m->GetWriteError() != 0;
}

}  // namespace

bool TRemote_Dev_Base::StartRec(int Which) {
    // While the writer keeps failing (a full disk) the tries say nothing: the failure was said
    // once, and the file that opens at last is said once as the recording resuming.
    if (!IsRecRetry(*this, Which)) WriteLog("IDS_LOG_STARTREC");
    DoStatus();
    // Recording needs the stream even when no view shows it.
    RequireStream();
    return true;
}

bool TRemote_Dev_Base::StopRec(int Which) {
    if (!IsRecRetry(*this, Which)) WriteLog("IDS_LOG_STOPREC");
    // Only the plain recording (Which 0) adds a history row, and only when the history store and
    // the recorder both exist.
    if (Which == 0 && GAlarmDM && FRecMgr) {
        // A recording stopped before its first frame (a picture-size change right after the
        // start) has no file: a row naming it would be a dead entry in the history.
        const std::string name = FRecMgr->GetFileName();
        if (kv::FileExists(name)) GAlarmDM->AddRecord(FID, FRecMgr->GetStartTime(), name);
    }
    // Cells and tree show the recording state: a stop by the schedule or the storage manager
    // must reach them as a start does.
    DoStatus();
    return true;
}

TRecMgrIntf* TRemote_Dev_Base::GetRecMgr(bool Alarm) {
    if (Alarm) return FAlarmMgr ? FAlarmMgr->GetRecMgr() : nullptr;
    return FRecMgr.get();
}

void TRemote_Dev_Base::StopRecInPath(const std::string& Path) {
    if (Path.empty()) return;
    // A recording's own path, or whole folder names: "/data" must not stop a recording in "/data2".
    const std::string dir = Path.back() == '/' ? Path : Path + "/";
    for (TRecMgrIntf* m : {GetRecMgr(false), GetRecMgr(true)}) {
        if (!m || !m->IsRecording()) continue;
        const std::string name = m->GetFileName();
        if (name == Path || name.compare(0, dir.size(), dir) == 0) m->StopRecord(true);
    }
}

void TRemote_Dev_Base::RecTypeChanged(int RecType) {
    (void)RecType;
    DoStatus();
}

void TRemote_Dev_Base::Tick(int IntervalMs) {
    // The recorder ticks even while stopped; the action manager ticks only while started.
    if (FRecMgr) FRecMgr->Tick(IntervalMs);
    if (FStarted && FActMgr) FActMgr->Tick(IntervalMs);
}

int TRemote_Dev_Base::PTZCommand(int Command, int Speed, int Param, uint8_t Flag, int Delay) {
    (void)Command, (void)Speed, (void)Param, (void)Flag, (void)Delay;
    return 0;
}

// False only when automatic rate reduction is on and its count is zero or less.
bool TRemote_Dev_Base::IsStreamNeeded() { return !(GAutoDecRate.load() && GAutoDecRateNum.load() <= 0); }

void TRemote_Dev_Base::SetFullScreen(bool FullScreen) {
    if (!FStarted || !FNeedSwitchStream) return;
    // Full screen asks for stream 0 and windowed for stream 1; nothing is sent when that stream is
    // already current or there is no thread.
    const int want = FullScreen ? 0 : 1;
    if (want != FCurStream) {
        FCurStream = want;
        if (auto t = GetThread()) t->SwitchStream(want);
    }
}

bool TRemote_Dev_Base::IsRelayTimeUp() {
    auto t = GetThread();
    // False when there is no video thread.
    return t ? t->RelayTimeUp() : false;
}

// ---------------------------------------------------------------------------------------------
// Settings dialog

std::unique_ptr<TDeviceSettingsDialog> TRemote_Dev_Base::CreateSettingsForm(void* Owner, bool Modify, int Page) {
    // Null when no settings factory was given; the form gets a shared reference, so the device
    // must be owned by a shared_ptr.
    const auto& f = Factories();
    if (!f.CreateSettingsForm) return nullptr;
    return f.CreateSettingsForm(Owner, Modify, Page, shared_from_this());
}

bool TRemote_Dev_Base::ShowSettings(void* Owner, bool& Reconnect, int Page) {
    auto dlg = CreateSettingsForm(Owner, true, Page);
    if (!dlg) return false;
    dlg->SetPage(Page);
    // The signature before the dialog is compared with the one after, to decide the reconnect.
    std::string before;
    GetConnSignature(before);
    const bool ok = dlg->Execute();
    if (ok) {
        // Views and their cells live on this (the UI) thread; a cell re-reads the picture under
        // the device's frame lock, which is not held here.
        ForEachView([](TDeviceView* v) { v->RebindDevice(); });
        // On acceptance, settings are saved before the new signature is taken; when cancelled,
        // Reconnect is left as the caller passed it.
        if (auto ini = OpenIni()) SaveIni(*ini);
        std::string after;
        GetConnSignature(after);
        Reconnect = !kv::SameTextNoCase(before, after);
    }
    // The dialog is destroyed before the log line is written, whatever the result.
    dlg.reset();
    WriteLog("IDS_LOG_SHOWOPTION");
    return ok;
}
