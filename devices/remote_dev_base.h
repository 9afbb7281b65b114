#pragma once
// The device object: identity, settings and their persistence (per-device INI file in "devs" and the
// device's Devs row), life cycle and connection state, the attached video cells, the last picture,
// and the managers it owns. Made from a type number by TRemote_Dev_Base::CreateDevice and held by
// shared_ptr (messages name a device by ID or shared pointer, never by raw pointer).
//
// Threads: the operations run on the UI thread except the stream thread's handlers (frame, audio,
// status, format, thread end, error, alarm, device information), which run on the stream thread or
// the plug-in's threads. Lock order on the frame path: device lock, views list, cell lock; views are
// called with neither of the first two held.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dev_api.h"
#include "devices/cruise_thread.h"
#include "devices/dev_node_info.h"
#include "devices/dev_types.h"
#include "devices/device_services.h"
#include "devices/device_view.h"
#include "platform/clock.h"

namespace kv {
class IniFile;
}
#include "core/auth_data.h"   // TDevRow, the device's row of table Devs
class TVideoThread_Base;

using TDevStatusEvent = std::function<void(TRemote_Dev_Base* Sender, const std::string& StatusText)>;
using TDevNotifyEvent = std::function<void(TRemote_Dev_Base* Sender)>;

// The views attached to one device and the calls in flight into them, shared by the device and
// by those views. A detached view stays listed, taking no new call, until the last of those calls
// has ended.
class TDeviceViewList {
public:
    struct TEntry {
        TDeviceView* View = nullptr;
        int Busy = 0;            // calls in flight
        int Awaited = 0;         // Detach calls waiting for them
        bool Detached = false;
        uint64_t Seq = 0;        // order of attaching: a pass skips views attached after it began
    };
    using TList = std::list<TEntry>;

    // Takes no new call into View and waits for the calls in flight into it to end; a call this
    // thread is making into it (the view detaching itself) cannot, and its end lets the entry go.
    void Detach(TDeviceView* View);

    // One call into a view (the lock released meanwhile), also a link in this thread's chain of
    // such calls, by which Detach knows a view's call it was made from.
    class TCall {
    public:
        TCall(TDeviceViewList& Owner, TList::iterator& It, std::unique_lock<std::mutex>& Lock);
        ~TCall();
        TCall(const TCall&) = delete;
        TCall& operator=(const TCall&) = delete;
        // Calls of this thread in flight into Entry.
        static int HeldHere(const TEntry* Entry);

    private:
        TDeviceViewList& FOwner;
        TList::iterator& FIt;
        std::unique_lock<std::mutex>& FLock;
        TCall* FOuter;
        static thread_local TCall* FInner;   // the innermost call of this thread
    };

    std::mutex Lock;                  // leaf: held only to walk or change the list
    std::condition_variable Idle;     // a detached view's last call ended
    TList Views;
    uint64_t Seq = 0;
};

class TRemote_Dev_Base : public TDevNodeInfo, public std::enable_shared_from_this<TRemote_Dev_Base> {
public:
    // The device class of a type number (Type chooses the class, DevType is stored); null for a
    // type without a class. Ini/Row are the stored settings, or null for a new device. Factories
    // make its managers and settings dialog and serve its stream threads (none: no managers).
    static std::shared_ptr<TRemote_Dev_Base> CreateDevice(int Type, int SubType, const kv::IniFile* Ini,
                                                          const std::string& ID, int DevType,
                                                          const TDevRow* Row = nullptr,
                                                          TDeviceFactoriesPtr Factories = {});
    ~TRemote_Dev_Base() override;
    // A device made on the UI thread is freed on it, whichever thread lets its last reference go:
    // one let go elsewhere (a stream handler, an alarm picture, a PTZ or talk call) is handed to
    // the UI thread, which frees it from its event loop, or here while it waits for devices to go.
    // Frees the devices handed over; when none waits, waits up to WaitMs for one first. Answers
    // how many it freed. UI thread only.
    static int FreeReleasedDevices(int WaitMs = 0);
    // Devices not yet destroyed, in the whole process (a destructor still running counts): while
    // any is left, what their destruction uses must stay.
    static int Living();
    // Expires once this object has been destroyed. A weak pointer to the device expires as its
    // last reference goes, which for a device handed to the UI thread is earlier.
    std::weak_ptr<const void> Lifetime() const { return FLifetime; }

