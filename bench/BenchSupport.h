// BenchSupport: what the unit benchmarks share: standard output sent to
// /dev/null while a benchmark prints status lines, private folders and log
// profiles (so that nothing reads or writes /tmp/KTTolvarine), and the
// request texts that stand for a page's traffic.
#pragma once

#include <string>

// Sends file descriptor 1 to /dev/null for the object's lifetime; both C and
// C++ streams are flushed first so that no benchmark report is lost.
class StdoutToNull {
public:
    StdoutToNull();
    ~StdoutToNull();
    StdoutToNull(const StdoutToNull &) = delete;
    StdoutToNull &operator=(const StdoutToNull &) = delete;

private:
    int savedFd;
};

// A new private folder under $TMPDIR (or /tmp); empty text on failure.
std::string makeBenchDir();

// Switches the file log on from a private profile under a new folder with
// the given level (0 writes only level-0 lines, which the service never
// sends) and log file name. Later setLog calls (the dispatcher's) then return
// at once without reading /tmp/KTTolvarine. Returns whether it took; call it
// once per process.
bool useBenchLogProfile(int level, std::string *logFile);

// count bytes of 'a'..'z' repeated.
std::string letters(size_t count);

// A typical page request: echo on a live session with the sample adapter's
// path id and a minimum server version.
std::string typicalRequestJson(const char *sessionId);

// A request with the most members a map holds (128): FunctionName and 127
// keys "Key000".."Key126" with 24-character values.
std::string fullRequestJson();
