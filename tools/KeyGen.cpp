// tolvarine-keygen: makes the deployment data of one build folder, once: a
// fresh certificate authority, the listener certificate, the listener's
// private key sealed under a random AES-256 key, and the white-box table and
// seed that yield that key. The CA's private key lives only in this
// process's memory and is discarded; no private key is written in clear.
//
// Usage: tolvarine-keygen <store folder> <generated source> <CA certificate>
// The store folder keeps what was made (it survives a clean of the build);
// when it holds both files they are only copied to the two outputs.

#include "crypto/AES.h"
#include "keyprotect/KTWhiteBoxUtilCore.h"
#include "tools/KeyTable.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Run as a single pass: main checks the store folder, calls generate when either stored file is
// missing, writes the results there and then copies both files to the requested outputs. Inside
// generate, the authority comes first because the listener certificate needs its signing key and
// key identifier. The listener's key is then sealed, opened again as a test, and the AES key is
// turned into a table that is tested in the same way. Each helper reports its own failure on
// stderr and returns false, so the first failure stops a chain of calls and nothing is stored.
static const int TABLE_SIDE = 9;
// Tables are passed around as one flat array in row order: row r, column c is at TABLE_SIDE * r +
// c, so row 2, column 3 is cell 21 of 0 to 80.
static const int TABLE_CELLS = TABLE_SIDE * TABLE_SIDE;
static const time_t DAY = 24 * 60 * 60;
// Backdated a little, so that a clock that is slightly behind accepts them.
static const time_t BACKDATE = 5 * 60;
// Ten years including three leap days (3650 + 3). It must stay longer than the listener's
// lifetime, or the certificate would outlive the authority that vouches for it.
static const time_t CA_LIFETIME = 3653 * DAY;
// At least two years, and within the 825 days that some clients allow a
// server certificate.
static const time_t LISTENER_LIFETIME = 825 * DAY;

// Carries the finished texts from generate to main. After a failure it may be partly filled, so it
// may be used only when generate returned true. The private key appears in it solely in sealed
// form, inside source.
struct Material {
    std::string certificatePem;
    std::string caPem;
    std::string source;
};

// GnuTLS reports errors as negative codes, so zero and positive results both count as success.
// Returning a bool lets calls be chained with &&, where the first failure prints its message and
// the rest are skipped.
static bool isOk(int ret, const char *what)
{
    if (ret < 0) {
        fprintf(stderr, "tolvarine-keygen: %s: %s\n", what, gnutls_strerror(ret));
        return false;
    }
    return true;
}

// Always returns false, so a caller can report and give up in one return statement.
static bool fail(const char *what)
{
    fprintf(stderr, "tolvarine-keygen: %s\n", what);
    return false;
}

static bool isFile(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Replaces text once the file is open; if opening fails, text keeps its old content. After a read
// error it may hold part of the file, so it counts only when the result is true.
static bool readWholeFile(const std::string &path, std::string &text)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    text.clear();
    char piece[4096];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, file)) > 0)
        text.append(piece, got);
    // fread returns 0 at the end of the file and on an error alike; ferror tells the two apart.
    bool isRead = ferror(file) == 0;
    fclose(file);
    return isRead;
}

