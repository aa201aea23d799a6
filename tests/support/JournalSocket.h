// JournalSocket: a journal of the test's own. In a private mount namespace
// it lays a tmpfs over /run/systemd and binds a datagram socket at
// /run/systemd/journal/socket, where libsystemd sends native entries, and
// reads what arrives on a thread of its own (a sender blocks once a few
// hundred datagrams wait unread). Root only (the mount); the caller's process must be in
// a mount namespace of its own (enterServiceSandbox, or unshare in a child).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One journal entry: its fields by name (a field given twice keeps the last).
typedef std::map<std::string, std::string> JournalEntry;

class JournalSocket {
public:
    JournalSocket();
    ~JournalSocket();
    JournalSocket(const JournalSocket &) = delete;
    JournalSocket &operator=(const JournalSocket &) = delete;

    // "" when the socket is bound, else why not.
    const std::string &error() const { return error_; }

    // The entries that arrived since the last call, once none has come for
    // quietMilliseconds.
    std::vector<JournalEntry> receive(int quietMilliseconds = 300);

    // parseEntry: the fields of one datagram of the native protocol: lines
    // "NAME=value", or "NAME" followed by a little-endian 64-bit length, the
    // value's bytes and a line feed. Fields that do not parse are dropped.
    static JournalEntry parseEntry(const std::string &datagram);

private:
    void readEntries();

    int fd_ = -1;
    std::string error_;
    std::atomic<bool> isStopping_{false};
    std::mutex lock_;
    std::vector<JournalEntry> entries_; // guarded by lock_
    unsigned long long arrived_ = 0;    // guarded by lock_: entries ever
    std::thread reader_;
};

// The device and inode of the file at path (created empty, or emptied) as
// JOURNAL_STREAM gives them; "" when it cannot be made.
std::string journalStreamOf(const std::string &path);

// The entries of entries whose field name has value.
std::vector<JournalEntry> entriesWith(const std::vector<JournalEntry> &entries, const std::string &name,
                                      const std::string &value);
