/*
 * Tests the INI reader and writer against real files in a temporary folder. Each test writes a
 * file's text, opens one or more IniFile objects on its path, and checks reads, the exact text
 * left on disk, or both. The file covers name matching, trimming, quotes, comments, duplicates,
 * typed values, where writes are placed, refused input, and objects sharing one path. It also
 * covers concurrent writers and file modes. The fdatasync hook records every file the code under
 * test syncs, so one test can check that the temporary file is synced before the rename.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include <filesystem>
#include <thread>

#include "platform/ini_file.h"
#include "support/temp_dir.h"

using kv::IniFile;
using kvtest::TempDir;
using Strings = std::vector<std::string>;

// The files whose data the code under test synced (it is linked into this binary, so its calls
// land here), passed on to the system.
static std::mutex gSyncedLock;
static std::vector<std::string> gSynced;
// Defined in the test binary, so the library's fdatasync calls resolve here. It records the path
// and then makes the real system call through syscall, because calling ::fdatasync here would call
// this function again.
extern "C" int fdatasync(int fd)
{
    char target[4096] = {};
    // The /proc/self/fd link names the file the descriptor is open on. readlink does not add a
    // terminator, so only n bytes are taken, and a path longer than 4095 bytes would be cut. A
    // failed readlink records an empty string.
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    {
        std::lock_guard<std::mutex> g(gSyncedLock);
        // Every test in the process appends here, so a test that checks the list clears it first.
        gSynced.push_back(n > 0 ? std::string(target, size_t(n)) : std::string());
    }
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

// dir is declared before path, so it is built first; path is derived from it.
struct IniFixture : ::testing::Test {
    TempDir dir;
    std::string path = dir / "t.ini";
    void Given(const std::string& text) { TempDir::Write(path, text); }
    std::string OnDisk() const { return TempDir::Read(path); }
};

TEST_F(IniFixture, NamesIgnoreCaseAndWritesKeepTheFileSpelling) {
    Given("[global]\r\nproxyip=h\r\n");
    // a reads and b writes on the same path, so the last read also checks that a sees b's change.
    IniFile a(path), b(path);
    EXPECT_EQ(a.ReadString("Global", "ProxyIP", "d"), "h");
    ASSERT_TRUE(b.WriteString("GLOBAL", "PROXYIP", "x"));
    // The write matched "[global]" and "proxyip" without regard to case and left their spelling
    // and the CRLF line ends as the file had them.
    EXPECT_EQ(OnDisk(), "[global]\r\nproxyip=x\r\n");
    EXPECT_EQ(a.ReadString("global", "proxyip", "d"), "x");
}

TEST_F(IniFixture, TrimsNamesAndValues) {
    // Blanks inside the brackets are trimmed, and "trailing" after the "]" is dropped. The key and
    // value lose their edge blanks and tabs, so "  v v \t" reads "v v".
    Given("  [ Net ]  trailing\n  Key  =  v v \t\n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadSections(), Strings{"Net"});
    EXPECT_EQ(ini.ReadString("Net", "Key", "d"), "v v");
}

// The running program reads what a restart would: values lose their edge blanks at once.
TEST_F(IniFixture, ValueWithEdgeBlanksReadsTheSameBeforeAndAfterARestart) {
    IniFile ini(path);
    ASSERT_TRUE(ini.WriteString("S", "k", "  v v \t"));
    // The outer blanks go first and then the double quotes, so " \"  x  \" " reads "  x  " with
    // its inner blanks kept.
    ASSERT_TRUE(ini.WriteString("S", "q", " \"  x  \" "));
    EXPECT_EQ(ini.ReadString("S", "k", "d"), "v v");
    EXPECT_EQ(ini.ReadString("S", "q", "d"), "  x  ");
    const std::string text = OnDisk();
    // A second folder gives a path no object has opened yet, so the fresh reads come from the
    // file's text alone.
    TempDir other;
    const std::string copy = other / "t.ini";
    TempDir::Write(copy, text);   // another path: a model parsed from the file alone
    IniFile fresh(copy);
    EXPECT_EQ(fresh.ReadString("S", "k", "d"), "v v");
    EXPECT_EQ(fresh.ReadString("S", "q", "d"), "  x  ");
}

// A "[" line without "]" opens no section: the keys after it stay in the section before.
TEST_F(IniFixture, OpenBracketWithoutCloseIsNoSection) {
    // Traced: "[broken" opens nothing, so j=2 stays in [A] and [A] ends up holding k and j.
    Given("[A]\nk=1\n[broken\nj=2\n[B]\nm=3\n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadSections(), (Strings{"A", "B"}));
    EXPECT_EQ(ini.ReadString("A", "j", "d"), "2");
    EXPECT_EQ(ini.ReadString("broken", "j", "d"), "d");
    EXPECT_EQ(ini.ReadString("B", "m", "d"), "3");
}

// A default comes back without its trailing blanks, as Windows returns it.
TEST_F(IniFixture, DefaultLosesItsTrailingBlanks) {
    Given("[S]\nk=1\n");
    IniFile ini(path);
    // Only trailing blanks are cut: "abc   " gives "abc", "  abc" keeps its leading blanks, and "
    // " becomes empty.
    struct Case { const char* def; const char* want; } cases[] = {
        {"abc   ", "abc"}, {"  abc", "  abc"}, {"   ", ""}, {"", ""}, {"a b ", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(ini.ReadString("S", "missing", c.def), c.want) << "[" << c.def << "]";
    // The default is not used when the key exists.
    EXPECT_EQ(ini.ReadString("S", "k", "x  "), "1");
}

// A write reaches the disk before the new file takes the name: a power loss leaves the old or
// the new text, never an empty file.
TEST_F(IniFixture, WriteSyncsTheNewTextBeforeTheRename) {
    {
        std::lock_guard<std::mutex> g(gSyncedLock);
        // gSynced collects across every test in the process, so this test starts from an empty
        // list.
        gSynced.clear();
    }
    IniFile ini(path);
    ASSERT_TRUE(ini.WriteString("S", "k", "v"));
    std::lock_guard<std::mutex> g(gSyncedLock);
    // The /proc link gives the resolved path, so the expected path is made canonical too; the
    // temporary folder may be reached through a symbolic link.
    const std::string real = std::filesystem::canonical(path).string();
    const bool tempSynced = std::any_of(gSynced.begin(), gSynced.end(), [&](const std::string& f) {
        // rfind at position 0 is a prefix test, so any synced file named after the path plus
        // ".tmp" counts.
        return f.rfind(real + ".tmp", 0) == 0;
    });
    EXPECT_TRUE(tempSynced) << "synced: " << gSynced.size();
}

TEST_F(IniFixture, QuotesAndComments) {
    // Traced: a keeps the blanks inside its double quotes, and b's single quotes are stripped too.
    // c has quotes that do not match and stays as written. d loses only its outer pair, and e's
    // lone quote stays. ";" starts a comment even after blanks, but "#" does not. The inline " ;c"
    // belongs to m's value.
    Given("[S]\na=\"  x  \"\nb='y'\nc=\"z'\nd=\"\"q\"\"\ne=\"\n;k=1\n  ;k2=1\n#k=2\nm=1 ;c\n");
    IniFile ini(path);
    struct Case { const char* key; const char* want; } cases[] = {
        {"a", "  x  "}, {"b", "y"}, {"c", "\"z'"}, {"d", "\"q\""}, {"e", "\""},
        {"k", "def"}, {"k2", "def"}, {";k", "def"}, {"#k", "2"}, {"m", "1 ;c"},
    };
    for (auto& c : cases) EXPECT_EQ(ini.ReadString("S", c.key, "def"), c.want) << c.key;
    // Commented lines are left out of the key list, while "#k" is listed as an ordinary key.
    EXPECT_EQ(ini.ReadSection("S"), (Strings{"a", "b", "c", "d", "e", "#k", "m"}));
}

TEST_F(IniFixture, FirstOfDuplicatesWinsAndListsKeepThem) {
    // There are two [A] blocks, and the first k wins. j lives only in the second [A], so it reads
    // as the default: lookups use the first block with that name.
    Given("[A]\nk=1\nk=2\n[B]\n[A]\nk=3\nj=4\n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadString("A", "k", "d"), "1");
    EXPECT_EQ(ini.ReadString("A", "j", "d"), "d");
    EXPECT_EQ(ini.ReadSection("A"), (Strings{"k", "k"}));
    EXPECT_EQ(ini.ReadSections(), (Strings{"A", "B", "A"}));
    // Each listed name is looked up again, so both duplicate k entries show the first value, 1.
    EXPECT_EQ(ini.ReadSectionValues("A"), (Strings{"k=1", "k=1"}));
}

TEST_F(IniFixture, EmptyValueIsNotMissing) {
    Given("[S]\nk=\n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadString("S", "k", "d"), "");
    // An empty value is present for ReadString, but typed reads cannot parse "" and fall back to
    // their defaults.
    EXPECT_EQ(ini.ReadInteger("S", "k", 5), 5);
    EXPECT_TRUE(ini.ReadBool("S", "k", true));
    EXPECT_EQ(ini.ReadFloat("S", "k", 1.5), 1.5);
    EXPECT_EQ(ini.ReadString("S", "missing", "d"), "d");
    EXPECT_EQ(ini.ReadString("Nope", "k", "d"), "d");
}

TEST_F(IniFixture, TypedReads) {
    // Hex is taken after "$" or "0x" in either case, and "$FFFFFFFF" wraps to -1 as 32 bits.
    // Fractions, trailing text, values that overflow 32 bits, words, a bare "$" and nine hex
    // digits all give the default 99.
    struct Case { const char* text; int integer; } ints[] = {
        {"12", 12}, {"-3", -3}, {"+4", 4}, {" 7 ", 7}, {"$1F", 31}, {"0x1F", 31}, {"0X1f", 31},
        {"$FFFFFFFF", -1}, {"1.5", 99}, {"12abc", 99}, {"99999999999", 99}, {"0", 0}, {"2", 2},
        {"true", 99}, {"$", 99}, {"$123456789", 99},
    };
    std::string text = "[S]\n";
    // Keys are named by index: i1 holds "-3", i11 holds "0" and i13 holds "true", which the
    // ReadBool checks below rely on.
    for (size_t i = 0; i < std::size(ints); ++i) text += "i" + std::to_string(i) + "=" + ints[i].text + "\n";
    text += "f1=0.3\nf2=0,3\nf3=abc\nf4=-2.5\nf5=1.2.3\n";
    Given(text);
    IniFile ini(path);
    for (size_t i = 0; i < std::size(ints); ++i) {
        std::string k = "i" + std::to_string(i);
        EXPECT_EQ(ini.ReadInteger("S", k, 99), ints[i].integer) << ints[i].text;
    }
    // Booleans read through the integer with the default's 1/0.
    EXPECT_FALSE(ini.ReadBool("S", "i11", true));           // "0"
    EXPECT_TRUE(ini.ReadBool("S", "i1", false));            // "-3"
    EXPECT_FALSE(ini.ReadBool("S", "i13", false));          // "true" -> default
    EXPECT_TRUE(ini.ReadBool("S", "i13", true));
    EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "f1", 9), 0.3);
    // The comma in "0,3" is read as a decimal separator, while "1.2.3" in f5 is refused.
    EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "f2", 9), 0.3);
    EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "f3", 9), 9);
    EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "f4", 9), -2.5);
    EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "f5", 9), 9);
}

TEST_F(IniFixture, TypedWrites) {
    IniFile ini(path);
    ASSERT_TRUE(ini.WriteBool("S", "b", true));
    ASSERT_TRUE(ini.WriteFloat("S", "f", 0.3));
    ASSERT_TRUE(ini.WriteInteger("S", "i", -42));
    // A new file gets CRLF line ends. The section opens at the first write and keys follow in
    // write order, with true as 1 and 0.3 in its short form.
    EXPECT_EQ(OnDisk(), "[S]\r\nb=1\r\nf=0.3\r\ni=-42\r\n");
}

TEST_F(IniFixture, WritePlacementKeepsEverythingElse) {
    // Traced: "b" matches [B], and new=2 goes after B's last key, before its trailing comment and
    // blank line. [D] is appended at the end of the file. c's line is rewritten as "c=3", keeping
    // its lowercase spelling but losing the blanks around "=". x=y follows a=1, ahead of the blank
    // line.
    Given("; head\r\n[A]\r\na=1\r\n\r\n; about B\r\n[B]\r\nb=1\r\n; tail of B\r\n\r\n[C]\r\nc = 1\r\n");
    IniFile ini(path);
    ASSERT_TRUE(ini.WriteString("b", "new", "2"));
    ASSERT_TRUE(ini.WriteString("D", "d", "4"));
    ASSERT_TRUE(ini.WriteString("C", "C", "3"));
    ASSERT_TRUE(ini.WriteString("A", "x", "y"));
    EXPECT_EQ(OnDisk(),
              "; head\r\n[A]\r\na=1\r\nx=y\r\n\r\n; about B\r\n[B]\r\nb=1\r\nnew=2\r\n; tail of B\r\n\r\n"
              "[C]\r\nc=3\r\n[D]\r\nd=4\r\n");
}

TEST_F(IniFixture, RefusesWhatCannotBeReadBack) {
    Given("[S]\r\nk=v\r\n");
    IniFile ini(path);
    // Any CR or LF in a value would split the line and could not be read back as one value, so
    // each form is refused.
    for (const char* bad : {"a\r\nb", "a\nb", "a\rb"}) EXPECT_FALSE(ini.WriteString("S", "k", bad)) << bad;
    EXPECT_FALSE(ini.WriteString("S", "", "v"));
    EXPECT_FALSE(ini.WriteString(" ", "k", "v"));
    EXPECT_FALSE(ini.WriteString("S", "a=b", "v"));
    // None of the refused writes touched the file.
    EXPECT_EQ(OnDisk(), "[S]\r\nk=v\r\n");
}

TEST_F(IniFixture, MissingFileAndFolder) {
    IniFile missing(dir / "none.ini");
    EXPECT_EQ(missing.ReadString("S", "k", "d"), "d");
    EXPECT_EQ(missing.ReadInteger("S", "k", 3), 3);
    EXPECT_TRUE(missing.ReadSections().empty());
    EXPECT_TRUE(missing.ReadSection("S").empty());
    // Erasing or deleting in a missing file counts as done and does not create the file.
    EXPECT_TRUE(missing.EraseSection("S"));
    EXPECT_TRUE(missing.DeleteKey("S", "k"));
    EXPECT_FALSE(std::filesystem::exists(dir / "none.ini"));

    IniFile inMissingFolder(dir / "no/such/dir/x.ini");
    // The write fails instead of creating the missing folders.
    EXPECT_FALSE(inMissingFolder.WriteString("S", "k", "v"));
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST_F(IniFixture, EraseDeleteAndExists) {
    Given("[E]\n[S]\nk=\n[T]\nx=1\nx=2\ny=3\n[S]\nk=2\n");
    IniFile ini(path);
    // [E] has no key, so it does not count as existing even though it is listed.
    EXPECT_FALSE(ini.SectionExists("E"));
    EXPECT_EQ(ini.ReadSections(), (Strings{"E", "S", "T", "S"}));
    EXPECT_TRUE(ini.SectionExists("s"));
    EXPECT_TRUE(ini.ValueExists("S", "K"));
    EXPECT_FALSE(ini.ValueExists("S", "q"));
    // Both [S] blocks go. DeleteKey below likewise removes both x lines.
    ASSERT_TRUE(ini.EraseSection("s"));
    EXPECT_EQ(ini.ReadSections(), (Strings{"E", "T"}));
    ASSERT_TRUE(ini.DeleteKey("T", "X"));
    EXPECT_EQ(ini.ReadSection("T"), Strings{"y"});
    EXPECT_EQ(OnDisk(), "[E]\n[T]\ny=3\n");  // LF-only file stays LF-only
}

TEST_F(IniFixture, RawValuesPassUnchanged) {
    IniFile ini(path);
    const std::vector<std::string> values = {"1,2,3,4,5,6,7,8", "C:\\data\\", "a\\nb", "$n", "50%",
                                             std::string(5000, 'x')};
    for (const std::string& value : values) {
        ASSERT_TRUE(ini.WriteString("R", "k", value));
        // A fresh object each round reads the value back from disk, so no escaping is added or
        // lost on the way.
        EXPECT_EQ(IniFile(path).ReadString("R", "k", ""), value);
    }
}

TEST_F(IniFixture, BomAndLineEnds) {
    // A BOM, mixed LF and CRLF line ends, and a last line without a line end are all accepted.
    Given("\xEF\xBB\xBF[S]\nk=v\n[T]\r\nm=n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadString("S", "k", ""), "v");
    EXPECT_EQ(ini.ReadString("T", "m", ""), "n");
    ASSERT_TRUE(ini.WriteString("S", "k", "w"));
    // The rewrite keeps the BOM at the start of the file.
    EXPECT_EQ(OnDisk().substr(0, 3), "\xEF\xBB\xBF");
}

// A line without "=" inside a section is no key, as the profile functions read it: not listed,
// its name reads as the default, and a write of that name adds a key line beside it.
TEST_F(IniFixture, LineWithoutEqualsIsNoKey) {
    // The "stray" line comes before any section and belongs to none, so ReadSections lists only S
    // and T.
    Given("stray=before any section\n[S]\nlonely\nk=1\n[T]\nalone\n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadSection("S"), Strings{"k"});
    EXPECT_EQ(ini.ReadString("S", "lonely", "d"), "d");
    EXPECT_EQ(ini.ReadInteger("S", "lonely", 7), 7);
    EXPECT_FALSE(ini.ValueExists("S", "lonely"));
    EXPECT_EQ(ini.ReadSectionValues("S"), Strings{"k=1"});
    EXPECT_EQ(ini.ReadSections(), (Strings{"S", "T"}));
    EXPECT_FALSE(ini.SectionExists("T")) << "a section holding no key";
    ASSERT_TRUE(ini.WriteString("S", "lonely", "v"));
    EXPECT_EQ(ini.ReadString("S", "lonely", "d"), "v");
    // The new key goes after S's last key, and the "lonely" line stays as it was.
    EXPECT_EQ(OnDisk(), "stray=before any section\n[S]\nlonely\nk=1\nlonely=v\n[T]\nalone\n");
}

TEST_F(IniFixture, ObjectsOnOnePathStayCoherent) {
    // "./t.ini" spells the same file another way, and the objects still see each other's writes.
    IniFile a(path), b(dir / "./t.ini");
    ASSERT_TRUE(a.WriteString("S", "k", "1"));
    EXPECT_EQ(b.ReadString("S", "k", ""), "1");
    // Replaced whole by someone else: the next read sees the new file.
    Given("[S]\nk=other\nextra=1\n");
    EXPECT_EQ(b.ReadString("S", "k", ""), "other");
    EXPECT_EQ(a.ReadString("S", "extra", ""), "1");
}

TEST_F(IniFixture, SameSizeRewriteInPlaceIsSeen) {
    Given("[S]\nk=1\n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadString("S", "k", ""), "1");
    // The file is overwritten in place with the same size, so the change must be noticed even
    // without an inode or size change.
    Given("[S]\nk=2\n");  // same inode, same size, likely the same mtime tick
    EXPECT_EQ(ini.ReadString("S", "k", ""), "2");
}

TEST_F(IniFixture, EightThreadsWritingDistinctKeysLoseNothing) {
    constexpr int kThreads = 8, kKeys = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has its own object, and threads t and t+3 share section "T" + t%3. For
        // example, thread 4 writes k4_0 to k4_24 into T1. Lost updates between concurrent rewrites
        // would show as missing keys.
        threads.emplace_back([this, t] {
            IniFile own(path);
            for (int k = 0; k < kKeys; ++k)
                own.WriteInteger("T" + std::to_string(t % 3), "k" + std::to_string(t) + "_" + std::to_string(k), k);
        });
    }
    for (auto& th : threads) th.join();
    IniFile check(path);
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(check.ReadInteger("T" + std::to_string(t % 3), "k" + std::to_string(t) + "_" + std::to_string(k), -1), k);
}

TEST_F(IniFixture, WritesKeepTheModeAndPrivateFilesAre0600) {
    // CreatePrivate makes the file with mode 0600 before any write, and the check below expects
    // the write's rename to keep that mode.
    ASSERT_TRUE(IniFile::CreatePrivate(path));
    IniFile ini(path);
    ASSERT_TRUE(ini.WriteString("S", "pwd", "cipher"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