    // --- virtual operations ---
    virtual void SetAcc(const std::string& Acc) { FAcc = Acc; }
    virtual void SetAlarmEnabled(bool Enabled);
    virtual void SetTurnImage(bool Value) { FTurnImage = Value; }
    virtual void SetDevError(int Bits);
    virtual int GetVideoCodec() { return 1; }
    virtual double GetFrameRate() { return 0; }
    virtual double GetDataRate() { return 0; }
    virtual void SetListen(bool Value);
    virtual std::string GetHost();
    virtual int GetHttpPort();
    virtual void StartErrAlarm();
    virtual std::shared_ptr<TVideoThread_Base> GetThread() { return nullptr; }
    virtual void ReleaseStream() {}
    virtual void RequireStream() {}
    virtual bool IsAlarmArmed(int Trigger, int Input);
    virtual void SaveListen(bool Value);
    virtual void GetLogin(std::string& Acc, std::string& Pwd);
    virtual void GetConnSignature(std::string& Text);
    virtual bool Start();
    virtual bool Stop();
    // The first half of a Stop that comes next, which waits for nothing: the device's threads are
    // told to end. Stopping many devices calls it for all of them first, so their endings overlap.
    virtual void BeginStop() {}
    virtual bool Connect();
    virtual bool Disconnect();
    virtual bool OnConnected();
    virtual bool OnDisconnected();
    virtual bool RaiseAlarm(void* Sender, bool Start, int Trigger, const TAlarmInfo& Info, kv::TDateTime Time);
    virtual bool StartRec(int Which);
    virtual bool StopRec(int Which);
    virtual int PTZCommand(int Command, int Speed, int Param, uint8_t Flag, int Delay);
    virtual void AttachView(TDeviceView* Cell);
    virtual void DetachView(TDeviceView* Cell);
    virtual std::shared_ptr<const TDevPicture> GetSnapshot(bool OnlyFresh) { (void)OnlyFresh; return nullptr; }
    virtual bool IsStreamNeeded();
    virtual std::shared_ptr<const TDevPicture> GetFrameBuffer(bool OnlyFresh) { (void)OnlyFresh; return nullptr; }
    // The last picture as planes when the device keeps it so; null: read GetFrameBuffer.
    virtual std::shared_ptr<const TDevPlanes> GetLastPlanes() { return nullptr; }
    virtual bool HasDevError() const { return FErrorBits.load() != 0; }
    virtual void GetWebUrl(std::string& Text);
    virtual bool ShowSettings(void* Owner, bool& Reconnect, int Page);
    virtual std::unique_ptr<TDeviceSettingsDialog> CreateSettingsForm(void* Owner, bool Modify, int Page);
    virtual void SaveIni(kv::IniFile& Ini);
    virtual void GetSafeID(std::string& Text) const;
    virtual std::unique_ptr<kv::IniFile> OpenIni();
    virtual void Tick(int IntervalMs);
    virtual void ShortcutAction() {}
    // A daily action (kind 0: picture mode Param); only cameras with such a command answer True.
    virtual bool RunAct(int Kind, const std::string& Param) { (void)Kind, (void)Param; return false; }
    virtual void SetFullScreen(bool FullScreen);
    virtual bool IsRelayTimeUp();
    virtual void RecTypeChanged(int RecType);
    virtual void StopRecInPath(const std::string& Path);
    void GetInfoText(std::string& Text) const override;

    // --- settings ---
    void SetName(const std::string& Name);
    void SetDevType(int Type) { FDevType = Type; }
    void SetGroupID(const std::string& ID) { FGroupID = ID; }
    void SetDnsID(const std::string& DnsID) { FDnsID = DnsID; }
    void SetPwd(const std::string& Pwd) { FPwd = Pwd; }
    void SetSubType(int SubType) { FSubType = SubType; }
    void SetPTZ(int PTZ) { FPTZ = PTZ; }
    void SetPTZAddr(int Addr) { FPTZAddr = Addr; }
    void SetPTZBrau(int Brau) { FPTZBrau = Brau; }
    void SetToAudio(bool Value) { FToAudio = Value; }
    void SetOpenToAudio(bool Value);
    void SetAlarmGroup(const std::string& Group) { FAlarmGroup = Group; }
    void SetConnMode(int Mode) { FConnMode = Mode; }
    void SetProxys(const std::string& Proxys) { FProxys = Proxys; }
    void SetRecFREnable(bool Value) { FRecFREnable = Value; }
    void SetRecFR(int Value) { FRecFR = Value; }
    void SetStream(int Stream) { FStream = Stream; }
    void SetCruiseCall(int Index) { FCruiseCall = Index; }
    void SetIndex(int Index) { FIndex = Index; }
    void SetChannelID(int ID) { FChannelID = ID; }
    void SetHide(bool Hide) { FHide = Hide; }
    void SetPorts(int DataPort, int CtrlPort, int AlarmPort);

