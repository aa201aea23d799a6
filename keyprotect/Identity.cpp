/*
 * Keeps a CA certificate, a listener certificate signed by it and both private keys in one folder,
 * with the keys stored sealed. Loading and making anew both run through withFolder, which opens
 * and checks the folder, takes an exclusive lock on a file in it and then runs the work, so two
 * starts cannot mix their files. A load begins with the CA certificate: if it is missing, a whole
 * identity is made; if it is refused, the load stops. The listener pair is replaced when
 * listenerFault names a reason. The resulting texts belong to the caller's TolvarineIdentity until
 * TolvarineIdentity_clear.
 */
#include "keyprotect/Identity.h"

#include "keyprotect/IdentityMaker.h"
#include "keyprotect/KTWhiteBoxUtil_Key.h"
#include "keyprotect/Key.h"
#include "util/Tool.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kUnit[] = "Identity";
static const char kLabel[] = "Identity: ";
static const time_t DAY = 24 * 60 * 60;
// The files of an identity are a few hundred bytes to a few kilobytes.
static const off_t MOST_FILE_BYTES = 65536;

// One folder of an identity, opened and checked: everything in it is read
// and written through fd, so the checked folder is the one used.
struct Folder {
    // Borrowed from the caller; once the folder is open it serves messages alone.
    const char *path;
    // -1 until openFolder succeeds; withFolder closes it.
    int fd;
};

// Prints one line made of folder, name and reason: "/d", "f" and "is not a certificate" give "/d/f
// is not a certificate". A null name means the folder itself.
static void refuse(const Folder &folder, const char *name, const char *reason)
{
    std::string line = folder.path;
    if (name != nullptr)
        line += std::string("/") + name;
    line += std::string(" ") + reason;
    printfColorErrorLine(kLabel, line.c_str());
}

// The error is a parameter because cleanup calls may overwrite errno before the message is
// printed, as in writePrivate.
static void refuseErrno(const Folder &folder, const char *name, const char *what, int error)
{
    std::string reason = std::string(what) + ": " + strerror(error);
    refuse(folder, name, reason.c_str());
}

// Creates the missing folders on the way to path, each of mode 0700.
static void makeParents(const char *path)
{
    std::string partial;
    const char *at = path;
    while (*at == '/')
        at++;
    // For "/a/b/c" this makes "/a" and "/a/b"; the last part is left to openFolder. A failure here
    // is silent, since openFolder's own mkdir then reports the trouble.
    for (const char *slash = strchr(at, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
        partial.assign(path, static_cast<size_t>(slash - path));
        if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return;
    }
}

// Opens the folder (made first when missing) through openTrusted: a real
// folder of this user that neither group nor others may write, so that
// nobody else can swap what is read from it.
static bool openFolder(const char *path, Folder *folder)
{
    const char *why = nullptr;

    folder->path = path;
    folder->fd = -1;
    if (path[0] != '/') {
        refuse(*folder, nullptr, "is not an absolute path");
        return false;
    }
    makeParents(path);
    // EEXIST also comes back for a plain file or a link of that name, so it proves nothing about
    // the folder; openTrusted decides that.
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        refuseErrno(*folder, nullptr, "cannot be made", errno);
        return false;
    }
    folder->fd = openTrusted(AT_FDCWD, path, true, false, &why);
    if (folder->fd < 0) {
        refuse(*folder, nullptr, why != nullptr ? why : "cannot be opened");
        return false;
    }
    return true;
}

// The result of reading one file of the folder.
enum class Read { Done, Missing, Refused };

