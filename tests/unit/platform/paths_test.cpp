/*
 * Tests the path helpers: turning a name into a safe file name, joining and splitting paths,
 * finding files without regard to case, and creating folders and listing them. It also covers
 * reading and atomic writing of files, writing a set of files while skipping unchanged ones, and
 * checking that a path stays under a base folder once "..", "." and symbolic links are resolved.
 * Each test works in its own temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/paths.h"
#include "support/temp_dir.h"

using kvtest::TempDir;

namespace {

TEST(SafeFileName, ReplacesForbiddenCharactersAndRefusesDotNames) {
    // Slashes, backslashes, ":*?\"|", tabs and newlines each become one blank. A name that is only
    // "." or ".." becomes empty, but "../x" keeps its dots because its slash became a blank.
    struct Case { const char* in; const char* out; } cases[] = {
        {"a/b", "a b"},  {"..", ""},        {".", ""},           {"", ""},
        {"a\\b", "a b"}, {"x:y*z?\"|", "x y z   "}, {"../x", ".. x"}, {"/", " "},
        {"cam_01", "cam_01"}, {"a\tb\nc", "a b c"}, {"..\\..", ".. .."},
    };
    for (auto& c : cases) EXPECT_EQ(kv::SafeFileName(c.in), c.out) << c.in;
}

TEST(Paths, JoinAndSplit) {
    EXPECT_EQ(kv::JoinPath("a", "b"), "a/b");
    EXPECT_EQ(kv::JoinPath("a/", "/b"), "a/b");
    EXPECT_EQ(kv::JoinPath("", "b"), "b");
    // Doubled slashes at the joins collapse to one.
    EXPECT_EQ(kv::JoinPath("a/", "b", "c.ini"), "a/b/c.ini");
    EXPECT_EQ(kv::IncludeTrailingSlash("/x"), "/x/");
    EXPECT_EQ(kv::ExtractFileDir("/a/b/c.txt"), "/a/b/");
    EXPECT_EQ(kv::ExtractFileName("/a/b/c.txt"), "c.txt");
    // Only the last part of the path is searched for an extension, so the dot in "a.b" does not
    // count.
    EXPECT_EQ(kv::ExtractFileExt("/a.b/c"), "");
    EXPECT_EQ(kv::ChangeFileExt("/s/default.mskn", ".ini"), "/s/default.ini");
    // When there is no extension, the new one is appended.
    EXPECT_EQ(kv::ChangeFileExt("/a.b/prog", ".lcn"), "/a.b/prog.lcn");
    std::string exeDir = kv::ExecutableDir();
    ASSERT_FALSE(exeDir.empty());
    EXPECT_EQ(exeDir.back(), '/');
    EXPECT_TRUE(kv::DirExists(exeDir));
}

TEST(Paths, FindsFilesWithoutRegardToCase) {
    TempDir dir;
    TempDir::Write(dir / "Layout.ini", "x");
    ASSERT_TRUE(kv::EnsureDir(dir / "Skins"));
    TempDir::Write(dir / "Skins/Default.INI", "y");
    EXPECT_EQ(kv::FindFileNoCase(dir.path(), "layout.ini"), dir / "Layout.ini");
    EXPECT_EQ(kv::FindFileNoCase(dir.path(), "Layout.ini"), dir / "Layout.ini");
    // When no file matches, the asked name is joined as given, even when the folder itself is
    // missing.
    EXPECT_EQ(kv::FindFileNoCase(dir.path(), "none.ini"), dir / "none.ini");
    // Each part of the relative path is matched without regard to case.
    EXPECT_EQ(kv::FindPathNoCase(dir.path(), "skins/default.ini"), dir / "Skins/Default.INI");
    EXPECT_EQ(kv::FindFileNoCase(dir / "missing", "a"), dir / "missing/a");
}

TEST(Paths, EnsureDirAndListing) {
    TempDir dir;
    EXPECT_TRUE(kv::EnsureDir(dir / "a/b/c/"));
    EXPECT_TRUE(kv::DirExists(dir / "a/b/c"));
    TempDir::Write(dir / "a/f.txt", "1");
    // The two flags choose files and folders respectively.
    auto files = kv::ListDir(dir / "a", true, false);
    auto dirs = kv::ListDir(dir / "a", false, true);
    EXPECT_EQ(files, std::vector<std::string>{"f.txt"});
    EXPECT_EQ(dirs, std::vector<std::string>{"b"});
    ASSERT_TRUE(kv::WriteFileAtomic(dir / "a/g.txt", "data"));
    std::string back;
    ASSERT_TRUE(kv::ReadFileBytes(dir / "a/g.txt", back));
    EXPECT_EQ(back, "data");
    // A read limited to 3 bytes of a 4-byte file fails.
    EXPECT_FALSE(kv::ReadFileBytes(dir / "a/g.txt", back, 3));
}

TEST(Paths, WriteChangedFilesAtomicWritesOnlyChangedFilesWithOrWithoutSync) {
    for (bool sync : {true, false}) {
        TempDir dir;
        ASSERT_TRUE(kv::WriteFileAtomic(dir / "same", "kept", 0640));
        ASSERT_TRUE(kv::WriteFileAtomic(dir / "changed", "old", 0640));
        struct stat same0 {}, changed0 {};
        ASSERT_EQ(::stat((dir / "same").c_str(), &same0), 0);
        ASSERT_EQ(::stat((dir / "changed").c_str(), &changed0), 0);
        const auto failed = kv::WriteChangedFilesAtomic(
            {{dir / "same", "kept"}, {dir / "changed", "new text"}, {dir / "fresh", "made"}, {dir / "no/dir", "x"}}, 0600,
            sync);
        EXPECT_EQ(failed, std::vector<std::string>{dir / "no/dir"}) << sync;
        struct stat same1 {}, changed1 {}, fresh {};
        ASSERT_EQ(::stat((dir / "same").c_str(), &same1), 0);
        ASSERT_EQ(::stat((dir / "changed").c_str(), &changed1), 0);
        ASSERT_EQ(::stat((dir / "fresh").c_str(), &fresh), 0);
        EXPECT_EQ(same1.st_ino, same0.st_ino) << "a file holding its text is not written again; sync " << sync;
        EXPECT_NE(changed1.st_ino, changed0.st_ino) << sync;   // replaced through its temp file
        // A replaced file keeps its old mode 0640, and only a new file gets the 0600 passed in.
        EXPECT_EQ(changed1.st_mode & 07777, 0640u) << "an existing file keeps its mode; sync " << sync;
        EXPECT_EQ(fresh.st_mode & 07777, 0600u) << sync;
        std::string back;
        ASSERT_TRUE(kv::ReadFileBytes(dir / "changed", back));
        EXPECT_EQ(back, "new text") << sync;
        ASSERT_TRUE(kv::ReadFileBytes(dir / "fresh", back));
        EXPECT_EQ(back, "made") << sync;
        // Only same, changed and fresh remain, so no temporary file is left after the failure or
        // the renames.
        EXPECT_EQ(kv::ListDir(dir.path(), true, false).size(), 3u) << "no temp file is left; sync " << sync;
    }
}

TEST(Paths, StaysUnderBase) {
    TempDir dir;
    ASSERT_TRUE(kv::EnsureDir(dir / "root/sub"));
    ASSERT_TRUE(kv::EnsureDir(dir / "other"));
    // "root/link" points outside the base, so a path through it must be judged by where it really
    // leads.
    ASSERT_EQ(::symlink((dir / "other").c_str(), (dir / "root/link").c_str()), 0);
    std::string base = dir / "root/";
    // "a/../b" stays inside once ".." is resolved, while "rootx/y" only shares the base's prefix.
    // The empty path is the base itself and counts as under it.
    struct Case { std::string path; bool under; } cases[] = {
        {"sub/file", true},       {"a/../b", true},          {"../other/x", false},
        {dir / "root/sub", true}, {dir / "rootx/y", false},  {"link/x", false},
        {"/etc/passwd", false},   {"", true},
    };
    for (auto& c : cases) EXPECT_EQ(kv::IsPathUnder(base, c.path), c.under) << c.path;
    EXPECT_EQ(kv::NormalizePath("/a/./b/../c/"), "/a/c");
}

}  // namespace
