/*
 * Small file, folder and text helpers built on POSIX calls and stdio, which report failure through
 * their return values. readNames does the listing for listDir, countEntries and, through listDir,
 * removeTree. enablePrivateLog writes its profile with writePrivateFile and then hands the folder
 * to setLogAt, so the file has to be complete before that call. The text helpers work on strings
 * alone and keep no state.
 */
#include "tests/support/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "util/Tool.h"

std::string makeTempFolder(const std::string &name)
{
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + name + "-XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable buffer with its own terminating
    // zero.
    std::vector<char> folder(pattern.begin(), pattern.end());
    folder.push_back('\0');
    if (mkdtemp(folder.data()) == nullptr)
        return "";
    return folder.data();
}

// The names in the folder at path into names; false when it cannot be listed.
static bool readNames(const std::string &path, std::vector<std::string> *names)
{
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return false;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names->push_back(entry->d_name);
    }
    closedir(dir);
    return true;
}

size_t countOccurrences(const std::string &text, const std::string &fragment)
{
    size_t count = 0;
    if (fragment.empty())
        return 0;
    // The search resumes behind the whole match: "aa" in "aaaa" is found at 0 and 2, which makes
    // 2. An empty fragment would never advance, hence the check above.
    for (size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + fragment.size()))
        count++;
    return count;
}

std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Steps over the line feed. After a last line without one, start is text.size() + 1 and
        // the loop ends; "a\n\nb" gives "a", "" and "b".
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> listDir(const std::string &path)
{
    std::vector<std::string> names;
    // The result is dropped, so a missing folder looks like an empty one here; countEntries tells
    // them apart.
    readNames(path, &names);
    return names;
}

int countEntries(const std::string &path)
{
    std::vector<std::string> names;
    return readNames(path, &names) ? static_cast<int>(names.size()) : -1;
}

void removeTree(const std::string &path)
{
    struct stat info;
    // lstat describes a link itself, so a link to a folder reaches unlink below and its target
    // stays untouched.
    if (path.empty() || lstat(path.c_str(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        chmod(path.c_str(), 0700);
        // listDir has read all names before the first is removed, so the folder is not changed
        // while it is being listed. rmdir needs it empty, hence the order.
        for (const std::string &name : listDir(path))
            removeTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

int countOpenFiles()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (struct dirent *entry = readdir(dir)) {
        char link[300];
        char target[256];
        if (entry->d_name[0] == '.')
            continue;
        snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
        ssize_t length = readlink(link, target, sizeof target - 1);
        // readlink adds no terminating zero, but only the first byte is looked at, and a length
        // above 0 ensures that it was written. Targets such as "pipe:[123]" do not start with a
        // slash.
        if (length > 0 && target[0] == '/')
            count++;
    }
    closedir(dir);
    return count - 1; // the listing's own descriptor, a file of /proc
}

bool copyFile(const std::string &from, const std::string &to)
{
    FILE *in = fopen(from.c_str(), "rb");
    if (in == nullptr)
        return false;
    FILE *out = fopen(to.c_str(), "wb");
    if (out == nullptr) {
        fclose(in);
        return false;
    }
    char piece[16384];
    bool isCopied = true;
    for (size_t got; isCopied && (got = fread(piece, 1, sizeof piece, in)) > 0;)
        isCopied = fwrite(piece, 1, got, out) == got;
    // fread returns 0 both at the end and on an error; ferror tells which it was.
    isCopied = isCopied && ferror(in) == 0;
    fclose(in);
    // fclose runs whatever the copy's result, and flushes the last buffered bytes, so a full disk
    // may show up only here.
    return fclose(out) == 0 && isCopied;
}

std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes text to path (created with mode 0600, or truncated); false when it
// could not be written whole.
static bool writePrivateFile(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const char *bytes = text.data();
    size_t left = text.size();
    // write may take fewer bytes than asked, so the loop goes on with the rest. An error leaves
    // left above 0, which makes the result false.
    while (left > 0) {
        ssize_t written = write(fd, bytes, left);
        if (written <= 0)
            break;
        bytes += written;
        left -= static_cast<size_t>(written);
    }
    return close(fd) == 0 && left == 0;
}

bool enablePrivateLog(const std::string &root, const std::string &logFile, const char *unit)
{
    std::string prefix = root + "/";
    std::string folder = prefix + "KTTolvarine";
    // An existing folder counts as a failure too, so each root serves for one call.
    if (mkdir(folder.c_str(), 0700) != 0)
        return false;
    std::string profile = "[KTTolvarine]\nLog File=" + prefix + logFile + "\nLog Level=0\n";
    if (!writePrivateFile(folder + "/KTTolvarine.ini", profile))
        return false;
    return setLogAt(prefix.c_str(), "KTTolvarine", unit);
}

std::string stripColours(const std::string &text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = text.find('m', i + 2);
            if (end != std::string::npos) {
                // The loop's own increment then steps over the 'm': "\x1b[32mok" becomes "ok". A
                // sequence with no 'm' after it stays in the text.
                i = end;
                continue;
            }
        }
        plain += text[i];
    }
    return plain;
}
