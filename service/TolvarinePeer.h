// TolvarinePeer: whose program is on the other end of a loopback connection:
// the owner of the client's socket, found in the kernel's socket tables.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>

// The local end of one listener, handed to its accept policy as the context:
// the bound address, and the port once the listener has it (0 before).
struct TolvarinePeerListener {
    struct sockaddr_storage local;
    socklen_t localLength;
    std::atomic<uint16_t> port;  // host byte order
    TolvarinePeerListener *next; // every record ever made, newest first
};

// TolvarinePeer_newListener: a record of the address a listener binds.
//   address  AF_INET or AF_INET6 socket address; read only. Its port may be
//            0 (any free port): set the real one with
//            TolvarinePeer_setListenerPort once the listener has bound it.
// Returns a borrowed record that lasts for the life of the process (a
// listener has no end that the record could follow); null for a null
// address or another family, or after the two memory lines.
TolvarinePeerListener *TolvarinePeer_newListener(const struct sockaddr *address);

// TolvarinePeer_setListenerPort: the port the listener of record bound
// (host byte order). A null record does nothing.
void TolvarinePeer_setListenerPort(TolvarinePeerListener *listener, uint16_t port);

// TolvarinePeer_checkListener: TolvarinePeer_check of peer against the local
// end of listener (its address at its port). A null listener, or one
// without its port yet, refuses with the "unknown" line.
bool TolvarinePeer_checkListener(const TolvarinePeerListener *listener, const struct sockaddr *peer,
                                 socklen_t peerLength);

// TolvarinePeer_findOwnerNetlink: asks the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, one exact query) for the TCP socket whose own address
// is peer and whose remote address is local: the client's end of a
// connection that this process accepted from peer on local, while it is
// established (a client that closed, even before the accept, has no owner:
// the kernel reports its left-over socket as root's).
//   peer, local  socket addresses of one family, AF_INET or AF_INET6, with
//                their lengths; read only.
//   uid          receives the socket's owner when found.
// Returns true with *uid set when the kernel answered with that socket;
// false when it did not (no such socket, no diagnostics, no answer within a
// second, an answer not from the kernel, bad arguments). Prints nothing.
bool TolvarinePeer_findOwnerNetlink(const struct sockaddr *peer, socklen_t peerLength,
                                    const struct sockaddr *local, socklen_t localLength, uid_t *uid);

// TolvarinePeer_findOwnerProc: the same lookup in /proc/net/tcp (AF_INET) or
// /proc/net/tcp6 (AF_INET6), for kernels without socket diagnostics.
// Returns true with *uid set when an established connection's line has that
// pair of addresses; false otherwise. Prints nothing.
bool TolvarinePeer_findOwnerProc(const struct sockaddr *peer, socklen_t peerLength,
                                 const struct sockaddr *local, socklen_t localLength, uid_t *uid);

// TolvarinePeer_findListenerSocket: the owner of the listening TCP socket
// that holds address (AF_INET or AF_INET6 with its port; read only), and
// the socket's inode number (*inode), by which the processes that hold the
// socket can be found in /proc/<pid>/fd: the same socket diagnostics query,
// asking for the listener that takes connections to address (bound to it or
// to a wildcard address), and /proc/net/tcp or /proc/net/tcp6 when that
// finds nothing. Returns true with *uid set when one was found; false
// otherwise. *inode is 0 when the table did not give it. Prints nothing.
bool TolvarinePeer_findListenerSocket(const struct sockaddr *address, socklen_t addressLength, uid_t *uid,
                                      unsigned long *inode);

// TolvarinePeer_findOwner: TolvarinePeer_findOwnerNetlink, and when that
// finds nothing, TolvarinePeer_findOwnerProc. Returns as they do.
bool TolvarinePeer_findOwner(const struct sockaddr *peer, socklen_t peerLength, const struct sockaddr *local,
                             socklen_t localLength, uid_t *uid);

// TolvarinePeer_isAdmitted: whether connections from programs of uid are
// served: those of the service's own (effective) user and of root.
bool TolvarinePeer_isAdmitted(uid_t uid);

// TolvarinePeer_check: the user test of the accept policies. Finds the owner
// of the client socket (TolvarinePeer_findOwner) and admits the connection
// when TolvarinePeer_isAdmitted. A refused owner prints the warning line
// "Illegal connection user: " with the uid in decimal; an owner that cannot
// be found as an established connection (so root's only when found so) is
// refused with the same line and the value "unknown". Each of the two
// prints at most one line a second (printLimitedWarningLine), then "<n>
// more not shown (other users)" or "(unknown)".
// Returns true when the connection may be served.
bool TolvarinePeer_check(const struct sockaddr *peer, socklen_t peerLength, const struct sockaddr *local,
                         socklen_t localLength);
