#include "session/TolvarineFileName.h"

#include <string.h>

// The characters a name loses before it becomes part of a file path.
static const char kDroppedCharacters[] = "<>:\"/\\|?*;&$";

void sanitize_file_name(char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    size_t kept = 0;
    for (size_t read = 0; read < size && buffer[read] != '\0'; read++) {
        if (strchr(kDroppedCharacters, buffer[read]) != nullptr)
            continue;
        buffer[kept++] = buffer[read];
    }
    // A name that filled the whole buffer keeps its terminator.
    if (kept == size)
        kept = size - 1;
    memset(buffer + kept, 0, size - kept);
    if (strcmp(buffer, "..") == 0)
        memset(buffer, 0, 2);
}
