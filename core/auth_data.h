#pragma once
// Operators, rights and the users database "set.db" (tables users, Devs, options), plus the
// per-device INI files that mirror the Options column while the program runs.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/db_sqlite.h"

// Right bits of users.auth; the same numbers are used by every check.
constexpr int Auth_AddSub = 1;
constexpr int Auth_View = 2;
constexpr int Auth_SetDev = 4;
constexpr int Auth_ViewHis = 8;
constexpr int Auth_SetSys = 16;
constexpr int Auth_LogView = 32;
constexpr int Auth_LogMgr = 64;
constexpr int Auth_Close = 128;
constexpr int Auth_ViewAlarm = 256;
constexpr int Auth_DelAlarm = 512;
constexpr int Auth_DelRec = 1024;
constexpr int Auth_AddDev = 2048;
constexpr int Auth_Super = -1;

// Current operator, program-wide. Texts are read from worker threads, so they sit behind a lock.
extern std::atomic<int> GCurUserRights;
std::string GetCurUserName();          // initially "admin"
void SetCurUserName(const std::string& name);
std::string GetCurUserDevs();          // ";id1;id2;" (each ID bounded by ";")
void SetCurUserDevs(const std::string& devs);

// One row of table Devs.
struct TDevRow {
    std::string name;
    int devtype = 0;          // 0 = group
    std::string username;     // address key (host or ID), or the cloud ID
    std::string szgroup;      // parent group ID; empty at the top level
    std::string acc;
    std::string pwd;          // stored form
    std::string Options;      // the per-device INI text
    int ord = 0;
    std::string ID;
    std::string Proxys;
    int ConnMode = 0;
};

// One device of the cloud account's list, as the login copies it into Devs.
struct TCloudDevRow {
    std::string name;
    std::string id;
    std::string user;
    std::string password;     // clear text; stored enciphered
    int type = 922;
};

class TAuthData {
public:
    // Opens "set.db" (creating the tables and seed rows when missing) and brings Devs to the
    // current layout unless the edition code lies in 5000..5999. Throws std::runtime_error when the
    // database cannot be opened.
    TAuthData(const std::string& dbPath, int verType);
    ~TAuthData();
    TAuthData(const TAuthData&) = delete;
    TAuthData& operator=(const TAuthData&) = delete;

    // Rights (class methods, any caller).
    static bool IsSuper(int rights);
    static bool HasRight(int rights, int mask);
    static bool CheckRight(int mask, bool showMessage);
    static bool CheckDeviceAccess(const std::string& deviceId, bool showMessage);

    // Options; keys compare without regard to case; setters never add a row.
    int GetOptionInt(const std::string& key, int def);
    std::string GetOptionStr(const std::string& key, const std::string& def);
    bool SetOptionInt(const std::string& key, int value);
    bool SetOptionStr(const std::string& key, const std::string& value);

    // Device rows by ID (without regard to case). Column must be one of the Devs columns.
    std::string GetDevField(const std::string& id, const std::string& column, const std::string& def);
    int GetDevFieldInt(const std::string& id, const std::string& column, int def);
    bool SetDevField(const std::string& id, const std::string& column, const std::string& text);
    bool SetDevFieldInt(const std::string& id, const std::string& column, int value);
    std::string GetDevName(const std::string& id);
    // The device's name in Devs, else the name its newest kept-aside row had (a device of another
    // account, or one removed from the account's list). False when neither table knows the ID.
    bool LastDevName(const std::string& id, std::string& name);
    // The last name of a device deleted through the device list (see DeleteDevRowKeepName). False
    // when no device of that ID was deleted so.
    bool GoneDevName(const std::string& id, std::string& name);
    // Finds the row whose username is CloudID; its ID goes to *rowId when given.
    bool LocateCloudDev(const std::string& cloudId, std::string* rowId = nullptr);
    bool UserExists(const std::string& name);
    std::string GetDevIdNameList();   // ";" + (ID + "\x05" + name + ";") for every device row

    // Whole rows, for the device tree and the device dialogs.
    std::vector<TDevRow> GetDevRows();                          // all, ordered by ord
    std::vector<TDevRow> GetDevRowsOfGroup(const std::string& groupId);  // "" = top level
    bool GetDevRow(const std::string& id, TDevRow& row);
    bool AppendDevRow(const TDevRow& row);
    bool DeleteDevRow(const std::string& id);
    // Deletes a device's row as the user's Delete does: its last name stays (table GoneDevs) for
    // the histories and the log that keep its ID, and its ID is never given to another device.
    bool DeleteDevRowKeepName(const std::string& id);
    bool DevIdExists(const std::string& id);

