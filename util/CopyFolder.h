// CopyFolder: the folder that receives the service's private adapter copies
// and holds its log profile: /tmp/KTTolvarine when it is this user's own,
// otherwise a private folder the service makes for itself.
#pragma once

#include <stddef.h>

// The fixed copy folder every user's service tries first.
#define COPY_FOLDER_FIXED "/tmp/KTTolvarine"

// Room for a folder path and its terminating zero.
#define COPY_FOLDER_SIZE 4096

// CopyFolder_choose: decides the copy folder, once, at start-up, before any
// other thread runs. The fixed folder is created (mode 0700) when missing
// and used when it is a real directory, not a link, owned by this user and
// not writable by group or others. Otherwise the service makes a private
// folder: $XDG_RUNTIME_DIR/KTTolvarine when XDG_RUNTIME_DIR is an absolute
// path (created 0700 or, when it is there already, used only as a real
// directory of this user with mode 0700), else a fresh mkdtemp folder
// /tmp/KTTolvarine-<uid>-XXXXXX. Prints nothing.
//   reason      receives why the fixed folder was refused ("/tmp/KTTolvarine
//               belongs to another user", ...), or the empty text when it is
//               used; reasonSize bytes, cut to fit.
// Returns the folder (borrowed, valid for the life of the process), or null
// when no safe folder could be had.
const char *CopyFolder_choose(char *reason, size_t reasonSize);

// CopyFolder_chooseFrom: CopyFolder_choose with another fixed folder and
// runtime folder (null: no runtime folder); the mkdtemp folder is then
// <fixedFolder>-<uid>-XXXXXX. A test seam; the service uses the above.
const char *CopyFolder_chooseFrom(const char *fixedFolder, const char *runtimeFolder, char *reason,
                                  size_t reasonSize);

// CopyFolder_path: the chosen folder (borrowed), or null before a choice.
const char *CopyFolder_path(void);

// CopyFolder_isPrivate: whether the chosen folder is the service's own
// (the fixed one was refused).
bool CopyFolder_isPrivate(void);

// CopyFolder_remove: at shutdown, after every session has been released:
// for a private folder, deletes the adapter copies ("*.so" files) left in
// it and then the folder itself; a folder that still holds anything else
// (a log profile the user put there) stays. The fixed folder is left as it
// is. Prints nothing.
void CopyFolder_remove(void);