// Reads name of folder into a new heap text (*text, the caller frees it;
// wipe it first when it is a sealed key's).
static Read readPrivate(const Folder &folder, const char *name, char **text)
{
    struct stat info;
    const char *why = nullptr;
    char *content = nullptr;
    ssize_t got = 0;
    size_t have = 0;

    *text = nullptr;
    int fd = openTrusted(folder.fd, name, false, false, &why);
    if (fd < 0) {
        // A failed open without a reason is taken as a missing file and prints nothing; the caller
        // decides whether that is an error.
        if (why == nullptr)
            return Read::Missing;
        refuse(folder, name, why);
        return Read::Refused;
    }
    if (fstat(fd, &info) != 0) {
        refuseErrno(folder, name, "cannot be checked", errno);
        goto refused;
    }
    // Checked before the allocation, so the file's size cannot ask for unbounded memory. A file of
    // exactly 65536 bytes still passes.
    if (info.st_size > MOST_FILE_BYTES) {
        refuse(folder, name, "is too large for a file of an identity");
        goto refused;
    }
    content = static_cast<char *>(newMemSize(static_cast<unsigned long long>(info.st_size) + 1));
    if (content == nullptr)
        goto refused;
    // One read may give fewer bytes than asked, so reading goes on up to the size fstat gave;
    // bytes appended since then are ignored.
    while (have < static_cast<size_t>(info.st_size)) {
        got = read(fd, content + have, static_cast<size_t>(info.st_size) - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    if (have != static_cast<size_t>(info.st_size)) {
        // A got of 0 means the file became shorter after fstat. No errno is set in that case, so
        // EIO is reported.
        refuseErrno(folder, name, "cannot be read", got < 0 ? errno : EIO);
        freeWiped(content, have);
        goto refused;
    }
    close(fd);
    *text = content;
    return Read::Done;

refused:
    close(fd);
    return Read::Refused;
}

// Writes text as name of folder: a temporary file of mode 0600, synced and
// renamed over name. The caller syncs the folder.
static bool writePrivate(const Folder &folder, const char *name, const char *text)
{
    unsigned char random[6];
    char temporary[128];
    int fd = -1;

    if (!getSecureRandom(random, sizeof random)) {
        refuse(folder, name, "cannot be written: no random source for its temporary name");
        return false;
    }
    // Six random bytes become 12 hex digits, as in ".name.0123456789ab". With two dots and the
    // closing zero, the 128 bytes hold names of up to 113 characters.
    snprintf(temporary, sizeof temporary, ".%s.%02x%02x%02x%02x%02x%02x", name, random[0], random[1],
             random[2], random[3], random[4], random[5]);
    // O_EXCL makes the open fail if the temporary name exists, so a leftover file is not written
    // into.
    fd = openat(folder.fd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        refuseErrno(folder, temporary, "cannot be made", errno);
        return false;
    }
    // The umask can take bits away from the mode given to openat, hence the fchmod. The fsync must
    // come before the rename, or a crash could leave the final name on incomplete content.
    bool isWritten = fchmod(fd, 0600) == 0 && writeFully(fd, text, strlen(text)) && fsync(fd) == 0;
    int error = errno;
    // A failing close counts as a failed write, but it does not replace an earlier error.
    if (close(fd) != 0 && isWritten) {
        isWritten = false;
        error = errno;
    }
    if (isWritten && renameat(folder.fd, temporary, folder.fd, name) != 0) {
        isWritten = false;
        error = errno;
    }
    if (!isWritten) {
        // Until the rename succeeds, name keeps its old content; just the temporary file has to
        // go.
        unlinkat(folder.fd, temporary, 0);
        refuseErrno(folder, name, "cannot be written", error);
    }
    return isWritten;
}

// Syncing a file does not make its name durable; the renames and removals in the folder need this
// sync of their own.
static bool syncFolder(const Folder &folder)
{
    if (fsync(folder.fd) != 0) {
        refuseErrno(folder, nullptr, "cannot be synced", errno);
        return false;
    }
    return true;
}

// Seals keyText and writes it as name.
static bool writeSealed(const Folder &folder, const char *name, const char *keyText)
{
    char *fileText = sealKeyFile(keyText);
    if (fileText == nullptr) {
        refuse(folder, name, "cannot be sealed");
        return false;
    }
    bool isWritten = writePrivate(folder, name, fileText);
    free(fileText);
    return isWritten;
}

// Opens the sealed key file name of folder. Missing gives Read::Missing.
static Read readSealed(const Folder &folder, const char *name, char **keyText)
{
    char *fileText = nullptr;
    // A missing file is passed on without a message, and *keyText stays null for each result
    // except Done.
    Read read = readPrivate(folder, name, &fileText);
    *keyText = nullptr;
    if (read != Read::Done)
        return read;
    *keyText = openKeyFile(fileText);
    free(fileText);
    if (*keyText == nullptr) {
        refuse(folder, name, "does not open: it is broken or was not sealed by this service");
        return Read::Refused;
    }
    return Read::Done;
}

// A certificate and its private key, parsed.
struct Parsed {
    // Both handles start null, so the destructor releases just what was made, whichever return or
    // jump ends the scope.
    gnutls_x509_crt_t cert = nullptr;
    gnutls_x509_privkey_t key = nullptr;
    ~Parsed()
    {
        if (cert != nullptr)
            gnutls_x509_crt_deinit(cert);
        // Deinit clears the key material.
        if (key != nullptr)
            gnutls_x509_privkey_deinit(key);
    }
};

// If the import fails, the handle already made stays in *cert, for the Parsed that owns it to
// release.
static bool parseCert(const char *pem, gnutls_x509_crt_t *cert)
{
    gnutls_datum_t data = {reinterpret_cast<unsigned char *>(const_cast<char *>(pem)),
                           static_cast<unsigned int>(strlen(pem))};
    return gnutls_x509_crt_init(cert) >= 0 && gnutls_x509_crt_import(*cert, &data, GNUTLS_X509_FMT_PEM) >= 0;
}

static bool parseKey(const char *pem, gnutls_x509_privkey_t *key)
{
    gnutls_datum_t data = {reinterpret_cast<unsigned char *>(const_cast<char *>(pem)),
                           static_cast<unsigned int>(strlen(pem))};
    return gnutls_x509_privkey_init(key) >= 0 &&
           gnutls_x509_privkey_import(*key, &data, GNUTLS_X509_FMT_PEM) >= 0;
}

// Compares the ids GnuTLS derives from the public key on each side. The sizes go in as room and
// come back as the length used.
static bool isKeyOf(gnutls_x509_crt_t cert, gnutls_x509_privkey_t key)
{
    unsigned char certId[64];
    unsigned char keyId[64];
    size_t certIdSize = sizeof certId;
    size_t keyIdSize = sizeof keyId;
    return gnutls_x509_crt_get_key_id(cert, 0, certId, &certIdSize) >= 0 &&
           gnutls_x509_privkey_get_key_id(key, 0, keyId, &keyIdSize) >= 0 && certIdSize == keyIdSize &&
           memcmp(certId, keyId, certIdSize) == 0;
}

// Whole days, cut toward zero: 36 hours left gives 1, 12 hours past the end gives 0, 36 hours past
// gives -1. If GnuTLS cannot read the date it returns -1, which comes out as long expired.
static long daysLeft(gnutls_x509_crt_t cert)
{
    time_t until = gnutls_x509_crt_get_expiration_time(cert);
    return static_cast<long>((until - time(nullptr)) / DAY);
}

// Why the listener pair must be made again, or null when it may be used.
static const char *listenerFault(const char *certText, const char *keyText, gnutls_x509_crt_t ca)
{
    Parsed listener;
    unsigned int status = 0;
    if (!parseCert(certText, &listener.cert))
        return "the certificate did not parse";
    if (!parseKey(keyText, &listener.key) || !isKeyOf(listener.cert, listener.key))
        return "the certificate did not match its key";
    // Time checks are off because daysLeft judges the age; with them, an expired certificate would
    // be reported as one from another CA. A negative return is a failed call, a nonzero status a
    // refused signature chain, so both are tested.
    if (gnutls_x509_crt_verify(listener.cert, &ca, 1, GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &status) < 0 ||
        status != 0)
        return "the certificate was not issued by the CA";
    // The message spells out the number of days, so it must be changed together with the constant.
    if (daysLeft(listener.cert) < IDENTITY_LISTENER_RENEW_DAYS)
        return "fewer than 30 days were left";
    return nullptr;
}

// Makes a listener pair from the CA and writes it: the key first, so that an
// interrupted renewal leaves a pair that does not match, which the next
// start renews again.
static bool renewListener(const Folder &folder, const char *caCert, const char *caKey, int days,
                          TolvarineIdentity *identity)
{
    char *certText = nullptr;
    char *keyText = nullptr;
    if (!IdentityMaker_makeListener(caCert, caKey, days, &certText, &keyText))
        return false;
    // The first failing step stops the rest. On failure both new texts are released and identity
    // is left untouched; on success they move into it.
    if (!writeSealed(folder, IDENTITY_LISTENER_KEY_FILE, keyText) ||
        !writePrivate(folder, IDENTITY_LISTENER_FILE, certText) || !syncFolder(folder)) {
        free(certText);
        _B(&keyText);
        return false;
    }
    identity->certText = certText;
    identity->keyText = keyText;
    identity->isRenewed = true;
    return true;
}

// Makes and writes a whole identity. The CA certificate comes last: a folder
// that holds it holds the CA's sealed key too.
static bool makeIdentity(const Folder &folder, const TolvarineIdentityTerms &terms,
                         TolvarineIdentity *identity)
{
    char *caCert = nullptr;
    char *caKey = nullptr;
    bool isMade = false;

    if (!IdentityMaker_makeAuthority(terms.caDays, &caCert, &caKey))
        return false;
    // renewListener syncs the folder before the CA certificate is written. If the work is
    // interrupted earlier, the next load finds no CA certificate and makes everything again.
    isMade = writeSealed(folder, IDENTITY_CA_KEY_FILE, caKey) &&
             renewListener(folder, caCert, caKey, terms.listenerDays, identity) &&
             writePrivate(folder, IDENTITY_CA_FILE, caCert) && syncFolder(folder);
    free(caCert);
    _B(&caKey);
    if (!isMade) {
        // renewListener may already have filled identity before a later step failed.
        TolvarineIdentity_clear(identity);
        return false;
    }
    identity->isNew = true;
    // renewListener has set this flag, but a new identity is reported through isNew alone.
    identity->isRenewed = false;
    return true;
}

// Takes the folder's lock, waiting for another start that holds it.
static int lockFolder(const Folder &folder)
{
    int fd = openat(folder.fd, IDENTITY_LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        refuseErrno(folder, IDENTITY_LOCK_FILE, "cannot be opened", errno);
        return -1;
    }
    // Blocks while another process holds the lock; a signal ends the wait with EINTR, and it is
    // started again. The lock lasts until withFolder closes the descriptor.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            refuseErrno(folder, IDENTITY_LOCK_FILE, "cannot be locked", errno);
            close(fd);
            return -1;
        }
    }
    return fd;
}

