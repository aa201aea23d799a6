// TestSupport: what the test folders and the fuzz targets share: temporary
// folders and their removal, folder listings, counts of open files, file
// copies, the private log profile, and status lines without their colours.
// Nothing here uses gtest, so that the fuzz build (clang, libFuzzer, no
// gtest) compiles it too; a failure is returned, and each caller reports it
// in its own way (an expectation, an abort).
#pragma once

#include <string>
#include <vector>

// makeTempFolder: a new empty folder of mode 0700 under $TMPDIR (/tmp when
// that is unset or empty), named "<name>-XXXXXX". Returns its path, or ""
// when none could be made. The caller removes it (removeTree).
std::string makeTempFolder(const std::string &name);

// removeTree: removes path with everything below it. Links are removed, never
// followed; a folder without write or search permission is opened up
// (0700) first. An empty or missing path does nothing.
void removeTree(const std::string &path);

// listDir: the names in the folder at path, "." and ".." left out; empty when
// it cannot be listed.
std::vector<std::string> listDir(const std::string &path);

// splitLines: the lines of text without their line feeds; a last line without
// one counts too, an empty text has none.
std::vector<std::string> splitLines(const std::string &text);

// countOccurrences: how many times fragment occurs in text, the occurrences
// not overlapping (an empty fragment: 0).
size_t countOccurrences(const std::string &text, const std::string &fragment);

// countEntries: the number of names listDir gives, or -1 when the folder
// cannot be listed.
int countEntries(const std::string &path);

// countOpenFiles: the descriptors of this process that name files (a link
// target that is a path: not pipes, sockets or anonymous objects), the
// listing's own descriptor left out; -1 when /proc/self/fd cannot be listed.
int countOpenFiles();

// copyFile: copies the bytes of from to to (created with mode 0666 less the
// umask, or truncated). Returns false when either cannot be opened or a read
// or write fails.
bool copyFile(const std::string &from, const std::string &to);

// readText: the whole content of the file at path; "" when it cannot be read.
std::string readText(const std::string &path);

// enablePrivateLog: switches the file log on from a private profile, so that
// a later setLog (the dispatcher's at its start) never reads the service's
// own /tmp/KTTolvarine. Writes <root>/KTTolvarine/KTTolvarine.ini (folder
// 0700, file 0600) with level 0 (no line is written) and the log file
// <root>/<logFile>, then calls setLogAt with prefix unit, which prints its
// status lines on standard output (callers that judge output capture them).
//   root  an existing folder, without the final "/"; the caller owns and
//         removes it.
// Returns false when the profile could not be written or was not taken.
bool enablePrivateLog(const std::string &root, const std::string &logFile, const char *unit);

// stripColours: text with every terminal colour sequence ("ESC [ ... m")
// removed, so that a status line reads "[time][prefix][Normal] label: value".
std::string stripColours(const std::string &text);