// Writes beside the target and renames, so that an interrupted run never
// leaves a partial file that a later run would keep.
static bool writeFileAtomically(const std::string &path, const std::string &text, mode_t mode)
{
    // Staying in the target's folder keeps both names on one file system, which rename needs to
    // replace the target in one step.
    std::string temporary = path + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        fprintf(stderr, "tolvarine-keygen: cannot create %s: %s\n", temporary.c_str(), strerror(errno));
        return false;
    }
    size_t written = 0;
    // write may take fewer bytes than asked or be interrupted by a signal, so the loop continues
    // from what was accepted. Any other stop leaves written short of the size, which is caught
    // below.
    while (written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    // fchmod sets the exact mode: open's mode is reduced by the umask (0644 under umask 077 gives
    // 0600) and is ignored when the temporary file already exists. fsync comes before the rename
    // so that the new name does not reach the disk ahead of its content.
    bool isWritten = written == text.size() && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    // A delayed write error can surface at close, so its result counts too.
    if (close(fd) != 0)
        isWritten = false;
    if (!isWritten || rename(temporary.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "tolvarine-keygen: cannot write %s: %s\n", path.c_str(), strerror(errno));
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Leaves an identical target untouched, which keeps its modification time and spares a build that
// depends on it from recompiling. A target that is missing or unreadable is treated as different
// and written.
static bool copyIfDifferent(const std::string &from, const std::string &to, mode_t mode)
{
    std::string text;
    std::string present;
    if (!readWholeFile(from, text))
        return fail(("cannot read " + from).c_str());
    if (readWholeFile(to, present) && present == text)
        return true;
    return writeFileAtomically(to, text, mode);
}

// The first byte ends up between 0x40 and 0x7F: 0xC5 becomes 0x45 and 0x03 becomes 0x43. The
// serial thus always takes the full 16 bytes.
static bool setSerial(gnutls_x509_crt_t crt)
{
    unsigned char serial[16];
    if (!isOk(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial number"))
        return false;
    // Positive, and no leading zero byte to be dropped by DER.
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7F) | 0x40);
    return isOk(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "set serial");
}

// The identifier is computed from the certificate's public key, so the key must be set first.
// idSize holds the buffer's capacity on entry and the identifier's length on return.
static bool setSubjectKeyId(gnutls_x509_crt_t crt, unsigned char *id, size_t *idSize)
{
    return isOk(gnutls_x509_crt_get_key_id(crt, 0, id, idSize), "key id") &&
           isOk(gnutls_x509_crt_set_subject_key_id(crt, id, *idSize), "set subject key id");
}

// GnuTLS allocates the output, so it is copied into pem and released with gnutls_free.
static bool exportPem(gnutls_x509_crt_t crt, std::string &pem)
{
    gnutls_datum_t out = {nullptr, 0};
    if (!isOk(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export certificate"))
        return false;
    pem.assign(reinterpret_cast<const char *>(out.data), out.size);
    gnutls_free(out.data);
    return true;
}

// GNUTLS_CURVE_TO_BITS passes the curve through the parameter that otherwise carries a key size.
// When generation fails after the init, the key object is still set, and the cleanup in generate
// releases it.
static bool newEcKey(gnutls_x509_privkey_t *key)
{
    return isOk(gnutls_x509_privkey_init(key), "key init") &&
           isOk(gnutls_x509_privkey_generate(*key, GNUTLS_PK_ECDSA,
                                             GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1), 0),
                "generate P-384 key");
}

// The CA may vouch only for localhost, 127.0.0.1 and ::1, so that even its
// key, were it ever taken, could not mint a certificate for any other name.
static bool setLocalNameConstraints(gnutls_x509_crt_t crt)
{
    // An address constraint is the address followed by a mask of the same length: 4 + 4 bytes
    // here, 16 + 16 for IPv6. A mask of all ones permits exactly the one address.
    static const unsigned char ipv4[8] = {127, 0, 0, 1, 255, 255, 255, 255};
    unsigned char ipv6[32];
    memset(ipv6, 0, 16);
    ipv6[15] = 1;
    memset(ipv6 + 16, 0xFF, 16);
    gnutls_datum_t dns = {reinterpret_cast<unsigned char *>(const_cast<char *>("localhost")), 9};
    gnutls_datum_t v4 = {const_cast<unsigned char *>(ipv4), sizeof ipv4};
    gnutls_datum_t v6 = {ipv6, sizeof ipv6};
    gnutls_x509_name_constraints_t nc = nullptr;
    bool isSet = isOk(gnutls_x509_name_constraints_init(&nc), "name constraints init") &&
                 isOk(gnutls_x509_name_constraints_add_permitted(nc, GNUTLS_SAN_DNSNAME, &dns), "permit localhost") &&
                 isOk(gnutls_x509_name_constraints_add_permitted(nc, GNUTLS_SAN_IPADDRESS, &v4), "permit 127.0.0.1") &&
                 isOk(gnutls_x509_name_constraints_add_permitted(nc, GNUTLS_SAN_IPADDRESS, &v6), "permit ::1") &&
                 isOk(gnutls_x509_crt_set_name_constraints(crt, nc, 1), "set name constraints");
    if (nc != nullptr)
        gnutls_x509_name_constraints_deinit(nc);
    return isSet;
}

// The order matters in two places: the key is set before the key identifier is derived from it,
// and the signature comes last because it covers every field set before it. Path length 0 lets
// this authority sign end certificates but no further authorities. The identifier is handed back
// for makeListener.
static bool makeAuthority(gnutls_x509_crt_t ca, gnutls_x509_privkey_t caKey, time_t now,
                          unsigned char *caKeyId, size_t *caKeyIdSize)
{
    const char *error = nullptr;
    return isOk(gnutls_x509_crt_set_version(ca, 3), "CA version") &&
           setSerial(ca) &&
           isOk(gnutls_x509_crt_set_dn(ca, "CN=Tolvarine localhost CA,O=Tolvarine", &error), "CA name") &&
           isOk(gnutls_x509_crt_set_key(ca, caKey), "CA key") &&
           isOk(gnutls_x509_crt_set_activation_time(ca, now - BACKDATE), "CA activation") &&
           isOk(gnutls_x509_crt_set_expiration_time(ca, now + CA_LIFETIME), "CA expiration") &&
           isOk(gnutls_x509_crt_set_basic_constraints(ca, 1, 0), "CA basic constraints") &&
           isOk(gnutls_x509_crt_set_key_usage(ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "CA key usage") &&
           setLocalNameConstraints(ca) &&
           setSubjectKeyId(ca, caKeyId, caKeyIdSize) &&
           isOk(gnutls_x509_crt_sign2(ca, ca, caKey, GNUTLS_DIG_SHA384, 0), "CA self-signature");
}

// Needs the identifier that makeAuthority returned; as the authority key id, it links this
// certificate to its issuer. The alternative names are what clients match: GNUTLS_FSAN_SET starts
// the list and GNUTLS_FSAN_APPEND adds to it, so the DNS name goes first. The address is given as
// 4 raw bytes, not as text. Signing comes last here too.
static bool makeListener(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, gnutls_x509_crt_t ca,
                         gnutls_x509_privkey_t caKey, const unsigned char *caKeyId, size_t caKeyIdSize,
                         time_t now)
{
    static const unsigned char loopback[4] = {127, 0, 0, 1};
    const char *error = nullptr;
    unsigned char keyId[64];
    size_t keyIdSize = sizeof keyId;
    return isOk(gnutls_x509_crt_set_version(crt, 3), "version") &&
           setSerial(crt) &&
           isOk(gnutls_x509_crt_set_dn(crt, "CN=localhost", &error), "name") &&
           isOk(gnutls_x509_crt_set_key(crt, key), "key") &&
           isOk(gnutls_x509_crt_set_activation_time(crt, now - BACKDATE), "activation") &&
           isOk(gnutls_x509_crt_set_expiration_time(crt, now + LISTENER_LIFETIME), "expiration") &&
           isOk(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                                     GNUTLS_FSAN_SET), "DNS name") &&
           isOk(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback, sizeof loopback,
                                                     GNUTLS_FSAN_APPEND), "IP address") &&
           isOk(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "basic constraints") &&
           isOk(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage") &&
           isOk(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "server purpose") &&
           isOk(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_CLIENT, 0), "client purpose") &&
           setSubjectKeyId(crt, keyId, &keyIdSize) &&
           isOk(gnutls_x509_crt_set_authority_key_id(crt, caKeyId, caKeyIdSize), "authority key id") &&
           isOk(gnutls_x509_crt_sign2(crt, ca, caKey, GNUTLS_DIG_SHA256, 0), "signature");
}

// The format must consume exactly one unsigned value, and its output must fit in 63 characters,
// since snprintf cuts off the rest.
static void appendf(std::string &out, const char *format, unsigned value)
{
    char piece[64];
    snprintf(piece, sizeof piece, format, value);
    out += piece;
}

// Starts a new row at every twelfth byte, so 32 bytes give rows of 12, 12 and 8. The comma after
// the last byte is valid in an initializer list.
static void appendBytes(std::string &out, const unsigned char *bytes, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        out += i % 12 == 0 ? "\n    " : " ";
        appendf(out, "0x%02x,", bytes[i]);
    }
    out += "\n";
}

// Builds the C++ text in the order of its definitions. The table size is a name from the included
// header, so a size below 81 would fail to compile and a larger one would leave zeros at the end.
static std::string makeSource(const std::string &certificatePem, const unsigned char *sealed, uint64_t sealedLen,
                              const unsigned char *ivField, const int16_t *table, uint32_t seed)
{
    std::string out;
    out += "// Deployment data of this build folder, made once by tolvarine-keygen.\n"
           "// Generated: never edit, never commit.\n"
           "#include \"keyprotect/KeyData.h\"\n\n"
           "const char CertificateText[] =";
    // Each PEM line becomes its own string literal ending in an escaped newline, and the compiler
    // joins them again. PEM text has no quotes or backslashes, so nothing else needs escaping. A
    // final newline adds no empty literal: for "a\nb\n", start reaches 4, the size, and the loop
    // ends.
    size_t start = 0;
    while (start < certificatePem.size()) {
        size_t end = certificatePem.find('\n', start);
        if (end == std::string::npos)
            end = certificatePem.size();
        out += "\n    \"" + certificatePem.substr(start, end - start) + "\\n\"";
        start = end + 1;
    }
    out += ";\n\nconst unsigned char EC[] = {";
    appendBytes(out, sealed, static_cast<size_t>(sealedLen));
    out += "};\nconst uint64_t ECLength = sizeof EC;\n\nconst unsigned char iv[32] = {";
    appendBytes(out, ivField, 32);
    out += "};\n\nconst int16_t DataTable[KEYDATA_TABLE_CELLS] = {";
    for (int r = 0; r < TABLE_SIDE; r++) {
        out += "\n   ";
        for (int c = 0; c < TABLE_SIDE; c++) {
            char piece[16];
            snprintf(piece, sizeof piece, " %d,", table[TABLE_SIDE * r + c]);
            out += piece;
        }
    }
    out += "\n};\n\n";
    appendf(out, "const uint32_t RandomSeed = 0x%08xu;\n", seed);
    return out;
}

// Reads the table back with the derivation itself before it is written.
static bool isTableYielding(const int16_t *table, uint32_t seed, const char *keyHex)
{
    // The derivation takes an array of row pointers, so the flat table is copied into rows that it
    // can be given while the caller's table stays const.
    int16_t cells[TABLE_SIDE][TABLE_SIDE];
    int16_t *rows[TABLE_SIDE];
    for (int r = 0; r < TABLE_SIDE; r++) {
        for (int c = 0; c < TABLE_SIDE; c++)
            cells[r][c] = table[TABLE_SIDE * r + c];
        rows[r] = cells[r];
    }
    char *derived = getKTWhiteboxResult(rows, TABLE_SIDE, seed);
    bool isSame = derived != nullptr && strcmp(derived, keyHex) == 0;
    // The result spells out the key, so it is wiped before it is freed. explicit_bzero is used
    // because a compiler may drop a plain memset on memory that is not read again.
    if (derived != nullptr) {
        explicit_bzero(derived, strlen(derived));
        free(derived);
        ResultPointer = nullptr;
    }
    explicit_bzero(cells, sizeof cells);
    return isSame;
}

// Everything the cleanup touches is declared and given a null or zero start where needed before
// the first goto, since C++ forbids jumping past an initialization and the cleanup tests these
// pointers.
static bool generate(Material &made)
{
    gnutls_x509_privkey_t caKey = nullptr;
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t ca = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_datum_t keyPem = {nullptr, 0};
    char *keyText = nullptr;
    unsigned char aesKey[32];
    unsigned char ivField[32];
    char keyHex[65];
    int16_t table[TABLE_CELLS];
    uint32_t seed = 0;
    unsigned char *sealed = nullptr;
    uint64_t sealedLen = 0;
    char *opened = nullptr;
    unsigned char caKeyId[64];
    size_t caKeyIdSize = sizeof caKeyId;
    time_t now = time(nullptr);
    bool isMade = false;

    // The random IV fills the first 16 bytes, and the other 16 stay zero; all 32 are written to
    // the source. Zeroing keyHex supplies the terminator after its 64 digits.
    memset(ivField, 0, sizeof ivField);
    memset(keyHex, 0, sizeof keyHex);
    if (!newEcKey(&caKey) || !newEcKey(&key) || !isOk(gnutls_x509_crt_init(&ca), "CA init") ||
        !isOk(gnutls_x509_crt_init(&crt), "certificate init"))
        goto done;
    if (!makeAuthority(ca, caKey, now, caKeyId, &caKeyIdSize) ||
        !makeListener(crt, key, ca, caKey, caKeyId, caKeyIdSize, now))
        goto done;
    if (!exportPem(ca, made.caPem) || !exportPem(crt, made.certificatePem))
        goto done;

    if (!isOk(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &keyPem),
              "export private key"))
        goto done;
    // The extra zeroed byte terminates the PEM text, because the encryption call gets no length
    // and strcmp below needs a string.
    keyText = static_cast<char *>(calloc(keyPem.size + 1, 1));
    if (keyText == nullptr) {
        fail("out of memory");
        goto done;
    }
    memcpy(keyText, keyPem.data, keyPem.size);

    if (!isOk(gnutls_rnd(GNUTLS_RND_KEY, aesKey, sizeof aesKey), "AES key") ||
        !isOk(gnutls_rnd(GNUTLS_RND_NONCE, ivField, 16), "IV") ||
        !isOk(gnutls_rnd(GNUTLS_RND_NONCE, &seed, sizeof seed), "seed"))
        goto done;
    sealed = AES256_Encrypt_CBC(keyText, aesKey, ivField, &sealedLen);
    if (sealed == nullptr) {
        fail("sealing the private key failed");
        goto done;
    }
    // A trial opening with the same key and IV: once this process ends, the clear key is gone, and
    // a bad seal could not be repaired.
    opened = AES256_Decrypt_CBC(sealed, sealedLen, aesKey, ivField);
    if (opened == nullptr || strcmp(opened, keyText) != 0) {
        fail("the sealed private key does not open to the key");
        goto done;
    }

    // Writes the high half of each byte first, in lower case: 0xA7 becomes "a7". The case matters
    // because isTableYielding compares the text exactly.
    for (size_t i = 0; i < sizeof aesKey; i++) {
        static const char digits[] = "0123456789abcdef";
        keyHex[2 * i] = digits[aesKey[i] >> 4];
        keyHex[2 * i + 1] = digits[aesKey[i] & 0x0F];
    }
    if (!makeWhiteBoxTable(keyHex, seed, table) || !isTableYielding(table, seed, keyHex)) {
        fail("the key table does not yield the key");
        goto done;
    }
    made.source = makeSource(made.certificatePem, sealed, sealedLen, ivField, table, seed);
    isMade = true;

// Success and failure both pass through here. Buffers that held the private key or the AES key are
// wiped before release; sealed is ciphertext and is simply freed.
done:
    if (opened != nullptr) {
        explicit_bzero(opened, strlen(opened));
        free(opened);
    }
    free(sealed);
    if (keyText != nullptr) {
        explicit_bzero(keyText, keyPem.size);
        free(keyText);
    }
    if (keyPem.data != nullptr) {
        explicit_bzero(keyPem.data, keyPem.size);
        gnutls_free(keyPem.data);
    }
    explicit_bzero(aesKey, sizeof aesKey);
    explicit_bzero(keyHex, sizeof keyHex);
    explicit_bzero(table, sizeof table);
    if (crt != nullptr)
        gnutls_x509_crt_deinit(crt);
    if (ca != nullptr)
        gnutls_x509_crt_deinit(ca);
    // Deinit clears the key material; the CA key never leaves this process.
    if (key != nullptr)
        gnutls_x509_privkey_deinit(key);
    if (caKey != nullptr)
        gnutls_x509_privkey_deinit(caKey);
    return isMade;
}