    std::string GetDnsID() const { return FDnsID; }
    std::string GetAcc() const { return FAcc; }
    std::string GetPwd() const { return FPwd; }
    std::string GetClientGUID() const { return FClientGUID; }
    int GetSubType() const { return FSubType; }
    int GetChannelID() const { return FChannelID; }
    int GetConnMode() const { return FConnMode; }
    std::string GetProxys() const { return FProxys; }
    int GetStream() const { return FStream; }
    int GetCurStream() const { return FCurStream; }
    bool GetHide() const { return FHide; }
    std::string GetAlarmGroup() const { return FAlarmGroup; }
    int GetIndex() const { return FIndex; }
    int GetPTZ() const { return FPTZ; }
    int GetPTZAddr() const { return FPTZAddr; }
    int GetPTZBrau() const { return FPTZBrau; }
    int GetPTZSpeed() const { return FPTZSpeed; }
    bool GetTurnImage() const { return FTurnImage; }
    bool GetListen() const { return FListen; }
    bool GetToAudio() const { return FToAudio; }
    bool GetOpenToAudio() const { return FOpenToAudio; }
    bool GetRecFREnable() const { return FRecFREnable; }
    int GetRecFR() const { return FRecFR; }
    int GetDataPort() const { return FDataPort; }
    int GetCtrlPort() const { return FCtrlPort; }
    int GetAlarmPort() const { return FAlarmPort; }
    bool GetNeedSwitchStream() const { return FNeedSwitchStream; }
    bool GetDisconnGroupOnFull() const { return FDisconnGroupOnFull; }
    std::vector<std::pair<std::string, std::string>> GetPresets() const;
    void SetPresets(const std::vector<std::pair<std::string, std::string>>& Presets);
    std::string GetIniFileName() const;
    TRecMgrIntf* GetRecMgr(bool Alarm);
    TAlarmMgrIntf* GetAlarmMgr() { return FAlarmMgr.get(); }
    TActMgrIntf* GetActMgr() { return FActMgr.get(); }
    TDevFuncIntf* GetDevFunc() { return FDevFunc.get(); }
    // Runs Fn with the capability set (null for none) while no record is being loaded into it:
    // the records arrive on the stream thread, the forms ask on theirs.
    void WithDevFunc(const std::function<void(const TDevFuncIntf* Func)>& Fn);
    std::string GetAlarmRegID() { return GetAddress(); }
    int GetMaxPresetPos() const;
    void WriteLog(const std::string& Text);
    void SetDevInfo(const void* Data, size_t Len);

    // --- address ---
    static void ParseAddress(const std::string& Text, bool& IsHost, std::string& Address);
    std::string GetAddress() const;
    bool IsHostAddress() const;
    bool IsP2PUID() const;

    // --- extended OSD lines (index 0..8; others ignored) ---
    void SetOSDLine(int Index, int Pos, const std::string& Text, int X, int Y);
    void SetOSDVisible(int Index, bool Show);
    bool GetOSDVisible(int Index) const;
    void GetOSDInfo(int Index, TOSDInfo& Info) const;
    int GetOSDCount() const { return 9; }

    // --- cruises ---
    void LoadCruises(const kv::IniFile& Ini);
    void SaveCruises(kv::IniFile& Ini);
    void ClearCruises();
    std::vector<TCruise> GetCruises() const;
    void SetCruises(const std::vector<TCruise>& Cruises);
    int GetCruiseCall() const { return FCruiseCall; }
    // Runs cruise Index (ignored out of range); a running cruise takes the new points at once.
    void StartCruise(int Index);
    void StopCruise();
    bool IsCruising() const;
    // Milliseconds per dwell second of cruises started from now on (tests shorten it).
    static void SetCruiseMsPerSecond(int Ms);