// The load under the lock.
static bool loadLocked(const Folder &folder, const TolvarineIdentityTerms &terms, TolvarineIdentity *identity)
{
    // All start null so that the cleanup at done can run from each jump, however far the load
    // came.
    char *caCert = nullptr;
    char *caKey = nullptr;
    char *certText = nullptr;
    char *keyText = nullptr;
    Parsed ca;
    bool isLoaded = false;
    const char *fault = nullptr;

    Read read = readPrivate(folder, IDENTITY_CA_FILE, &caCert);
    if (read == Read::Missing)
        return makeIdentity(folder, terms, identity);
    // Unlike a missing file, a refused CA certificate does not lead to a new identity, which would
    // replace the existing CA.
    if (read == Read::Refused)
        return false;
    if (!parseCert(caCert, &ca.cert)) {
        refuse(folder, IDENTITY_CA_FILE, "is not a certificate");
        goto done;
    }
    read = readSealed(folder, IDENTITY_CA_KEY_FILE, &caKey);
    if (read == Read::Missing)
        refuse(folder, IDENTITY_CA_KEY_FILE, "is missing: the CA cannot sign a listener certificate");
    if (read != Read::Done)
        goto done;
    if (!parseKey(caKey, &ca.key) || !isKeyOf(ca.cert, ca.key)) {
        refuse(folder, IDENTITY_CA_KEY_FILE, "does not belong to " IDENTITY_CA_FILE);
        goto done;
    }
    // This is a warning alone: the load goes on, even with a negative number of days.
    if (long left = daysLeft(ca.cert); left < IDENTITY_CA_WARNING_DAYS) {
        std::string warning = std::string(folder.path) + "/" IDENTITY_CA_FILE " has " + std::to_string(left) +
                              " days left: make a new identity with " IDENTITY_RENEW_COMMAND;
        printfColorWarningLine("CA certificate: ", warning.c_str());
    }

    read = readPrivate(folder, IDENTITY_LISTENER_FILE, &certText);
    if (read == Read::Refused)
        goto done;
    // The key is read just when the certificate was there, so afterwards Missing stands for either
    // file, and Done means both texts are set for listenerFault. A key that is present but refused
    // ends the load instead of causing a renewal.
    if (read == Read::Done) {
        read = readSealed(folder, IDENTITY_LISTENER_KEY_FILE, &keyText);
        if (read == Read::Refused)
            goto done;
    }
    fault = read == Read::Missing ? "a file was missing" : listenerFault(certText, keyText, ca.cert);
    if (fault == nullptr) {
        // The texts now belong to identity; without the nulls below, the cleanup would release
        // them too.
        identity->certText = certText;
        identity->keyText = keyText;
        certText = nullptr;
        keyText = nullptr;
        isLoaded = true;
    } else if (renewListener(folder, caCert, caKey, terms.listenerDays, identity)) {
        printEventLine(CONSOLE_EVENT_IDENTITY_RENEWED, CONSOLE_LEVEL_NOTICE, LINE_NORMAL,
                       "Listener certificate: ", (std::string("Renewed from the same CA, ") + fault).c_str(),
                       nullptr);
        isLoaded = true;
    }

// Success comes through here as well. After a renewal, certText and keyText still hold the
// replaced pair, while identity has the new one.
done:
    free(caCert);
    free(certText);
    if (caKey != nullptr)
        _B(&caKey);
    if (keyText != nullptr)
        _B(&keyText);
    return isLoaded;
}

