#include "core/settings.h"
#include "core/rec_disk_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <memory>

#include <QFont>
#include <QStandardPaths>

#include "core/edition.h"
#include "core/encodings.h"
#include "core/lang.h"
#include "platform/desktop/desktop_services.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/strings.h"

kv::SharedText GAppPath;
kv::SharedText GAppExeName{std::string("Korvelin2")};
kv::IniFile* GOptionIni = nullptr;
kv::SharedText GLangCode{std::string("en")};
std::atomic<int> GVerType{0};
std::atomic<int> GDnsVerType{0};
kv::SharedText GOemId;
std::atomic<bool> GPsdFlag{false};
std::atomic<bool> GCheckDevFactory{true};
kv::SharedText GP2PServer{std::string(kDefaultP2PServer)};
kv::SharedText GProxyHost;
std::atomic<int> GProxyPort{808};
std::atomic<int> GRecSecTime{60};
std::atomic<bool> GAutoDecRate{false};
std::atomic<double> GAutoDecRateNum{0.3};
std::atomic<int> GAutoTurnTime{10};
std::atomic<int> GErrAlarmTime{60};
std::atomic<bool> GAlarmSound{false};
std::atomic<bool> GVideoFixRatio{true};
std::atomic<int> GScreenIndex{0};
std::atomic<bool> GShowFps{true};
std::atomic<bool> GShowRate{true};
std::atomic<int> GShowKey{80};
std::atomic<bool> GShowVideo{true};
std::atomic<bool> GVideoCache{false};
std::atomic<bool> GPaintShowTitle{false};
std::atomic<bool> GPaintShowStatus{true};
kv::Shared<TOverlayOptions> GOverlay;
kv::SharedText GSkinFile;
kv::Shared<TFormatSettings> GFormatSettings;

namespace {

std::unique_ptr<kv::IniFile> g_optionIni;
std::vector<std::string> g_args;
int g_instanceLock = -1;

bool UsableLangCode(const std::string& code) {
    if (code.empty() || code.size() > 16) return false;
    for (unsigned char c : code)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

// Windows MulDiv: a * b / c rounded half away from zero; -1 when the result does not fit. The
// lowest int counts as not fitting too: callers negate the result.
int MulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    long long p = static_cast<long long>(a) * b;
    long long q = (p >= 0 ? p + c / 2 : p - c / 2) / c;
    if (q <= INT_MIN || q > INT_MAX) return -1;
    return static_cast<int>(q);
}

// The storage manager is made here with the kinds "video" and "alarm"; its construction reads
// [DataFolder] and the retention keys. Filled by the storage manager's own work.
void CreateRecDiskManager(int checkMs) {
    if (GRecDiskManager || !GOptionIni) return;
    TRecDiskManager::Options options;
    options.timerMs = checkMs;
    GRecDiskManager = new TRecDiskManager(*GOptionIni, GAppPath.get(), options);
}

// Process end: the storage manager (its timer first) goes before the settings it reads.
void ReleaseRecDiskManager() {
    delete GRecDiskManager;
    GRecDiskManager = nullptr;
}

}  // namespace

void InitProgramPaths(const std::string& appDir, const std::string& exeName) {
    GAppPath = kv::IncludeTrailingSlash(appDir.empty() ? kv::ExecutableDir() : appDir);
    std::string name = exeName;
    if (name.empty()) {
        name = kv::ExtractFileName(kv::ExecutablePath());
        std::string ext = kv::ExtractFileExt(name);
        if (!ext.empty()) name = name.substr(0, name.size() - ext.size());
    }
    GAppExeName = name.empty() ? std::string("Korvelin2") : name;
    // The event log of the main window and the devices: day files under "<program folder>log/",
    // which the log viewer reads.
    kv::EventLog::SetRoot(GAppPath + "log/");
}

void OpenOptionIni() {
    std::string path = GAppPath + "Option.ini";
    // Passwords of several sections are stored here: the file is the operator's alone.
    kv::IniFile::CreatePrivate(path);
    ReleaseRecDiskManager();  // it reads the settings object being replaced
    g_optionIni = std::make_unique<kv::IniFile>(path);
    GOptionIni = g_optionIni.get();
}

void SetCommandLine(const std::vector<std::string>& args) { g_args = args; }
const std::vector<std::string>& CommandLineArgs() { return g_args; }

bool IsAutoRun() { return !g_args.empty() && kv::LowerCase(kv::Trim(g_args[0])) == "autorun"; }

int OverlayStyleFromKeys(int bold, int italic, int underline, int strikeOut) {
    int style = 0;
    for (int v : {bold, italic, underline, strikeOut})
        if (v >= 0 && v <= 7) style |= 1 << v;
    return style;
}

