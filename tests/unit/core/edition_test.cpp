/*
 * Checks the edition file, an INI whose section name, key names and values are settings-key
 * ciphertext written as upper-case hex and read through GetOemStr and GetOemInt. Each test writes
 * into its own ProgramFolder, using WriteEditionFile, the mkedition tool, or hand-built text for
 * damaged values. The tests cover the per-language file choice, the defaults used for absent or
 * empty values, and file permissions.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/edition.h"
#include "core/encodings.h"
#include "core_fixture.h"
#include "platform/ini_file.h"

namespace {

// Builds a stored value the way the file holds it: encrypted with the settings key, then written
// as hex.
std::string Hex(const std::string& plain) { return StrToHexStr(Encrypt(plain, kv::cipher::kSettingsKey)); }

}  // namespace

// Key names are lower-cased before they are encrypted, since "vertype" and "VerType" give the same
// name, and an empty name gives an empty string.
TEST(Edition, FileLayoutMatchesTheCipherVectors) {
    EXPECT_EQ(OemSectionName(), "6F9D311F45C1AA");
    EXPECT_EQ(OemKeyName("vertype"), "4A47E95091F743");
    EXPECT_EQ(OemKeyName("VerType"), "4A47E95091F743");
    EXPECT_EQ(OemKeyName(""), "");
    ProgramFolder folder;
    folder.Edition("oemopt.dat", {{"vertype", "1033"}});
    kv::IniFile ini(folder.Path("oemopt.dat"));
    EXPECT_EQ(ini.ReadString("6F9D311F45C1AA", "4A47E95091F743", ""), "0DC2CD79");
}

TEST(Edition, MkeditionRoundTripsEveryOption) {
    ProgramFolder folder;
    const std::vector<std::pair<std::string, std::string>> options = {
        {"vertype", "4105"}, {"dnsvertype", "3"}, {"proxy", "relay.example"}, {"OEMID", "K2"}, {"psd", "1"},
        {"Lan", "EN"}, {"checkdevfactory", "0"}, {"P2PServer", "127.0.0.1:40000"},
        {"title", "Korvelin2 \xE7\x9B\x91\xE6\x8E\xA7 = test"}, {"AVIPUBLISH", "0"}, {"website", "http://w.example/"},
        {"webservice", "http://127.0.0.1:1/"}, {"serverwebsite", "s"}, {"DNSServer", "d"}, {"firmwareservice", "f"},
        {"appsite", "a"}, {"usesms", "1"}, {"usesyssmtp", "1"}, {"smtp_server", "smtp.example"},
        {"smtp_sender", "me@example"}, {"smtp_acc", "acc"}, {"smtp_pwd", "p;w=d"}, {"smtp_port", "465"},
        {"smtp_needauth", "0"},
    };
    std::string plain = "[Setting]\n";
    for (auto& [k, v] : options) plain += k + "=" + v + "\n";
    folder.Write("plain.ini", plain);
    // The tool reads plain.ini, applies --set on top of it and writes oemopt.dat; the paths are
    // single-quoted for the shell.
    const std::string tool = std::string(KV_BINARY_DIR) + "/tools/mkedition/mkedition";
    const std::string cmd = tool + " --in '" + folder.Path("plain.ini") + "' --set smtp_port=587 '" +
                            folder.Path("oemopt.dat") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (auto& [k, v] : options) {
        // Every option reads back as written except smtp_port, where --set replaces the 465 from
        // the input file.
        std::string expected = k == "smtp_port" ? "587" : v;
        EXPECT_EQ(GetOemStr(k, "?"), expected) << k;
    }
    EXPECT_EQ(GetOemInt("smtp_port", 25), 587);
    EXPECT_EQ(GetOemInt("vertype", 0), 4105);
    // Files holding secrets are the operator's alone.
    EXPECT_EQ(std::system(("test \"$(stat -c %a '" + folder.Path("oemopt.dat") + "')\" = 600").c_str()), 0);
}

// oemopt_<code>.dat is used when it exists for the current GLangCode, otherwise oemopt.dat, and
// this is decided again on every call.
TEST(Edition, LanguageFileIsChosenAtEveryLookup) {
    ProgramFolder folder;
    folder.Edition("oemopt_en.dat", {{"title", "english"}});
    folder.Edition("oemopt.dat", {{"title", "plain"}});
    GLangCode = "en";
    EXPECT_EQ(GetOemStr("title"), "english");
    GLangCode = "cn";
    EXPECT_EQ(GetOemStr("title"), "plain");
    GLangCode = "../x";  // never part of a path
    EXPECT_EQ(GetOemStr("title"), "plain");
}

TEST(Edition, DefaultsAndDamagedValues) {
    ProgramFolder folder;
    // The file is built by hand with damaged values: empty, not hex, odd length, and numbers with
    // a sign or a leading blank.
    folder.Write("oemopt.dat", "[" + OemSectionName() + "]\n" +                      //
                                   OemKeyName("intabc") + "=" + Hex("abc") + "\n" +    //
                                   OemKeyName("intempty") + "=\n" +                    //
                                   OemKeyName("textempty") + "=\n" +                   //
                                   OemKeyName("nothex") + "=0G0G\n" +                  //
                                   OemKeyName("odd") + "=ABC\n" +                      //
                                   OemKeyName("neg") + "=" + Hex("-12") + "\n" +       //
                                   OemKeyName("blank") + "=" + Hex(" 12") + "\n");
    // Text that is not a number gives 0, not the default; the default is used only when the key is
    // absent or the value is empty, "-12" parses, " 12" gives 0, and so does an empty name.
    struct IntCase { const char* name; int def; int expected; } ints[] = {
        {"intabc", 5, 0}, {"absent", 5, 5}, {"intempty", 5, 5}, {"nothex", 5, 0}, {"neg", 5, -12},
        {"blank", 5, 0}, {"", 5, 0},
    };
    for (auto& c : ints) EXPECT_EQ(GetOemInt(c.name, c.def), c.expected) << c.name;
    // For text, an empty value or an absent key gives the default, while a value that is not valid
    // hex gives "".
    struct StrCase { const char* name; const char* expected; } strs[] = {
        {"textempty", "dflt"}, {"absent", "dflt"}, {"nothex", ""}, {"odd", ""}, {"", ""},
    };
    for (auto& c : strs) EXPECT_EQ(GetOemStr(c.name, "dflt"), c.expected) << c.name;
}

TEST(Edition, NoFileGivesEveryDefault) {
    ProgramFolder folder;
    EXPECT_EQ(GetOemInt("AVIPUBLISH", 1), 1);
    EXPECT_EQ(GetOemStr("Lan", "cn"), "cn");
    EXPECT_EQ(GetOemStr("P2PServer", kDefaultP2PServer), kDefaultP2PServer);
    EXPECT_EQ(std::string(kDefaultP2PServer).size(), 84u);
}