    // --- life cycle and state ---
    bool IsStarted() const { return FStarted.load(); }
    int GetConnState() const { return FConnState.load(); }
    bool IsConnected() const { return (FConnState.load() & CONNSTATE_CONNECTED) != 0; }
    int GetErrorBits() const { return FErrorBits.load(); }
    int GetErrorCount() const { return FErrorCount.load(); }
    bool GetErrAlarmActive() const { return FErrAlarmActive.load(); }
    void SetErrAlarmActive(bool Value) { FErrAlarmActive = Value; }
    void ClearDevError(int Bits);
    // The status as the cells show it: a recording whose file cannot be written is told first.
    std::string GetStatusText() const;
    BITMAPINFOHEADER GetVideoFormat() const;
    WAVEFORMATEX GetAudioFormat() const;
    kv::TDateTime GetLastFrameTime() const { return FLastFrameTime.load(); }
    void UpdateViews();
    void PostToViews(uint32_t Msg, intptr_t WParam, intptr_t LParam);
    bool HasVisibleView();
    // The most of the picture's full size (0..1] any showing view needs (TDeviceView::PictureDetail).
    double ViewsPictureDetail();
    // A picture of Time that no showing view would draw now (TDeviceView::WantsFrame), with at
    // least one view showing: the views count it (PassFrame) and True says it may be left
    // undecoded. False when a view draws it or none shows (a reader may still want it).
    bool PassUndrawnFrame(const BITMAPINFOHEADER& Format, kv::TDateTime Time);
    bool IsWatched();
    bool HasFullScreenView();
    int ViewCount();

    // Wiring by the main window. The notify window receives WM_DEVICE_ALARM (sent).
    void SetNotifyWnd(intptr_t Wnd) { FNotifyWnd = Wnd; }
    intptr_t GetNotifyWnd() const { return FNotifyWnd.load(); }
    void SetOnStatus(TDevStatusEvent E);
    void SetOnStart(TDevNotifyEvent E);
    void SetOnStop(TDevNotifyEvent E);
    // Log hook (the device's WriteLog texts); tests capture them. Null: the log writer.
    void SetLogHook(std::function<void(const std::string&)> Hook);
    // Injected time (snapshot freshness, the daily actions); the system clock by default.
    void SetClock(kv::Clock* Clock) { FClock = Clock ? Clock : &kv::SystemClock::Instance(); }
    kv::Clock& GetClock() const { return *FClock; }
    // What its maker gave it (any thread: fixed once made).
    const TDeviceFactories& Factories() const { return FFactories ? *FFactories : NoDeviceFactories(); }
    const TDeviceFactoriesPtr& FactoriesPtr() const { return FFactories; }

    // A message payload naming this device (a TDeviceMsgData).
    std::shared_ptr<void> MakeMsgData();
    // Posts WM_DEVICE_STATUS to Wnd naming this device (the main window's status handler).
    bool PostStatusMessage(intptr_t Wnd);

protected:
    // The deleter of the devices CreateDevice makes: frees at once, or hands the device to the UI
    // thread when it was made there and its last reference went elsewhere.
    struct TRelease {
        bool MadeOnUi = false;
        void operator()(TRemote_Dev_Base* Device) const;
    };
    TRemote_Dev_Base(const std::string& ID, int SubType, int DevType, const kv::IniFile* Ini, const TDevRow* Row);
    // The rest of construction (managers): after the most derived class has read its settings.
    void FinishCreate(const kv::IniFile* Ini, TDeviceFactoriesPtr Factories = {});
    void DoStatus();
    void SetStatusKey(const std::string& Key);
    void StatusToViews(const std::string& Text);
    // Text with the note of a recording whose writer failed in front: Text itself when there is
    // none (the stream's rate lines are shown without a copy), else composed in Room.
    const std::string& WithRecordNote(const std::string& Text, std::string& Room);
    void ZeroFormats();
    // Calls fn for each attached view with no lock of the device held: a view may take as long as
    // it needs (scaling a picture on a busy machine), and the UI thread, attaching or detaching a
    // view or reading the picture meanwhile, never waits behind it. DetachView waits only for the
    // calls already made into that one view.
    template <typename Fn>
    void ForEachView(Fn&& fn) {
        TDeviceViewList& list = *FViews;
        std::unique_lock<std::mutex> g(list.Lock);
        // A view re-bound from inside the call detaches and attaches again at the end of the
        // list; the pass ends before it rather than calling it anew for ever.
        const uint64_t upTo = list.Seq;
        auto it = list.Views.begin();
        while (it != list.Views.end()) {
            if (it->Detached || it->Seq > upTo) {
                ++it;
                continue;
            }
            TDeviceViewList::TCall call(list, it, g);   // ends the call and moves it on, under the lock again
            fn(it->View);
        }
    }
    // The same for the views showing the picture (video area showing, or in full screen).
    template <typename Fn>
    void ForEachShowingView(Fn&& fn) {
        ForEachView([&](TDeviceView* v) {
            if (v->IsVideoVisible() || v->IsFullScreen()) fn(v);
        });
    }
    // Shows the last picture's planes, held (TLastPicture::Hold) under Lock and drawn with Lock
    // released, in the showing views; then lets them go under Lock again.
    void ShowHeldPlanes(std::shared_ptr<const TDevPlanes>& Held, const kv::YuvView& View,
                        const BITMAPINFOHEADER& Format, kv::TDateTime Time, std::recursive_mutex& Lock);

