// ToolFile (unit "Tool"): files, the trusted open, random bytes, the
// session identifier and adapter libraries.
#pragma once

#include <cstddef>

// ---------------------------------------------------------------------------
// Files, random bytes, identifiers, libraries
// ---------------------------------------------------------------------------

// isFileExist: true when stat on path succeeds (a directory counts). A null
// path gives false after the null-parameter warning for "inputFileName".
bool isFileExist(const char *path);

// readFile: the whole file as a new text, read with fgets in pieces of at most
// 511 characters (within a piece, bytes after a zero byte are lost).
// Null path: warning "inputPath is null", null. Null or empty mode: warning
// "inputMode is empty", null. File not opened: warning "Read file pointer is
// null", null. An empty file gives null silently. Allocation failure: the
// two allocation lines, file closed, null. The caller frees the result.
char *readFile(const char *path, const char *mode);

// getSecureRandom: fills count bytes of buffer from /dev/urandom.
// Returns false, buffer untouched, when the device cannot be opened; false
// as well when any byte could not be read (such bytes are left 0). A count of
// 0 or less reads nothing and returns true once the device is open. A null
// buffer with a positive count prints the null-parameter warning for
// "buffer" and returns false.
bool getSecureRandom(void *buffer, int count);

// setRandomSourcePath: test seam. Makes getSecureRandom read path instead of
// /dev/urandom; null restores /dev/urandom. path must stay valid while it is
// in use. Nothing in the service calls it.
void setRandomSourcePath(const char *path);

// genUUID: a new session identifier: 8 characters of [0-9A-Z] from random
// bytes, then "_SID" (12 characters). Without a random source the 8
// characters are all '0'. The caller frees it; null on allocation failure.
char *genUUID();

// writeFully: writes length bytes of data to fd, going on after short
// writes and EINTR. Returns false at the first other error (errno tells).
bool writeFully(int fd, const char *data, size_t length);

// Tolvarine_CopyFile: prints the normal lines "Copyfile source: " <source> and
// "Copyfile end: " <destination>, then copies the bytes with plain file
// operations. The destination is created with the source's permission bits
// (less the umask) or truncated; a destination that is a symbolic link is
// refused. Returns true when every byte was written and the file closed.
bool Tolvarine_CopyFile(const char *source, const char *destination);

// openTrusted: opens path read-only to check what it is and then read it,
// without a race another user could win: a final symbolic link is never
// followed, and the object opened must be a folder (isFolder) or a regular
// file, owned by this process's user (or by root when mayRootOwn), and
// writable by neither group nor others.
//   atFolder  the folder descriptor a relative path starts from, or AT_FDCWD.
//   why       receives, on refusal, a static text for "<path> <why>": "is a
//             symbolic link", "is not a directory", "is not a regular file",
//             "belongs to another user", "is writable by group or others",
//             "cannot be opened" or "cannot be checked"; null when nothing
//             exists at path (no refusal worth a word).
// Returns the open descriptor (close-on-exec; the caller closes it), or -1.
// A null path or why gives -1 (why, when not null, "cannot be opened").
// Prints nothing.
int openTrusted(int atFolder, const char *path, bool isFolder, bool mayRootOwn, const char **why);

// openTrustedBelow: opens the file (with isFolder, the folder) at path,
// which must lie below the folder top, when top, every folder on the way
// down and the file itself pass openTrusted's rule: owned by this process's
// user or by root, writable by neither group nor others, a real folder or
// regular file. A symbolic link on the way is followed only when it leads
// to a place below top. Each step is opened through the folder checked
// before it and follows no link, so no step can be swapped in between.
//   top    the folder the trust starts at (for an adapter, the executable's
//          folder); it is checked too, the folders above it are not.
//   path   a path below top: absolute, or relative to top.
//   where  receives (size bytes) the path that failed, or "" when none did;
//          may be null when size is 0.
//   why    receives, on refusal, a static text for "<where> <why>":
//          openTrusted's texts, "does not exist", "leads outside through a
//          symbolic link", "lies outside" (of top) or "cannot be resolved";
//          null on success.
// Returns the open descriptor (close-on-exec; the caller closes it), or -1.
// Null top, path or why gives -1. Prints nothing. The one rule for every
// file the service trusts by where it lies: drop-in registrations, adapter
// libraries, and the libraries spare hosts load ahead.
int openTrustedBelow(const char *top, const char *path, bool isFolder, char *where, size_t size,
                     const char **why);

// deleteFile: removes the file at path (remove). A null path gives false after
// the null-parameter warning for "inputFilePath". True when it was removed.
bool deleteFile(const char *path);

// CP_FreeLibrary: dlclose on a handle from dlopen. A null handle prints the
// warning "FreeLibrary: " "NULL" and returns true. When dlclose fails and
// dlerror has a text: warning "Free library error code: " <text>, false;
// without a text: true.
bool CP_FreeLibrary(void *handle);
