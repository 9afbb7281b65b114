#pragma once
// The one writer of "alarm.db": an Alarm row for every alarm and a rec row for every finished
// normal recording; retention deletes. Any thread may call it; one lock serialises the statements.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/db_sqlite.h"
#include "platform/date_time.h"

class TAlarmDM {
public:
    // Opens or creates the database and runs UpgradeSchema. Throws std::runtime_error when the
    // database cannot be opened.
    explicit TAlarmDM(const std::string& dbPath);
    ~TAlarmDM();
    TAlarmDM(const TAlarmDM&) = delete;
    TAlarmDM& operator=(const TAlarmDM&) = delete;

    bool AddAlarm(const std::string& devId, kv::TDateTime dt, int trigger, int io, const std::string& action,
                  const std::string& devName, const std::string& savePath, const std::string& sensorName,
                  int sensorAction);
    bool AddRecord(const std::string& devId, kv::TDateTime dt, const std::string& fileName);
    // The same with the date as text ("yyyy-m-d h:mm:ss" or "yyyy-mm-dd hh:mm:ss"); False when it
    // is no date.
    bool AddAlarm(const std::string& devId, const std::string& dt, int trigger, int io, const std::string& action,
                  const std::string& devName, const std::string& savePath, const std::string& sensorName,
                  int sensorAction);
    bool AddRecord(const std::string& devId, const std::string& dt, const std::string& fileName);
    static bool ParseDateText(const std::string& text, kv::TDateTime& dt);
    // Rows at or before midnight (today - days) go; errors are ignored. Today comes from `now`.
    void DeleteAlarmsBefore(int days, kv::TDateTime now);
    void DeleteRecordsBefore(int days, kv::TDateTime now);
    void DeleteAlarmsBefore(int days);
    void DeleteRecordsBefore(int days);

    // History forms: rows marked read, rows deleted by their key. False on a database error.
    bool MarkAlarmsRead(const std::vector<int64_t>& autoIds);
    bool DeleteRecRow(int64_t id);
    bool DeleteAlarmRow(int64_t autoId);
    // The storage manager deleted the day folder `folder`: the rows of the recordings below it
    // that are gone go too (a file still being written stays, and so does its row). Answers the
    // rows deleted, -1 on a database error.
    int DeleteRecordsOfGoneFiles(const std::string& folder);

    // The name the newest alarm row of the device was written with; False when no row has one.
    bool StoredDevName(const std::string& devId, std::string& name);

    const std::string& FileName() const { return db_.Path(); }

    // Dates in the tables: "yyyy-MM-dd hh:mm:ss", zero-padded, local time, so they sort as text.
    static std::string DateText(kv::TDateTime dt);

private:
    void CreateSchema();
    void UpgradeSchema();
    std::mutex lock_;
    kv::SqliteDb db_;
};

extern TAlarmDM* GAlarmDM;
