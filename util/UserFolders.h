// UserFolders: the folders of the XDG base directories where the service
// reads its user's configuration and writes its file log, as the user's
// other programs do.
#pragma once

#include <stddef.h>

// The configuration file the service reads when its copy folder holds no
// log profile, and the section both files use.
#define USER_PROFILE_FOLDER "tolvarine"
#define USER_PROFILE_FILE "tolvarine.ini"

// The file log's name, in the state folder, when the profile names none.
#define USER_LOG_FILE "tolvarine.log"

// userXdgFolder: "$<variable>/tolvarine" when the variable holds an
// absolute path, else "<home>/<fallback>/tolvarine", home being HOME or,
// when that is unset or not absolute, the home folder of the user's
// password entry.
//   variable  "XDG_CONFIG_HOME", "XDG_STATE_HOME", ...
//   fallback  ".config", ".local/state", ...
//   out       receives the path, size bytes.
// Returns false (out empty) when no home folder is known or the path does
// not fit. Creates nothing; prints nothing.
bool userXdgFolder(const char *variable, const char *fallback, char *out, size_t size);

// userProfilePath: ${XDG_CONFIG_HOME:-~/.config}/tolvarine/tolvarine.ini.
// Returns as userXdgFolder.
bool userProfilePath(char *out, size_t size);

// userStateFolder: ${XDG_STATE_HOME:-~/.local/state}/tolvarine. Returns as
// userXdgFolder.
bool userStateFolder(char *out, size_t size);

// makeUserFolder: makes path and its missing parents, each new one of mode
// 0700 (the folders of a user's state are the user's alone). Returns true
// when path is a folder afterwards.
bool makeUserFolder(const char *path);
