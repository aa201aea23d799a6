// IniProfile: read-only lookup of one key in one section of a small INI file,
// line pieces read with fgets; the file logger is its user.
#pragma once

// Results of GetIniProfileString.
#define INI_FOUND 0
#define INI_FILE_NOT_OPENED 101
#define INI_NO_SECTION 102
#define INI_NO_KEY 103

// GetIniProfileString: copies the value of key in section of the INI file at
// path into out (size bytes) and returns 0; 101 when the file cannot be opened
// (or path is null), 102 when no header names the section, 103 when the key is
// not in it (out is then ""). Section and key names match ignoring ASCII case;
// the key must stand directly before '='; ';' starts a comment line; any
// header, "[]" included, ends the section. A value in matching quotes gives
// the text between them; line ends are removed. A value longer than
// size - 2 - strlen(key) characters is cut to that length (still 0).
// A null section gives 102, a null key or out or a size below 2 gives 103
// (out is "" when it has room). Prints nothing.
int GetIniProfileString(const char *section, const char *key, char *out, int size, const char *path);
