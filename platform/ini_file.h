#pragma once
// INI files with the semantics of the Windows private-profile functions plus what the VCL
// TIniFile adds: names compare without case, values are trimmed and lose one pair of outer
// quotes, the first of duplicate sections/keys wins, writes go to disk before the call returns.
//
// Every IniFile on one path shares one parsed model under one mutex; the model is re-read
// when the file's size or mtime changed, so files written whole by someone else are seen.
// Text is UTF-8 throughout; a leading UTF-8 BOM is skipped.

#include <memory>
#include <string>
#include <vector>

namespace kv {

class IniModel;  // shared per path, defined in ini_file.cpp

class IniFile {
public:
    // Once: the file is checked on disk at the first call only; later calls use what was read
    // then (and what writes through any IniFile of this process made since). For loading many
    // settings in one go, where a check per key would cost a stat each.
    enum class Refresh { EveryCall, Once };
    explicit IniFile(std::string fileName, Refresh refresh = Refresh::EveryCall);
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    const std::string& FileName() const { return fileName_; }

    // Missing file, section or key -> Default. A key present with an empty value gives ""
    // from ReadString but Default from the typed reads.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    // Decimal with optional sign, "$"/"0x"/"0X" hexadecimal of up to 8 digits (wraps to
    // signed 32 bits); anything else or out of range -> Default.
    int ReadInteger(const std::string& section, const std::string& key, int defaultValue) const;
    // ReadInteger(default ? 1 : 0) != 0.
    bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;
    // "." or "," as decimal separator; invalid or empty -> Default.
    double ReadFloat(const std::string& section, const std::string& key, double defaultValue) const;

    // False when the value holds CR or LF (it could not be read back), when the section or key
    // name is empty after trimming, or when the file cannot be written (e.g. missing folder).
    bool WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool WriteInteger(const std::string& section, const std::string& key, int value);
    bool WriteBool(const std::string& section, const std::string& key, bool value);  // "1"/"0"
    bool WriteFloat(const std::string& section, const std::string& key, double value);  // "." separator

    // Every section header in file order, duplicates and empty sections included.
    std::vector<std::string> ReadSections() const;
    // Key names of the first occurrence of the section, in file order, duplicates included.
    std::vector<std::string> ReadSection(const std::string& section) const;
    // "key=value" per key of ReadSection, the value read through ReadString.
    std::vector<std::string> ReadSectionValues(const std::string& section) const;

    // Removes every occurrence of the section. Never creates a missing file.
    bool EraseSection(const std::string& section);
    // Removes every occurrence of the key within the section's first occurrence.
    bool DeleteKey(const std::string& section, const std::string& key);

    bool ValueExists(const std::string& section, const std::string& key) const;
    // True only when the section has at least one key (an empty section is still listed by
    // ReadSections).
    bool SectionExists(const std::string& section) const;

    void UpdateFile() {}  // writes are already on disk

    // Creates the file empty with mode 0600 when missing, and sets mode 0600 when present, so
    // that files holding secrets are never readable by others. False when it cannot.
    static bool CreatePrivate(const std::string& fileName);

private:
    void RefreshModel() const;   // with the model's mutex held

    std::string fileName_;
    std::shared_ptr<IniModel> model_;
    Refresh refresh_ = Refresh::EveryCall;
    mutable bool checked_ = false;   // under the model's mutex
};

}  // namespace kv