// Exits with 2 for wrong usage, 1 for a failure and 0 when both outputs are in place.
int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s <store folder> <generated source> <CA certificate>\n", argv[0]);
        return 2;
    }
    std::string store = argv[1];
    std::string source = argv[2];
    std::string caPem = argv[3];
    std::string storedSource = store + "/KeyData.cpp";
    std::string storedCa = store + "/tolvarine-ca.pem";

    // The two files are valid only as a pair. If one is missing both are made anew, because the
    // discarded CA key cannot sign another listener certificate.
    if (!isFile(storedSource) || !isFile(storedCa)) {
        Material made;
        // An existing folder is accepted. mkdir creates just the last part of the path, so its
        // parent must exist.
        if (mkdir(store.c_str(), 0700) != 0 && errno != EEXIST) {
            fprintf(stderr, "tolvarine-keygen: cannot create %s: %s\n", store.c_str(), strerror(errno));
            return 1;
        }
        if (!isOk(gnutls_global_init(), "GnuTLS init"))
            return 1;
        // generate releases its GnuTLS objects before the library is shut down; made holds plain
        // copies that remain usable afterwards.
        bool isMade = generate(made);
        gnutls_global_deinit();
        // The CA goes first: a stored source always has its CA beside it.
        if (!isMade || !writeFileAtomically(storedCa, made.caPem, 0644) ||
            !writeFileAtomically(storedSource, made.source, 0600))
            return 1;
        printf("tolvarine-keygen: made a new certificate authority and listener key for this build folder\n");
    }
    // Runs for new and old stores alike, so the outputs always come from the stored pair. The
    // certificate is public and readable by all, while the source is limited to its owner.
    if (!copyIfDifferent(storedCa, caPem, 0644) || !copyIfDifferent(storedSource, source, 0600))
        return 1;
    return 0;
}
