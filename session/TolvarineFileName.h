// TolvarineFileName: the cleaning of names (a page's component, a session
// id) that become part of a file name.
#ifndef TOLVARINE_SESSION_TOLVARINEFILENAME_H
#define TOLVARINE_SESSION_TOLVARINEFILENAME_H

#include <stddef.h>

// sanitize_file_name: cleans a name in place so that it can be part of a
// file name: drops every < > : " / \ | ? * ; & $ (the kept bytes close up),
// fills the rest of the size bytes with zero bytes, and empties a name that
// is then exactly "..".
//   buffer  a NUL-terminated text in a buffer of size bytes; null does nothing.
// Reads at most size bytes. Prints nothing.
void sanitize_file_name(char *buffer, size_t size);

#endif // TOLVARINE_SESSION_TOLVARINEFILENAME_H