void LoadGlobalSettings(int screenCount, int storageCheckMs) {
    if (!GOptionIni) OpenOptionIni();
    kv::IniFile& ini = *GOptionIni;

    // 1. Edition options; the reads before "Lan" use the initial language code.
    GLangCode = "en";
    std::string proxy = GetOemStr("proxy", "");
    GVerType = GetOemInt("vertype", 0);
    GDnsVerType = GetOemInt("dnsvertype", 0);
    GOemId = GetOemStr("OEMID", "");
    GPsdFlag = GetOemInt("psd", 0) == 1;
    std::string lang = kv::LowerCase(GetOemStr("Lan", "cn"));
    // The code becomes part of file names: anything but a plain code falls back to the default.
    GLangCode = UsableLangCode(lang) ? lang : std::string("cn");
    ApplyQtTranslations(GLangCode.get());
    GCheckDevFactory = GetOemInt("checkdevfactory", 1) == 1;
    GP2PServer = GetOemStr("P2PServer", kDefaultP2PServer);

    // 2. + 3.
    InitDataFolder();
    CreateRecDiskManager(storageCheckMs);

    // 4.
    GProxyHost = ini.ReadString("Global", "ProxyIP", proxy);
    GProxyPort = ini.ReadInteger("Global", "ProxyPort", 808);
    GRecSecTime = ini.ReadInteger("Global", "RecSecTime", 60);
    GAutoDecRate = ini.ReadBool("Global", "AutoDecRate", false);
    GAutoDecRateNum = ini.ReadFloat("Global", "AutoDecRateNum", 0.3);
    GAutoTurnTime = ini.ReadInteger("Global", "AutoTurn_Time", 10);
    GErrAlarmTime = ini.ReadInteger("Global", "ErrAlarm_Time", 60);
    GAlarmSound = ini.ReadBool("Global", "AlarmSnd", false);
    GVideoFixRatio = ini.ReadBool("Global", "VideoFixRatio", true);
    int screens = screenCount >= 0 ? screenCount : kv::Desktop().ScreenCount();
    int screen = ini.ReadInteger("Global", "Screen", 0);
    GScreenIndex = (screen < 0 || screen >= screens) ? 0 : screen;
    GShowFps = ini.ReadBool("Show", "FPS", true);
    GShowRate = ini.ReadBool("Show", "Rate", true);
    GShowKey = ini.ReadInteger("Global", "ShowKey", 80);
    GShowVideo = ini.ReadBool("Global", "ShowVideo", true);
    GVideoCache = ini.ReadBool("Global", "VideoCache", false);
    GPaintShowTitle = ini.ReadBool("Global", "Paint_ShowTitle", false);
    GPaintShowStatus = ini.ReadBool("Global", "Paint_ShowStatus", true);

    // 5.
    TOverlayOptions ov;
    ov.ShowName = ini.ReadBool("OverlayFont", "ShowName", true);
    ov.ShowStamp = ini.ReadBool("OverlayFont", "ShowStamp", true);
    ov.NamePos = ini.ReadInteger("OverlayFont", "NamePos", 0);
    ov.ptNameOffset.x = ini.ReadInteger("OverlayFont", "ptNameOffsetX", 4);
    ov.ptNameOffset.y = ini.ReadInteger("OverlayFont", "ptNameOffsetY", 4);
    ov.StampPos = ini.ReadInteger("OverlayFont", "StampPos", 6);
    ov.ptStampOffset.x = ini.ReadInteger("OverlayFont", "ptStampOffsetX", 4);
    ov.ptStampOffset.y = ini.ReadInteger("OverlayFont", "ptStampOffsetY", 4);
    TOverlayFont& f = ov.Font;
    f.CharSet = ini.ReadInteger("OverlayFont", "Font.CharSet", 1);
    f.Color = ini.ReadInteger("OverlayFont", "Font.Color", 255);
    f.Height = ini.ReadInteger("OverlayFont", "Font.Height", -13);
    f.Name = ini.ReadString("OverlayFont", "Font.Name", "Tahoma");
    f.Pitch = ini.ReadInteger("OverlayFont", "Font.Pitch", 0);
    f.Size = ini.ReadInteger("OverlayFont", "Font.Size", 10);
    // The size is set after the height, so it decides the height (at 96 dots per inch).
    f.Height = -MulDiv(f.Size, 96, 72);
    f.Style = OverlayStyleFromKeys(ini.ReadInteger("OverlayFont", "Font.fsBold", -1),
                                   ini.ReadInteger("OverlayFont", "Font.fsItalic", -1),
                                   ini.ReadInteger("OverlayFont", "Font.fsUnderline", -1),
                                   ini.ReadInteger("OverlayFont", "Font.fsStrikeOut", -1));
    GOverlay = ov;
}

