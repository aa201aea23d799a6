// SessionTestSupport: what the session tests share: temporary folders, the
// file log kept out of /tmp/KTTolvarine, requests and captured status lines.
// Folder listings, file copies and tree removal come from
// tests/support/TestSupport.h.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "format/Json.h"
#include "session/TolvarineDispatcher.h"
#include "tests/support/TestSupport.h"

// A request's keys and values, in the order they are written as JSON.
using Params = std::vector<std::pair<std::string, std::string>>;

// What one call of TolvarineSession_Process gave: whether a map came back,
// its text units, and the status lines printed meanwhile (colour sequences
// removed).
struct Reply {
    bool hasMap = false;
    std::map<std::string, std::string> units;
    std::string output;

    bool has(const std::string &key) const { return units.count(key) != 0; }
    std::string get(const std::string &key) const;
    // Number of lines holding text; a text that ends in a line feed counts
    // the lines that end with the rest of it (a label with an empty value).
    int countLines(const std::string &text) const;
};

// Enables the file log from a private profile (level 0, a private log
// file) so that the dispatcher's own setLog does not read
// /tmp/KTTolvarine. Call once per process before TolvarineSession_Init.
void useTestLogProfile();

// A new empty folder under the system's temporary folder; removed, with all
// it holds, by removeTree.
std::string makeTempDir();

bool isPath(const std::string &path);
void writeText(const std::string &path, const std::string &text);

// The JSON text of params, as a page would send it.
std::string toJson(const Params &params);

// Parses params as the request handler does and passes the map to
// TolvarineSession_Process with origin, capturing standard output. With
// failAt above 0 the failAt-th allocation within the call fails.
Reply sendRequest(const Params &params, const std::string &origin, unsigned long long failAt = 0);

// The same on a dispatcher of the test's own.
Reply sendRequestTo(TolvarineDispatcher &dispatcher, const Params &params, const std::string &origin);

// The same through TolvarineSession_tryProcess; *isAnswered gets what it
// returned (false: it declined, and the reply has no map and no output).
Reply sendQuickRequest(const Params &params, const std::string &origin, bool *isAnswered);

// Runs fn capturing standard output; returns the text without colour
// sequences.
std::string captureOutput(void (*fn)(void *), void *context);