// Tries XDG_DATA_HOME, then HOME, then the user's passwd entry. HOME "/home/u" gives a folder
// under "/home/u/.local/share". The result is a heap text for the caller to free, or null.
char *TolvarineIdentity_folder()
{
    const char *data = getenv("XDG_DATA_HOME");
    std::string folder;

    // A relative value is passed over as if unset, which also suits openFolder, since it refuses
    // relative paths.
    if (data != nullptr && data[0] == '/') {
        folder = data;
    } else {
        const char *home = getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            struct passwd *entry = getpwuid(geteuid());
            home = entry != nullptr ? entry->pw_dir : nullptr;
        }
        if (home == nullptr || home[0] == '\0') {
            printfColorErrorLine(kLabel, ("No home folder for uid " + std::to_string(geteuid())).c_str());
            return nullptr;
        }
        folder = std::string(home) + "/.local/share";
    }
    // "/data//" becomes "/data"; the size test keeps a lone "/" from being emptied.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    folder += "/" IDENTITY_FOLDER_NAME;
    char *text = newMem(folder.c_str());
    if (text == nullptr)
        printMemoryFail(kUnit, __LINE__);
    return text;
}

// Runs body on the opened, locked folder.
template <typename Body>
static bool withFolder(const char *path, const TolvarineIdentityTerms *terms, Body body)
{
    Folder folder;
    // Checked before body runs, because the callers' lambdas dereference terms.
    if (path == nullptr || terms == nullptr) {
        printNullParameter(path == nullptr ? "folder" : "terms", kUnit, __LINE__);
        return false;
    }
    if (!openFolder(path, &folder))
        return false;
    int lock = lockFolder(folder);
    // Without the lock body is not run. Both descriptors are closed whatever body returns, and
    // closing the first gives up the lock.
    bool isDone = lock >= 0 && body(folder);
    if (lock >= 0)
        close(lock);
    close(folder.fd);
    return isDone;
}

