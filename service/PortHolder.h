// PortHolder: who holds a loopback address that a listener could not bind:
// the listening socket's owner from the kernel's socket tables, and the
// process that has the socket open when /proc lets this user see it.
#pragma once

#include <stdbool.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string>

// What is known of the holder of one address.
struct PortHolder {
    uid_t uid;           // the listening socket's owner
    pid_t pid;           // a process that has the socket open; 0 when none is visible
    std::string command; // its /proc/<pid>/comm, "" with pid 0
};

// PortHolder_find: the holder of the listening TCP socket that takes
// connections to address (AF_INET or AF_INET6 with its port; read only).
// The pid and command are found by the socket's inode among the open
// descriptors of the processes in /proc; processes of other users are
// visible only to root, so for them often the uid alone is known.
// Returns true with *holder filled when a listener was found; false (and
// *holder untouched) when no socket listens there. Prints nothing.
bool PortHolder_find(const struct sockaddr *address, socklen_t addressLength, PortHolder *holder);

// PortHolder_describe: "python3 (pid 15825, uid 1000)", or "uid 1000" when
// no process is visible.
std::string PortHolder_describe(const PortHolder &holder);
