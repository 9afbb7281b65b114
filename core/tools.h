#pragma once
// Helper toolbox: files and folders, text splitting, a simple HTTP GET, sizes and times, versions,
// help, sounds, GUIDs and the stored-password wrappers. A class without instances.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QImage;

namespace kv {
struct TextGetOptions;
}

// Shell special folders that callers ask for.
inline constexpr int CSIDL_DESKTOP = 0x0000;
inline constexpr int CSIDL_PERSONAL = 0x0005;       // documents
inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_MYPICTURES = 0x0027;
inline constexpr int CSIDL_MYVIDEO = 0x000E;

// A 40-byte BITMAPINFOHEADER as it comes from a plug-in or a file.
#pragma pack(push, 1)
struct TBitmapInfoHeader {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;          // > 0 bottom-up
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(TBitmapInfoHeader) == 40);

class TTools {
public:
    TTools() = delete;

    // ---- files and folders ----
    static bool ForceDirs(const std::string& path);
    static bool DeleteTree(const std::string& folder, bool removeFolder);
    static std::vector<std::string> ListSubDirs(const std::string& folder, bool unique = true);
    static void CollectSubDirs(const std::string& folder, bool fullPath, bool recursive, bool unique,
                               std::vector<std::string>& list);
    // Masks split at ";" when present, else at "|"; matched without case ("*.*" matches all).
    static void FindFiles(std::vector<std::string>& list, const std::string& folder, bool unique,
                          const std::function<bool()>& continueFn, bool recursive, const std::string& masks);
    static std::vector<std::string> ListFiles(const std::string& folder, const std::string& masks);
    static int64_t GetFileSize(const std::string& path);   // 0 when not found
    // False while a writer holds the file's exclusive lock (recordings being written).
    static bool CanOpenFile(const std::string& path);
    // Free bytes of the file system holding path (nearest existing folder); -1 for an empty path
    // or a file system that cannot be read (unknown, never "full").
    static int64_t GetDiskFree(const std::string& path);
    static int64_t GetDiskSize(const std::string& path);   // the same file system's size, -1 unknown
    static std::string GetExeDir();
    static std::string GetTempDir();
    static std::string GetSpecialFolder(int csidl, bool create);
    // The folder picker (desktop services); folder in/out.
    static bool BrowseForFolder(const std::string& title, const std::string& root, std::string& folder);

    // ---- texts ----
    static void SplitString(const std::string& text, const std::string& delimiter, std::vector<std::string>& list);
    static std::string TextAfter(const std::string& key, const std::string& text);
    static bool IsYes(const std::string& text);
    static std::string YesNo(bool flag);
    static std::string SizeToText(int64_t bytes);
    static std::string DaysToHMS(double span);               // span in days
    static double UnixToDateTime(int64_t seconds);            // kv::TDateTime, no time-zone shift
    // Numeric part by part, missing parts 0: -1, 0, 1.
    static int CompareVersion(const std::string& a, const std::string& b);
    static std::string NewGuidString();                       // 36 characters, upper case

    // ---- network, help, sound, pictures, time ----
    // False when the URL cannot be opened or the server answers 400 or more (text unchanged);
    // otherwise the body up to 512 000 bytes, cut at the first zero byte. timeoutMs per operation.
    static bool HttpGet(const std::string& url, std::string& text, int timeoutMs = 20000,
                        const std::string& user = "", const std::string& password = "");
    // The options of HttpGet, for a caller that adds a total deadline or a stop test to them.
    static kv::TextGetOptions HttpGetOptions(int timeoutMs = 20000, const std::string& user = "",
                                             const std::string& password = "");
    static std::string GetFileVersion(const std::string& path);
    static std::string GetAppVersion();
    static void ShowHelpTopic(const std::string& topic);
    static bool HelpFileExists();
    // Plays sound Name ("ALARM", "CAPTURE", "DEVERRALARM") from the program's "Sounds" folder.
    static void PlayWavResource(const std::string& name);
    // A picture from a bitmap header and its pixels; a null image when an input is missing or bad.
    static QImage BufferToBitmap(const uint8_t* pixels, size_t length, const TBitmapInfoHeader* header);
    static QImage DibToBitmap(const uint8_t* bits, const TBitmapInfoHeader* header);
    static int64_t TickMs();

    // Stored forms; any failure gives "".
    static std::string EncryptBase64(const std::string& text, uint16_t key);
    static std::string DecryptBase64(const std::string& text, uint16_t key);
    static std::string EncryptHex(const std::string& text, uint16_t key);
    static std::string DecryptHex(const std::string& text, uint16_t key);

    // Test hooks: the byte cap of HttpGet (512 000 in production).
    static void SetHttpGetCap(size_t bytes);
};

namespace kv {

// One GET of a text page through libcurl. The toolboxes' two HTTP helpers are this request with
// different options.
struct TextGetOptions {
    int timeoutMs = 20000;      // to connect, and for each wait for data (not the whole transfer)
    std::string user;           // Basic authorization, as one header line
    std::string password;
    bool authWithoutUser = false;   // also when only a password is given
    const char* userAgent = nullptr;
    bool direct = false;            // no proxy, whatever the environment says
    bool noCache = false;
    bool followRedirects = false;
    size_t cap = 64u * 1024 * 1024;
    bool keepFirstCapBytes = false;   // a longer body is cut to cap; else it fails the request
    bool cutAtZero = false;           // the text ends at its first zero byte
    long maxStatus = 299;             // a higher status fails the request
    long totalTimeoutMs = 0;          // the whole transfer, when > 0 (the owner's deadline)
    // True ends the transfer at once (a close, a deadline); an answer already in whole still counts.
    std::function<bool()> stopped;
};

// False when the URL is empty, the request cannot be made or fails, or the status is outside
// 200..maxStatus; text is then unchanged.
bool GetText(const std::string& url, std::string& text, const TextGetOptions& options);

}  // namespace kv
