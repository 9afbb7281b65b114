#pragma once
// Path helpers. Folder texts end in "/"; nothing depends on the current directory.

#include <string>
#include <utility>
#include <vector>

namespace kv {

// Joins with exactly one "/" between the parts (a part may be empty).
std::string JoinPath(const std::string& a, const std::string& b);
std::string JoinPath(const std::string& a, const std::string& b, const std::string& c);
// Adds a trailing "/" when missing (empty stays empty).
std::string IncludeTrailingSlash(const std::string& dir);
std::string ExcludeTrailingSlash(const std::string& dir);
// Folder of the running program with a trailing "/" (from /proc/self/exe).
std::string ExecutableDir();
std::string ExecutablePath();
// Parts of a file name: "a/b/c.txt" -> dir "a/b/", name "c.txt", ext ".txt".
std::string ExtractFileDir(const std::string& path);   // with trailing "/"
std::string ExtractFileName(const std::string& path);
std::string ExtractFileExt(const std::string& path);   // with the dot, or ""
std::string ChangeFileExt(const std::string& path, const std::string& ext);

// Full path of the entry of dir whose name equals name without regard to (ASCII) case; the exact
// spelling wins when present. When none matches: dir joined with name as given.
std::string FindFileNoCase(const std::string& dir, const std::string& name);
// Like FindFileNoCase but for a relative path of several parts ("Skins/default.ini").
std::string FindPathNoCase(const std::string& dir, const std::string& relative);

bool FileExists(const std::string& path);      // a regular file
bool DirExists(const std::string& path);
// Creates the folder and its parents (mode 0755, or 0700 when private). True when it exists after.
bool EnsureDir(const std::string& path, bool privateDir = false);
bool RemoveFile(const std::string& path);
bool RemoveEmptyDir(const std::string& path);
// Names of the entries of a folder (no "." / ".."), unsorted; files and/or folders.
std::vector<std::string> ListDir(const std::string& dir, bool files = true, bool dirs = true);
// Whole file; false when it cannot be read. maxBytes caps what is read (failing when larger).
bool ReadFileBytes(const std::string& path, std::string& out, size_t maxBytes = 256u * 1024 * 1024);
// Writes through a temp file and rename (mode kept when the file exists, else mode).
bool WriteFileAtomic(const std::string& path, const std::string& data, int mode = 0644);
// Writes the files of one folder as WriteFileAtomic does each (after a power loss every name holds
// its old or its new text), with one sync of the file system for all of them instead of one per
// file. A file whose text on disk is already the same is not written. Answers the paths that could
// not be written (empty: all are on disk). Without `sync` the texts reach the disk when the system
// writes them: for copies made again from elsewhere at the next start, which a power loss cannot cost
// anything, and which then need not wait for everything else the file system holds unwritten.
std::vector<std::string> WriteChangedFilesAtomic(const std::vector<std::pair<std::string, std::string>>& files,
                                                 int mode = 0644, bool sync = true);
// Writes all of data to an open descriptor, going on after short writes and interruptions.
bool WriteAll(int fd, const void* data, size_t size);

// THE safe-name function for file names made from outside text (device IDs): each of
// \ / : * ? " | becomes a blank; control characters become blanks too. "", "." and ".." (after
// the replacements) are refused: the answer is "" and the caller must fail.
std::string SafeFileName(const std::string& text);

// The lexically normalised path ("a/./b/../c" -> "a/c"); keeps a leading "/".
std::string NormalizePath(const std::string& path);
// True when path (absolute, or relative to base) stays inside base after normalisation and after
// resolving symbolic links of the parts that exist.
bool IsPathUnder(const std::string& base, const std::string& path);

}  // namespace kv
