#include "JournalSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

static const char kJournalFolder[] = "/run/systemd/journal";
static const char kJournalSocket[] = "/run/systemd/journal/socket";

JournalSocket::JournalSocket()
{
    // /run/systemd of the host stays as it is: the tmpfs covers it in this
    // namespace only. Without one, /run itself is covered.
    const char *cover = access("/run/systemd", F_OK) == 0 ? "/run/systemd" : "/run";
    if (mount("tmpfs", cover, "tmpfs", 0, "mode=0755") != 0) {
        error_ = std::string("mount tmpfs on ") + cover + ": " + strerror(errno);
        return;
    }
    mkdir("/run/systemd", 0755);
    if (mkdir(kJournalFolder, 0755) != 0 && errno != EEXIST) {
        error_ = std::string("mkdir: ") + strerror(errno);
        return;
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, kJournalSocket, sizeof address.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        error_ = std::string("bind: ") + strerror(errno);
        return;
    }
    reader_ = std::thread([this] { readEntries(); });
}

JournalSocket::~JournalSocket()
{
    isStopping_.store(true);
    if (reader_.joinable())
        reader_.join();
    if (fd_ >= 0)
        close(fd_);
}

void JournalSocket::readEntries()
{
    std::string buffer(1 << 20, '\0');
    while (!isStopping_.load()) {
        struct pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        ssize_t length = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (length <= 0)
            continue;
        JournalEntry entry = parseEntry(buffer.substr(0, static_cast<size_t>(length)));
        std::lock_guard<std::mutex> hold(lock_);
        entries_.push_back(entry);
        arrived_++;
    }
}

std::vector<JournalEntry> JournalSocket::receive(int quietMilliseconds)
{
    unsigned long long seen = ~0ull;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (arrived_ == seen) {
                std::vector<JournalEntry> entries;
                entries.swap(entries_);
                return entries;
            }
            seen = arrived_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(quietMilliseconds > 0 ? quietMilliseconds : 1));
    }
}

JournalEntry JournalSocket::parseEntry(const std::string &datagram)
{
    JournalEntry entry;
    size_t at = 0;
    while (at < datagram.size()) {
        size_t end = datagram.find('\n', at);
        if (end == std::string::npos)
            break;
        std::string line = datagram.substr(at, end - at);
        size_t equals = line.find('=');
        if (equals != std::string::npos) {
            entry[line.substr(0, equals)] = line.substr(equals + 1);
            at = end + 1;
            continue;
        }
        // The binary form: the name, its line feed, 8 bytes of length.
        if (end + 1 + 8 > datagram.size())
            break;
        uint64_t length = 0;
        for (int i = 7; i >= 0; i--)
            length = (length << 8) | static_cast<unsigned char>(datagram[end + 1 + i]);
        size_t start = end + 1 + 8;
        if (length > datagram.size() - start)
            break;
        entry[line] = datagram.substr(start, length);
        at = start + length + 1;
    }
    return entry;
}

std::string journalStreamOf(const std::string &path)
{
    struct stat info = {};
    close(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (stat(path.c_str(), &info) != 0)
        return "";
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::vector<JournalEntry> entriesWith(const std::vector<JournalEntry> &entries, const std::string &name,
                                      const std::string &value)
{
    std::vector<JournalEntry> found;
    for (const JournalEntry &entry : entries) {
        auto field = entry.find(name);
        if (field != entry.end() && field->second == value)
            found.push_back(entry);
    }
    return found;
}