    // Stored passwords: settings key of the stream cipher, then Base64.
    static std::string EncryptPwd(const std::string& clear);
    static std::string DecryptPwd(const std::string& stored);

    // Per-device INI files in GAppPath + folder + "/", named by the device's safe file name.
    bool ExportDevIniFiles(const std::string& folder);
    bool ImportDevIniFile(const std::string& id, const std::string& folder);
    // Imports every file; deletes a file only when its import succeeded and the folder only when
    // every file was imported. True when nothing failed.
    bool ImportDevIniFiles(const std::string& folder, bool deleteFolder);

    // Replaces the device rows with the cloud account's list in one transaction: rows of no cloud
    // device (groups excepted) go, matching rows are edited in place, new ones appended, ord = list
    // position. A row that goes while it has a cloud ID is kept aside (table KeptDevs) for the
    // account whose rows Devs held, and comes back whole when a later list of that account names
    // that ID again. Each account keeps its own row of a camera two accounts list: the other's row
    // is kept aside and the one signing in gets its own back, or a new row. A matched row keeps its
    // own type and device account: the list gives every device the P2P type and the default
    // account. False (nothing changed) when any statement fails. An empty Account is an account
    // not known, whose rows are kept for no one.
    // Whose rows Devs holds is the account of the last synchronisation; in a file from before that
    // was kept, AutoSignIn (the automatic sign-in stored before this one), else the one account
    // SignInNames (every sign-in name stored before this one) and the kept rows name, when they
    // name one alone. A row whose account nothing tells is kept aside for no one and comes back
    // only to an account that is the only one this file and SignInNames know: a row never goes to
    // an account merely because it signed in first or its name was remembered first.
    bool SyncCloudDevices(const std::vector<TCloudDevRow>& list, const std::string& Account = "",
                          const std::vector<std::string>& SignInNames = {}, const std::string& AutoSignIn = "");
    // A camera the signed-in Account adds again: the row kept aside for that account comes back
    // whole (ID, name, type, settings), placed in GroupId, with the device account and stored
    // password just entered (an empty one keeps the row's). True with its ID in RowId; False (nothing changed) when the account
    // keeps no row of CloudId or a statement fails.
    bool RestoreKeptDev(const std::string& CloudId, const std::string& Account, const std::string& GroupId,
                        const std::string& Acc, const std::string& StoredPwd, std::string& RowId);

    // Program folder used for the per-device files; defaults to GAppPath.
    void SetAppPath(const std::string& appPath);
    const std::string& FileName() const { return db_.Path(); }
    kv::SqliteDb& Db() { return db_; }   // callers hold Lock() around its use
    std::recursive_mutex& Lock() { return lock_; }

private:
    void CreateSchema();
    void UpgradeDevsTable();
    std::string DevFolder(const std::string& folder) const;
    // `unchanged`: the row's text as it stands; a file holding the same text writes nothing.
    bool ImportFileLocked(const std::string& id, const std::string& path, const std::string* unchanged = nullptr);
    // The device rows by the names of their settings files, read once for a whole folder.
    struct TFileRowIds {
        std::map<std::string, std::string> exact, caseless;
        std::map<std::string, std::string> options;   // by ID: the text each row holds
        std::string Find(const std::string& fileName) const;
    };
    TFileRowIds RowIdsByFileName();
    // Under the lock, inside the synchronisation's transaction.
    bool KeepAsideLocked(const std::string& id, const std::string& account);
    // Device rows of Devs and KeptDevs that name their camera by another form of its address (a
    // web address an older program stored) get the ID the cloud account knows it by.
    bool CloudIdsToCloudFormLocked();
    // The kept row of a cloud device for an account: its own, else (when Unassigned) one that has
    // no account. An empty account has only the latter.
    bool FindKeptLocked(const std::string& cloudId, const std::string& account, bool unassigned, std::string& keptId);
    bool RestoreKeptLocked(const std::string& cloudId, const std::string& account, bool unassigned, std::string& rowId,
                           bool& restored);
    // True when Account is the one account that Known and the kept rows name.
    bool OnlyKnownAccountLocked(const std::string& account, const std::vector<std::string>& known);

    std::recursive_mutex lock_;
    kv::SqliteDb db_;
    std::string appPath_;
};

extern TAuthData* GAuthData;
