// Identity: the user's own TLS identity, kept in one private folder: the CA
// that the user's browsers trust, the listener certificate it signed, and the
// keys of both, sealed. Made on first start, checked on every start, the
// listener certificate renewed from the same CA before it runs out.
#pragma once

#include <cstdint>

// The files of the folder. Only the CA certificate is ever handed to others
// (the trust tool and the browsers); the keys never leave it in clear.
#define IDENTITY_FOLDER_NAME "tolvarine"
#define IDENTITY_CA_FILE "tolvarine-ca.pem"
#define IDENTITY_CA_KEY_FILE "tolvarine-ca-key.sealed"
#define IDENTITY_LISTENER_FILE "tolvarine-listener.pem"
#define IDENTITY_LISTENER_KEY_FILE "tolvarine-listener-key.sealed"
#define IDENTITY_LOCK_FILE ".lock"

// A listener certificate with fewer days left is replaced at start; a CA
// with fewer days left gives a warning naming IDENTITY_RENEW_COMMAND.
#define IDENTITY_LISTENER_RENEW_DAYS 30
#define IDENTITY_CA_WARNING_DAYS 90
#define IDENTITY_RENEW_COMMAND "tolvarine-trust renew"

// The lifetimes, in days, of the certificates that a call makes (the service
// uses IDENTITY_CA_DAYS and IDENTITY_LISTENER_DAYS of IdentityMaker.h).
struct TolvarineIdentityTerms {
    int caDays;
    int listenerDays;
};

// What the listeners start with.
struct TolvarineIdentity {
    char *certText; // listener certificate (PEM); freed by TolvarineIdentity_clear
    char *keyText;  // its private key (PEM); destroyed by TolvarineIdentity_clear
    bool isNew;     // the whole identity was made by this call
    bool isRenewed; // the listener certificate was made by this call
};

// TolvarineIdentity_folder: where this user's identity lives:
// "$XDG_DATA_HOME/tolvarine" when XDG_DATA_HOME is an absolute path, else
// "$HOME/.local/share/tolvarine", with the home folder of the user's
// password entry when HOME is unset or empty.
// Returns a new text the caller frees with free(); null after the error line
// "Identity: " "No home folder for uid <uid>" or the memory lines.
char *TolvarineIdentity_folder();

// TolvarineIdentity_load: the identity of folder (absolute path), made
// there first when the folder holds no CA certificate. Creates the folder
// (mode 0700, and its missing parents 0700) when it is missing. Every file
// is written under a temporary name, synced and renamed, the folder synced
// after; the whole call runs under an exclusive flock of the folder's lock
// file, so that two starts at once make one identity and the later one
// reads it.
//   terms     lifetimes of what is made (the listener certificate of a
//             renewal too); read only.
//   identity  receives the texts; cleared first. Clear it with
//             TolvarineIdentity_clear.
// Refuses, with one error line "Identity: " "<path> <reason>", a folder or
// file that openTrusted refuses (a symbolic link, not a folder or regular
// file, another user's, writable by group or others: its reason); a file
// that cannot be read or
// is too large; a CA whose sealed key is missing, does not open (the lines
// of getKeyFrom come first) or does not belong to it; a sealed listener key
// that does not open. Nothing refused is ever replaced: the user's browsers
// may trust that CA.
// Renews the listener certificate and key, from the same CA, when one of
// them is missing, the certificate does not parse, was not issued by the
// CA, does not match the key or has fewer than
// IDENTITY_LISTENER_RENEW_DAYS days left; prints "Listener certificate: "
// "Renewed ..." then. Warns "CA certificate: " with the days left and
// IDENTITY_RENEW_COMMAND when the CA has fewer than IDENTITY_CA_WARNING_DAYS.
// Returns true with identity filled; false, identity empty, when refused or
// when making or writing failed (its error line printed).
bool TolvarineIdentity_load(const char *folder, const TolvarineIdentityTerms *terms,
                            TolvarineIdentity *identity);

// TolvarineIdentity_makeNew: replaces the identity of folder with a new one
// (new CA, new keys), under the same lock and checks of the folder. The old
// CA certificate is removed first, so that an interrupted call leaves a
// folder in which the next start makes a whole identity.
// Returns true when the new identity is written; false after its error line.
bool TolvarineIdentity_makeNew(const char *folder, const TolvarineIdentityTerms *terms);

// TolvarineIdentity_clear: frees the certificate text, destroys the key
// text with _B and empties identity. A null identity does nothing.
void TolvarineIdentity_clear(TolvarineIdentity *identity);