void InitDataFolder() {
    if (!GOptionIni) return;
    if (!GOptionIni->ReadString("DataFolder", "1", "").empty()) return;
    std::string base = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
    if (base.empty()) base = GAppPath.get();
    std::string folder = kv::IncludeTrailingSlash(base);
    // The title names a folder; it cannot climb out of the documents folder.
    std::string title = kv::SafeFileName(GetOemStr("title", ""));
    if (!title.empty()) folder += title + "/";
    GOptionIni->WriteString("DataFolder", "1", folder);  // a failing write is ignored
}

bool CheckSingleInstance() {
    std::string path = GAppPath + GAppExeName + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // a folder without write access cannot hold the lock; let it start
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (g_instanceLock >= 0) ::close(g_instanceLock);
        g_instanceLock = fd;  // kept for the life of the process; the kernel releases it at exit
        return true;
    }
    ::close(fd);
    std::string title = GetOemStr("title", "");
    std::string text = kv::FormatResString("IDS_ALREADYRUN", {title});
    kv::Desktop().MessageBox(text, title, kv::MB_OK | kv::MB_ICONINFORMATION);
    return false;
}

void ReleaseSingleInstance() {
    if (g_instanceLock >= 0) ::close(g_instanceLock);
    g_instanceLock = -1;
}

void ReleaseGlobalSettings() {
    // Nothing logged after the end may recreate a program folder that is gone.
    kv::EventLog::SetRoot("");
    ReleaseRecDiskManager();
    GOptionIni = nullptr;
    g_optionIni.reset();
}

bool GetSaveFolder(bool checkSpace, std::string& folder) {
    return GRecDiskManager && GRecDiskManager->GetFolder(checkSpace, folder);
}

std::string GetProxyAddress(bool hostOnly) {
    std::string host = GProxyHost.get();
    int port = GProxyPort;
    if (hostOnly || port == 80) return host;
    return host + ":" + std::to_string(port);
}

std::string GetProxyHostDomain() {
    std::string host = GProxyHost.get();
    size_t dot = host.find('.');
    return dot == std::string::npos ? host : host.substr(dot);
}

void ParseDevAddress(const std::string& Text, bool& IsHost, std::string& Address) {
    std::string text = Text;
    if (kv::UpperCase(text).rfind("HTTP://", 0) == 0) text.erase(0, 7);
    const std::string upper = kv::UpperCase(text);
    const std::string proxy = kv::UpperCase(GProxyHost.get());
    const size_t dot = proxy.find('.');
    const std::string domain = dot == std::string::npos ? proxy : proxy.substr(dot);
    // An empty relay name matches nothing (a find of "" would take every address as an ID).
    const size_t at = domain.empty() ? std::string::npos : upper.find(domain);
    if (at != std::string::npos) {
        size_t end = at;
        if (upper.find(".DNS" + domain) != std::string::npos && end >= 4) end -= 4;
        Address = text.substr(0, end);
        IsHost = false;
    } else {
        Address = text;
        IsHost = text.find('.') != std::string::npos;
    }
    if (!Address.empty() && Address.back() == '/') Address.pop_back();
}

std::string DevCloudId(int DevType, const std::string& DnsID) {
    if (DevType == 922) {
        std::string s;
        for (char c : DnsID)
            if (c != '-') s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
    bool host = false;
    std::string addr;
    ParseDevAddress(DnsID, host, addr);
    return addr;
}

TOverlayLogFont OverlayFontToLogFont() {
    TOverlayFont f = GOverlay.get().Font;
    TOverlayLogFont lf;
    lf.Height = f.Height;
    lf.Weight = f.Bold() ? 700 : 300;
    lf.Italic = f.Italic();
    lf.Underline = f.Underline();
    lf.CharSet = f.CharSet;
    lf.FaceName = f.Name;
    return lf;
}

QFont OverlayQFont(const TOverlayFont& f) {
    QFont font(QString::fromStdString(f.Name));
    // The point size decides the height, as it does when the settings load; the overlay font
    // carries weight, italic, underline, character set and face only: strike-out and pitch stay
    // at their defaults.
    const int height = f.Size > 0 ? -MulDiv(f.Size, 96, 72) : f.Height;
    font.setPixelSize(height < 0 ? -height : (height > 0 ? height : 13));
    font.setBold(f.Bold());
    font.setItalic(f.Italic());
    font.setUnderline(f.Underline());
    return font;
}

std::string EncryptToBase64(const std::string& text) { return EncryptToBase64(text, kv::cipher::kSettingsKey); }

std::string DecryptFromBase64(const std::string& text) {
    return DecryptFromBase64(text, kv::cipher::kSettingsKey);
}
