/*
 * Checks LoadGlobalSettings and the helpers built on it. The cases cover defaults with no files,
 * the edition files oemopt*.dat and Option.ini, the bounds of the screen index and the overlay
 * font's styles and sizes. They also cover seeding the data folder, the file mode of Option.ini,
 * command-line and proxy helpers, and the single-instance lock. Each case makes its own
 * ProgramFolder, writes only the files it needs, loads the settings and reads the globals back. An
 * Option.ini value, where one is present, wins over the edition's, as the proxy case shows.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <QFont>

#include "core/settings.h"
#include "core_fixture.h"
#include "platform/ini_file.h"

TEST(GlobalSettings, DefaultsWithoutAnyFile) {
    ProgramFolder folder;
    // The argument is the number of monitors, which bounds the screen index.
    LoadGlobalSettings(1);
    EXPECT_EQ(GLangCode.get(), "cn");
    EXPECT_EQ(GVerType, 0);
    EXPECT_EQ(GDnsVerType, 0);
    EXPECT_TRUE(GOemId.empty());
    EXPECT_FALSE(GPsdFlag);
    EXPECT_TRUE(GCheckDevFactory);
    EXPECT_EQ(GP2PServer.get(), kDefaultP2PServer);
    EXPECT_TRUE(GProxyHost.empty());
    EXPECT_EQ(GProxyPort, 808);
    EXPECT_EQ(GRecSecTime, 60);
    EXPECT_FALSE(GAutoDecRate);
    EXPECT_DOUBLE_EQ(GAutoDecRateNum, 0.3);
    EXPECT_EQ(GAutoTurnTime, 10);
    EXPECT_EQ(GErrAlarmTime, 60);
    EXPECT_FALSE(GAlarmSound);
    EXPECT_TRUE(GVideoFixRatio);
    EXPECT_EQ(GScreenIndex, 0);
    EXPECT_TRUE(GShowFps);
    EXPECT_TRUE(GShowRate);
    EXPECT_EQ(GShowKey, 80);
    EXPECT_TRUE(GShowVideo);
    EXPECT_FALSE(GVideoCache);
    EXPECT_FALSE(GPaintShowTitle);
    EXPECT_TRUE(GPaintShowStatus);
    TOverlayOptions ov = GOverlay;
    EXPECT_TRUE(ov.ShowName);
    EXPECT_TRUE(ov.ShowStamp);
    EXPECT_EQ(ov.NamePos, 0);
    EXPECT_EQ(ov.StampPos, 6);
    EXPECT_EQ(ov.ptNameOffset.x, 4);
    EXPECT_EQ(ov.ptStampOffset.y, 4);
    EXPECT_EQ(ov.Font.Name, "Tahoma");
    EXPECT_EQ(ov.Font.Color, 255);
    EXPECT_EQ(ov.Font.Size, 10);
    EXPECT_EQ(ov.Font.Height, -13);
    EXPECT_EQ(ov.Font.Style, 0);
}

TEST(GlobalSettings, LanguageSwitchesTheEditionFileMidLoad) {
    ProgramFolder folder;
    // The en edition file sets Lan to DE while loading, so oemopt_de.dat is read next. Its
    // P2PServer Y wins over X, while vertype 1033 from the first file stays.
    folder.Edition("oemopt_en.dat", {{"vertype", "1033"}, {"Lan", "DE"}, {"P2PServer", "X"}});
    folder.Edition("oemopt_de.dat", {{"P2PServer", "Y"}});
    LoadGlobalSettings(1);
    EXPECT_EQ(GVerType, 1033);
    EXPECT_EQ(GLangCode.get(), "de");
    EXPECT_EQ(GP2PServer.get(), "Y");
}

TEST(GlobalSettings, ProxyFromEditionAndOptionIni) {
    // An empty Option.ini keeps the edition's proxy, a ProxyIP that is present but empty clears
    // it, and a value replaces it.
    struct Case { const char* ini; const char* expected; } cases[] = {
        {"", "p.example"}, {"[Global]\nProxyIP=\n", ""}, {"[Global]\nProxyIP=q\n", "q"},
    };
    for (auto& c : cases) {
        ProgramFolder folder;
        folder.Edition("oemopt.dat", {{"proxy", "p.example"}});
        folder.Write("Option.ini", c.ini);
        LoadGlobalSettings(1);
        EXPECT_EQ(GProxyHost.get(), c.expected) << c.ini;
    }
}

TEST(GlobalSettings, ScreenIndexOutsideTheMonitorsIsZero) {
    // Negative indexes and indexes at or beyond the monitor count fall back to 0: 3 of 2 and 1 of
    // 1 both give 0.
    struct Case { int stored; int screens; int expected; } cases[] = {{3, 2, 0}, {-1, 2, 0}, {1, 2, 1}, {1, 1, 0}};
    for (auto& c : cases) {
        ProgramFolder folder;
        folder.Write("Option.ini", "[Global]\nScreen=" + std::to_string(c.stored) + "\n");
        LoadGlobalSettings(c.screens);
        EXPECT_EQ(GScreenIndex, c.expected) << c.stored << " of " << c.screens;
    }
    // Without a count the desktop services tell how many monitors there are.
    ProgramFolder folder;
    folder.desktop.SetScreens({QRect(0, 0, 800, 600), QRect(800, 0, 800, 600)});
    folder.Write("Option.ini", "[Global]\nScreen=1\n");
    // With no count given, the desktop stub's two screens set the bound, so index 1 is kept.
    LoadGlobalSettings();
    EXPECT_EQ(GScreenIndex, 1);
}

TEST(GlobalSettings, OverlayFontStylesAndSize) {
    // Each fs key's value is a bit number and sets 1 shifted by that value, whatever the key's
    // name. -1 is ignored, 5 sets 32, and the last case sets bits 0 to 3 for 15.
    struct Case { const char* keys; int style; } cases[] = {
        {"Font.fsBold=0\nFont.fsItalic=-1\n", 1},   // bold, upright
        {"Font.fsBold=1\n", 2},                      // the value decides: italic
        {"Font.fsBold=5\n", 32},                     // no visible style
        {"", 0},
        {"Font.fsBold=0\nFont.fsItalic=1\nFont.fsUnderline=2\nFont.fsStrikeOut=3\n", 15},
    };
    for (auto& c : cases) {
        ProgramFolder folder;
        // The stored Height of -20 is replaced: the height is computed from Size 10 as -13.
        folder.Write("Option.ini", std::string("[OverlayFont]\nFont.Height=-20\nFont.Size=10\nFont.Color=65280\n") + c.keys);
        LoadGlobalSettings(1);
        TOverlayFont f = GOverlay.get().Font;
        EXPECT_EQ(f.Style, c.style) << c.keys;
        EXPECT_EQ(f.Size, 10);
        EXPECT_EQ(f.Height, -13) << "the size is applied last";
        EXPECT_EQ(f.Color, 65280);
    }
    ProgramFolder folder;
    folder.Write("Option.ini", "[OverlayFont]\nFont.fsBold=0\nFont.fsUnderline=2\nFont.Name=Liberation Sans\n");
    LoadGlobalSettings(1);
    TOverlayLogFont lf = OverlayFontToLogFont();
    // Bold gives weight 700, and the plain font below gives 300.
    EXPECT_EQ(lf.Weight, 700);
    EXPECT_TRUE(lf.Underline);
    EXPECT_FALSE(lf.Italic);
    EXPECT_EQ(lf.Height, -13);
    EXPECT_EQ(lf.FaceName, "Liberation Sans");
    QFont qf = OverlayQFont(GOverlay.get().Font);
    EXPECT_TRUE(qf.bold());
    // The pixel size comes from the size in points. The expected values fit size×96/72 rounded: 10
    // gives 13 and 20 gives 27.
    EXPECT_EQ(qf.pixelSize(), 13);
    // Strike-out and fixed pitch never reach the overlay; the point size decides its height.
    TOverlayFont styled;
    styled.Style = 1 | 8;
    styled.Pitch = 2;
    styled.Size = 20;
    styled.Height = -13;
    styled.Name = "Liberation Mono";
    const QFont sf = OverlayQFont(styled);
    EXPECT_TRUE(sf.bold());
    EXPECT_FALSE(sf.strikeOut());
    EXPECT_FALSE(sf.fixedPitch());
    EXPECT_EQ(sf.pixelSize(), 27);
    ProgramFolder plain;
    LoadGlobalSettings(1);
    EXPECT_EQ(OverlayFontToLogFont().Weight, 300);
    // A size whose height does not fit an int gives the overflow answer, not a wrapped height.
    for (const char* size : {"1610612736", "-1610612736", "2147483647"}) {
        ProgramFolder huge;
        huge.Write("Option.ini", std::string("[OverlayFont]\nFont.Size=") + size + "\n");
        LoadGlobalSettings(1);
        EXPECT_EQ(GOverlay.get().Font.Height, 1) << size;
        EXPECT_GT(OverlayQFont(GOverlay.get().Font).pixelSize(), 0) << size;
    }
}

TEST(GlobalSettings, DataFolderIsSeededOnce) {
    ProgramFolder folder;
    folder.Edition("oemopt.dat", {{"title", "Korvelin2"}});
    LoadGlobalSettings(1);
    std::string first = GOptionIni->ReadString("DataFolder", "1", "");
    ASSERT_FALSE(first.empty());
    // The last 10 characters show that the seeded folder ends with the edition title and a slash.
    EXPECT_EQ(first.substr(first.size() - 10), "Korvelin2/");
    GOptionIni->WriteString("DataFolder", "1", "/data/mine/");
    // A value that already exists is kept, not seeded again.
    InitDataFolder();
    EXPECT_EQ(GOptionIni->ReadString("DataFolder", "1", ""), "/data/mine/");
    // An edition title cannot lead the data folder out of the documents folder.
    ProgramFolder other;
    other.Edition("oemopt.dat", {{"title", ".."}});
    LoadGlobalSettings(1);
    std::string seeded = GOptionIni->ReadString("DataFolder", "1", "");
    // The title ".." does not appear in the seeded path.
    EXPECT_EQ(seeded.find(".."), std::string::npos) << seeded;
}

TEST(GlobalSettings, OptionIniIsPrivate) {
    ProgramFolder folder;
    // stat -c %a prints the octal mode, and the shell test exits 0 only for 600: read and write
    // for the owner alone.
    EXPECT_EQ(std::system(("test \"$(stat -c %a '" + folder.Path("Option.ini") + "')\" = 600").c_str()), 0);
}

TEST(GlobalSettings, Routines) {
    ProgramFolder folder;
    // The argument matches "autorun" regardless of surrounding spaces and case. A longer word does
    // not match, and no arguments gives false.
    struct AutoRun { std::vector<std::string> args; bool expected; } runs[] = {
        {{" autorun "}, true}, {{"AutoRun", "x"}, true}, {{"AutoRunX"}, false}, {{}, false},
    };
    for (auto& c : runs) {
        SetCommandLine(c.args);
        EXPECT_EQ(IsAutoRun(), c.expected) << (c.args.empty() ? "" : c.args[0]);
    }
    SetCommandLine({});
    // Port 80 is left out of the address, while 808 is appended. hostOnly gives just the host. The
    // domain drops the first label and keeps the leading dot, and a single-label host is returned
    // as it is.
    struct Proxy { const char* host; int port; bool hostOnly; const char* address; const char* domain; } proxies[] = {
        {"a.b.c", 80, false, "a.b.c", ".b.c"},
        {"a.b.c", 808, false, "a.b.c:808", ".b.c"},
        {"abc", 808, true, "abc", "abc"},
    };
    for (auto& c : proxies) {
        GProxyHost = c.host;
        GProxyPort = c.port;
        EXPECT_EQ(GetProxyAddress(c.hostOnly), c.address);
        EXPECT_EQ(GetProxyHostDomain(), c.domain);
    }
    // Resets the proxy globals so that later cases see the defaults.
    GProxyHost = "";
    GProxyPort = 808;
}

TEST(SingleInstance, ProgramFoldersNeverCollide) {
    ProgramFolder folder;
    // Different program folders have different lock files, so both checks succeed and no message
    // box appears.
    EXPECT_TRUE(CheckSingleInstance());
    EXPECT_TRUE(folder.desktop.MessageBoxes().empty());
    ProgramFolder other;
    EXPECT_TRUE(CheckSingleInstance());
    EXPECT_TRUE(other.desktop.MessageBoxes().empty());
}

TEST(SingleInstance, LockHeldElsewhereRefusesWithTheTitle) {
    ProgramFolder folder;
    folder.Write("Korvelin2.len", "[StrRes]\nIDS_ALREADYRUN=%s runs already\n");
    folder.Edition("oemopt.dat", {{"title", "Kv"}});
    // Another process holds the lock file.
    const std::string lock = folder.Path("Korvelin2.lock");
    // Mode "w" makes the test's pipe the shell's stdin, so flock holds the exclusive lock while
    // "read x" waits for a line.
    FILE* holder = popen(("flock -x '" + lock + "' -c 'read x'").c_str(), "w");
    ASSERT_NE(holder, nullptr);
    // Wait (bounded) until the other process holds the lock.
    bool held = false;
    for (int i = 0; i < 500 && !held; ++i) {
        // flock -n fails when the lock cannot be taken at once, so a non-zero exit means the other
        // process holds it. Up to 500 tries of 10 ms each, about 5 s.
        held = std::system(("flock -n '" + lock + "' true").c_str()) != 0;
        if (!held) usleep(10000);
    }
    ASSERT_TRUE(held);
    EXPECT_FALSE(CheckSingleInstance());
    auto boxes = folder.desktop.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    // IDS_ALREADYRUN is formatted with the edition title in place of %s.
    EXPECT_EQ(boxes[0].text, "Kv runs already");
    EXPECT_EQ(boxes[0].caption, "Kv");
    // The newline ends "read x", so the holder exits and releases the lock; pclose waits for it.
    fputs("\n", holder);
    pclose(holder);
    // With the lock free again, the check succeeds.
    EXPECT_TRUE(CheckSingleInstance());
}
