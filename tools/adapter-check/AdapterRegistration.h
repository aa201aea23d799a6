// AdapterRegistration: the check tool's --register: the drop-in row that
// makes a checked adapter reachable, checked against the rows of the
// installation the tool runs from, and with --install written as a file of
// the registration folder.
//
// The installation is the folder of the tool's own executable: the service
// lies beside it and reads <that folder>/adapters.d at start.
#pragma once

// What --register, --path-id and --install asked for.
struct RegistrationRequest {
    const char *adapterPath;   // the checked library (borrowed)
    const char *libDir;        // its folder's name: the row's LibDir (borrowed)
    const char *comName;       // its name without ".so": the row's ComName (borrowed)
    const char *pathId;        // --path-id, or null for a new random one
    const char *installFolder; // --install DIR, or null to print the row only
};

// loadInstallationRows: registers the rows of <installation>/adapters.d in
// the path table after the built-in ones, as the service does at start, so
// that the checks find registered adapters. The registration's status
// lines are shown only when isShown (under a heading); otherwise they are
// dropped. Prints the heading and a warning when the installation cannot be
// found. Call once, before the checks.
void loadInstallationRows(bool isShown);

// registerAdapter: checks the row of request against the table loaded by
// loadInstallationRows (and, for an --install folder other than the
// installation's, that folder's rows), reports each finding, prints the
// row and writes it when installFolder is set: <installFolder>/
// <LibDir>-<ComName>.conf, mode 0644, owned by the caller, written under a
// temporary name and renamed into place. An existing file of that name is
// replaced only when all its rows are this adapter's.
// Returns true when the row is printed (and written, when asked); every
// refusal is a FAIL line of the report.
bool registerAdapter(const RegistrationRequest *request);