    // Counted among the living devices from before construction to after the last member went.
    struct TLiving {
        TLiving();
        ~TLiving();
        TLiving(const TLiving&) = delete;
        TLiving& operator=(const TLiving&) = delete;
    } FLiving;
    // Declared first (after the count), so destroyed last.
    const std::shared_ptr<const int> FLifetime = std::make_shared<const int>(0);

    // settings
    std::string FClientGUID;
    std::string FDnsID;
    int FChannelID = 1;
    int FConnMode = 0;
    int FStream = 0;
    std::atomic<int> FCurStream{0};
    bool FDisconnGroupOnFull = false;
    bool FNeedSwitchStream = false;
    std::string FAcc = "admin";
    std::string FPwd;
    int FSubType = 0;
    bool FHide = false;
    std::string FAlarmGroup;
    int FIndex = 0;
    int FPTZ = 0;
    int FPTZAddr = 1, FPTZBrau = 9600, FPTZSpeed = 31;
    std::vector<std::pair<std::string, std::string>> FPresets;
    std::string FProxys;
    int FDataPort = 554, FCtrlPort = 22, FAlarmPort = 21;
    std::atomic<bool> FTurnImage{true};
    std::atomic<bool> FListen{false};
    bool FToAudio = false, FOpenToAudio = false;
    bool FRecFREnable = false;
    int FRecFR = 5;
    TOSDInfo FExtOSD[9];
    mutable std::mutex FOSDLock;
    std::vector<TCruise> FCruises;
    int FCruiseCall = -1;
    std::shared_ptr<TCruiseThread::Control> FCruiseRun;   // under FLock; null while no cruise runs
    std::unique_ptr<TDevFuncIntf> FDevFunc;
    mutable std::mutex FDevFuncLock;   // guards what FDevFunc holds
    std::unique_ptr<TRecMgrIntf> FRecMgr;
    std::unique_ptr<TAlarmMgrIntf> FAlarmMgr;
    std::unique_ptr<TActMgrIntf> FActMgr;
    std::string FIniFolder = "devs";

    // runtime
    std::atomic<bool> FStarted{false};
    std::atomic<int> FConnState{0};
    // The connection ends because the user (or the program's close) ended it, not the peer: its
    // end is logged as a disconnect, never as a connection lost. Set before the stream is told to
    // stop, since its end may be reported at once from its thread; cleared by the next connect.
    std::atomic<bool> FUserEnded{false};
    std::atomic<int> FErrorBits{0};
    std::atomic<int> FErrorCount{0};
    std::mutex FErrLock;              // leaf: error bit changes
    std::atomic<bool> FErrAlarmActive{true};
    mutable std::mutex FStatusLock;   // leaf: FStatusText and the event slots
    std::string FStatusText;
    // The attached views; each of them holds it too, so that a view destroyed while attached
    // leaves it even when this device is going at the same time.
    const std::shared_ptr<TDeviceViewList> FViews = std::make_shared<TDeviceViewList>();
    std::atomic<intptr_t> FNotifyWnd{0};
    mutable std::recursive_mutex FLock;   // the device lock
    BITMAPINFOHEADER FVideoFormat{};  // under FLock
    WAVEFORMATEX FAudioFormat{};      // under FLock
    std::atomic<kv::TDateTime> FLastFrameTime{0};
    kv::Clock* FClock;
    TDeviceFactoriesPtr FFactories;   // set before the device is shared, never changed
    TDevStatusEvent FOnStatus;
    TDevNotifyEvent FOnStart, FOnStop;
    std::function<void(const std::string&)> FLogHook;
};

// The texts of the error bits set in Bits, separated by blanks.
std::string ErrorTypesToText(int Bits);
