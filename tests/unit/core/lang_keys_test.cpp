// Every IDS_ key the code and the device-type table name, in both shipped language files; both
// files with the same keys, each written so that the reader gives it as meant.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "platform/ini_file.h"
#include "platform/strings.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = KV_SOURCE_DIR;

// Quoted IDS_ keys in the product sources (tests use keys of their own).
std::map<std::string, std::string> KeysInSources() {
    std::map<std::string, std::string> keys;  // key -> first file naming it
    const std::regex quoted("\"(IDS_[A-Za-z0-9_]+)\"");
    for (const auto& top : fs::directory_iterator(kSource)) {
        const std::string name = top.path().filename().string();
        if (!top.is_directory() || name.empty() || name[0] == '.' || name == "build" || name == "tests" ||
            name == "resources" || name == "cmake" || name == "scripts")
            continue;
        for (const auto& e : fs::recursive_directory_iterator(top.path())) {
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
            std::ifstream in(e.path());
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string text = ss.str();
            for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) {
                std::string key = (*it)[1];
                if (key.back() == '_') continue;  // a prefix the code completes
                keys.emplace(key, fs::relative(e.path(), kSource).string());
            }
        }
    }
    // The device-type table names its captions by key too.
    kv::IniFile types(kSource + "/resources/DevType.dat");
    for (const auto& section : types.ReadSections()) {
        const std::string caption = types.ReadString(section, "caption", "");
        if (kv::LowerCase(caption).rfind("ids_", 0) == 0) keys.emplace(caption, "resources/DevType.dat [" + section + "]");
    }
    return keys;
}

std::set<std::string> KeysOf(const kv::IniFile& ini, const std::string& section) {
    std::set<std::string> keys;
    for (const auto& k : ini.ReadSection(section)) keys.insert(kv::LowerCase(k));
    return keys;
}

}  // namespace

TEST(LanguageFiles, EveryKeyOfTheCodeIsInBothFiles) {
    const auto keys = KeysInSources();
    ASSERT_FALSE(keys.empty());
    for (const char* file : {"Korvelin2.len", "Korvelin2.lcn"}) {
        kv::IniFile ini(kSource + "/resources/" + file);
        std::string missing;
        for (const auto& [key, where] : keys)
            if (ini.ReadString("StrRes", key, "").empty()) missing += "\n  " + key + " (" + where + ")";
        EXPECT_TRUE(missing.empty()) << file << " lacks:" << missing;
    }
}

TEST(LanguageFiles, BothFilesHoldTheSameKeys) {
    kv::IniFile en(kSource + "/resources/Korvelin2.len");
    kv::IniFile cn(kSource + "/resources/Korvelin2.lcn");
    std::set<std::string> sections;
    for (const auto& s : en.ReadSections()) sections.insert(kv::LowerCase(s));
    for (const auto& s : cn.ReadSections()) sections.insert(kv::LowerCase(s));
    ASSERT_TRUE(sections.count("strres"));
    for (const auto& section : sections) {
        auto a = KeysOf(en, section), b = KeysOf(cn, section);
        std::string onlyEn, onlyCn;
        for (const auto& k : a)
            if (!b.count(k)) onlyEn += " " + k;
        for (const auto& k : b)
            if (!a.count(k)) onlyCn += " " + k;
        EXPECT_TRUE(onlyEn.empty()) << "[" << section << "] only in Korvelin2.len:" << onlyEn;
        EXPECT_TRUE(onlyCn.empty()) << "[" << section << "] only in Korvelin2.lcn:" << onlyCn;
    }
}

// The reader keeps the first of two lines with one key, so a second text for a key is never shown:
// a key is named once per section, across repeated section heads too.
TEST(LanguageFiles, NoKeyIsWrittenTwice) {
    for (const char* file : {"Korvelin2.len", "Korvelin2.lcn"}) {
        std::ifstream in(kSource + "/resources/" + file);
        ASSERT_TRUE(in) << file;
        std::map<std::string, int> firstLine;  // "section/key" -> line
        std::string section, line, twice;
        for (int n = 1; std::getline(in, line); ++n) {
            line = kv::Trim(line);
            if (line.empty() || line[0] == ';') continue;
            if (line[0] == '[') {
                section = kv::LowerCase(line.substr(1, line.find(']') - 1));
                continue;
            }
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = section + "/" + kv::LowerCase(kv::Trim(line.substr(0, eq)));
            const auto [it, fresh] = firstLine.emplace(key, n);
            if (!fresh) twice += "\n  " + key + " (lines " + std::to_string(it->second) + ", " + std::to_string(n) + ")";
        }
        EXPECT_TRUE(twice.empty()) << file << " names keys twice:" << twice;
    }
}

// The reader trims the blanks around a value, as the Windows profile functions do: a text that must
// begin or end with a blank writes it as "$b" ("Korvelin2" + " alarm", not "Korvelin2alarm").
TEST(LanguageFiles, NoTextBeginsOrEndsWithABlankTheReaderWouldDrop) {
    for (const char* file : {"Korvelin2.len", "Korvelin2.lcn"}) {
        std::ifstream in(kSource + "/resources/" + file);
        ASSERT_TRUE(in) << file;
        std::string line, lost;
        for (int n = 1; std::getline(in, line); ++n) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string trimmed = kv::Trim(line);
            if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '[') continue;
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string value = line.substr(eq + 1);
            if (!value.empty() && kv::Trim(value) != value) lost += "\n  line " + std::to_string(n) + ": " + line;
        }
        EXPECT_TRUE(lost.empty()) << file << " has blanks the reader drops:" << lost;
    }
}