// Empties identity without freeing what it held, so an earlier result must be cleared first. When
// the load fails, identity is left empty.
bool TolvarineIdentity_load(const char *folder, const TolvarineIdentityTerms *terms,
                            TolvarineIdentity *identity)
{
    if (identity == nullptr) {
        printNullParameter("identity", kUnit, __LINE__);
        return false;
    }
    *identity = TolvarineIdentity{};
    return withFolder(folder, terms,
                      [&](const Folder &opened) { return loadLocked(opened, *terms, identity); });
}

// The old CA certificate is removed, and the removal synced, before anything new is written.
// Otherwise an interruption could leave a new CA key beside the old certificate, which loadLocked
// refuses; now the next load makes a new identity.
bool TolvarineIdentity_makeNew(const char *folder, const TolvarineIdentityTerms *terms)
{
    return withFolder(folder, terms, [&](const Folder &opened) {
        TolvarineIdentity made = {};
        // ENOENT is fine: the folder had no identity yet.
        if (unlinkat(opened.fd, IDENTITY_CA_FILE, 0) != 0 && errno != ENOENT) {
            refuseErrno(opened, IDENTITY_CA_FILE, "cannot be removed", errno);
            return false;
        }
        bool isMade = syncFolder(opened) && makeIdentity(opened, *terms, &made);
        // The caller gets just the files; the texts in memory are released whether or not the
        // making succeeded.
        TolvarineIdentity_clear(&made);
        return isMade;
    });
}

// Accepts null, and may be called again on the same identity, as it is reset to empty at the end.
void TolvarineIdentity_clear(TolvarineIdentity *identity)
{
    if (identity == nullptr)
        return;
    free(identity->certText);
    if (identity->keyText != nullptr)
        _B(&identity->keyText);
    *identity = TolvarineIdentity{};
}
