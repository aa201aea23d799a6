// Doctor: "tolvarine doctor", which tells a user why a page cannot reach the
// service and how to mend it. It runs as the user, needs no root, changes
// nothing, and prints one line per check: "ok", "FAIL" or "skip", the
// check's name and a short detail, and for each FAIL a line "  fix: ..."
// with the command or step that mends it.
#pragma once

#include <string>
#include <vector>

// One check's outcome.
struct DoctorResult {
    std::string check;  // "service", "identity", "trust", "unit", "config", "adapters", "browser"
    std::string state;  // "ok", "fail" or "skip"
    std::string detail; // one line: what was found
    std::string fix;    // for "fail": the command or step; "" otherwise
};

// What the checks need to know about the program that runs them.
struct DoctorContext {
    std::string executableFolder; // the folder of the tolvarine executable
    bool isAdapterRun;            // --adapters: run the adapter check on each library
};

// Doctor_main: "tolvarine doctor [--json] [--adapters]".
//   argc, argv  the arguments after "doctor" (argv[0] is "doctor").
//   executableFolder  the folder of the running executable; null or empty
//               when it could not be read (the checks that need it fail).
// Prints the results on standard output: text lines, or with --json one
// array of objects {"check", "state", "detail", "fix"}. A wrong argument
// prints the usage on standard error.
// Returns the exit status: 0 when no check failed, 1 when one did, 2 for a
// wrong argument.
int Doctor_main(int argc, char **argv, const char *executableFolder);

// The checks, in the order they run and are printed. Each fills one result
// and prints nothing. Their time limits keep the run (without
// isAdapterRun) under two seconds on a running service.
DoctorResult Doctor_checkService(const DoctorContext &context);
DoctorResult Doctor_checkIdentity(const DoctorContext &context);
DoctorResult Doctor_checkTrust(const DoctorContext &context);
DoctorResult Doctor_checkUnit(const DoctorContext &context);
DoctorResult Doctor_checkConfig(const DoctorContext &context);
DoctorResult Doctor_checkAdapters(const DoctorContext &context);
DoctorResult Doctor_checkBrowser(const DoctorContext &context);

// Doctor_formatText: the results as text lines (see above).
std::string Doctor_formatText(const std::vector<DoctorResult> &results);

// Doctor_formatJson: the results as one JSON array, a line feed after it.
std::string Doctor_formatJson(const std::vector<DoctorResult> &results);

// The output of a program run by a check.
struct DoctorRun {
    bool isStarted;     // the program could be started
    bool isTimedOut;    // it was killed after the time limit
    int exitStatus;     // its exit status; -1 when it did not exit by itself
    std::string output; // its standard output and error, together
};

// Doctor_run: runs argv (argv[0] a path or a name looked up in PATH) with
// standard input from /dev/null, collecting its output, and kills it (and
// its process group) when it has not ended within milliseconds. What it
// leaves running in its process group is ended when it exits.
DoctorRun Doctor_run(const std::vector<std::string> &argv, int milliseconds);
