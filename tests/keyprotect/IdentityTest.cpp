// Tests of the user's identity: what is made on first start (files, modes,
// the CA and the listener certificate and their form), what a later start
// reuses or renews, and every unsafe or broken folder that is refused.
#include "keyprotect/Identity.h"

#include "keyprotect/IdentityMaker.h"
#include "keyprotect/KTWhiteBoxUtil_Key.h"
#include "keyprotect/Key.h"
#include "tests/keyprotect/KeyTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using keytest::captureStdout;

namespace {

// Seconds in a day, 86,400, typed as time_t so that products such as 3653 * kDay are worked out in
// the type of the times they are added to.
const time_t kDay = 24 * 60 * 60;
// The usual terms, CA days first and listener days second. Tests that need a certificate near its
// end pass a shorter pair such as {60, 30} to the load that makes it, then load again with these.
const TolvarineIdentityTerms kTerms = {IDENTITY_CA_DAYS, IDENTITY_LISTENER_DAYS};
// The four files whose modes are checked and which are searched for a key in clear. The lock file
// is not among them; the folder listing names it separately.
const char *const kFiles[] = {IDENTITY_CA_FILE, IDENTITY_CA_KEY_FILE, IDENTITY_LISTENER_FILE,
                              IDENTITY_LISTENER_KEY_FILE};

// Writes text over the file at path (an existing file keeps its mode).
void writeText(const std::string &path, const std::string &text)
{
    // The stream is a temporary, so it is closed when the statement ends and the text is in place
    // for the chmod or load that follows. A file created here takes its mode from the umask, which
    // is why callers set 0600 themselves where the mode matters.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t modeOf(const std::string &path)
{
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is not followed. The mask drops the file
    // type and keeps the permission, set-id and sticky bits. A path that cannot be read gives the
    // value with all bits set, which equals none of the expected modes.
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
}

gnutls_datum_t datumOf(const std::string &text)
{
    // The datum borrows the string's bytes and copies nothing, so the string must outlive it and
    // stay unchanged: callers keep the text in a named variable. The cast is there because
    // gnutls_datum_t has no const form. The size leaves out the terminating null.
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())),
            static_cast<unsigned int>(text.size())};
}

// The body lines of a PEM text (the Base64 between its armour lines).
std::vector<std::string> pemBody(const std::string &pem)
{
    std::vector<std::string> lines;
    for (const std::string &line : splitLines(pem)) {
        // Blank lines are dropped as well as armour lines. An empty line kept here would be found
        // in any text and make the search for key lines in NoPrivateKeyLiesInClear fail.
        if (!line.empty() && line.rfind("-----", 0) != 0)
            lines.push_back(line);
    }
    return lines;
}

// A new empty scratch folder; the identity folder goes below it.
std::string newScratch()
{
    // mkdtemp overwrites the six X characters in place, so the string holds the real folder name
    // afterwards. The folder has mode 0700, and an empty result tells the caller that none was
    // made.
    std::string scratch = testing::TempDir() + "tolvarine-identity-XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr)
        return "";
    return scratch;
}

// TolvarineIdentity_load with its output; identity filled on success.
bool load(const std::string &folder, TolvarineIdentity *identity, std::string *out = nullptr,
          const TolvarineIdentityTerms &terms = kTerms)
{
    // The result is carried out of the lambda by reference, since captureStdout hands back the
    // printed text alone.
    bool isLoaded = false;
    std::string lines =
        captureStdout([&] { isLoaded = TolvarineIdentity_load(folder.c_str(), &terms, identity); });
    // Colours are stripped so that callers can compare whole lines of plain text. The previous
    // content of out is replaced, so one string can serve several loads.
    if (out != nullptr)
        *out = stripColours(lines);
    return isLoaded;
}

// The certificate of a PEM text, or null; the caller deinits it.
gnutls_x509_crt_t parse(const std::string &pem)
{
    gnutls_x509_crt_t cert = nullptr;
    gnutls_datum_t data = datumOf(pem);
    if (gnutls_x509_crt_init(&cert) < 0)
        return nullptr;
    // The handle exists by now, so a failed import has to release it here: the caller sees null
    // and has nothing left to free.
    if (gnutls_x509_crt_import(cert, &data, GNUTLS_X509_FMT_PEM) < 0) {
        gnutls_x509_crt_deinit(cert);
        return nullptr;
    }
    return cert;
}

bool isIssuedBy(const std::string &certPem, const std::string &caPem)
{
    gnutls_x509_crt_t cert = parse(certPem);
    gnutls_x509_crt_t ca = parse(caPem);
    // All bits set means "not verified" until GnuTLS writes a verdict, so a call that never
    // happens cannot be read as success.
    unsigned status = ~0u;
    // Two answers are needed: the return value says that the check ran, and status holds the
    // reasons for distrust, zero for none. The null tests come first, so a text that did not parse
    // gives false without reaching the check.
    bool isIssued = cert != nullptr && ca != nullptr &&
                    gnutls_x509_crt_verify(cert, &ca, 1, 0, &status) == 0 && status == 0;
    if (cert != nullptr)
        gnutls_x509_crt_deinit(cert);
    if (ca != nullptr)
        gnutls_x509_crt_deinit(ca);
    return isIssued;
}

long daysLeftOf(const std::string &certPem)
{
    gnutls_x509_crt_t cert = parse(certPem);
    if (cert == nullptr)
        return -1;
    // The division drops the part of a day, so a certificate made for 10 days and read a moment
    // later gives 9. Callers therefore allow one day less than the term they asked for.
    long left = static_cast<long>((gnutls_x509_crt_get_expiration_time(cert) - time(nullptr)) / kDay);
    gnutls_x509_crt_deinit(cert);
    return left;
}

// The certificate's key is an ECDSA key on P-384.
void expectP384(gnutls_x509_crt_t crt)
{
    // A failed ASSERT in this helper ends the helper and not the test that called it; the failure
    // is still recorded against that test.
    unsigned bits = 0;
    EXPECT_EQ(GNUTLS_PK_ECDSA, gnutls_x509_crt_get_pk_algorithm(crt, &bits));
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    gnutls_datum_t x = {nullptr, 0}, y = {nullptr, 0};
    // GnuTLS allocates both coordinates for the caller, so they are released with gnutls_free
    // although only the curve is of interest.
    ASSERT_EQ(0, gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y));
    EXPECT_EQ(GNUTLS_ECC_CURVE_SECP384R1, curve);
    gnutls_free(x.data);
    gnutls_free(y.data);
}

// An identity made in a scratch folder, with its certificates parsed.
class MadeIdentity : public testing::Test {
protected:
    // Makes a fresh identity for each test, so tests may damage the folder freely. A failed ASSERT
    // stops the set-up and keeps the test body from running, but TearDown still follows.
    void SetUp() override
    {
        scratch = newScratch();
        ASSERT_FALSE(scratch.empty());
        // Neither "data" nor "tolvarine" exists yet, so the load has to create a missing parent as
        // well as the folder itself.
        folder = scratch + "/data/tolvarine";
        ASSERT_TRUE(load(folder, &identity, &out)) << out;
        caPem = readText(folder + "/" IDENTITY_CA_FILE);
        // The listener certificate is parsed from the text the load returned and the CA from its
        // file, so later checks compare what is handed to the service with what lies on disk.
        cert = parse(identity.certText);
        ca = parse(caPem);
        ASSERT_NE(nullptr, cert);
        ASSERT_NE(nullptr, ca);
    }

    // Also runs after a set-up that stopped half-way, hence the tests for null handles and for an
    // empty scratch name.
    void TearDown() override
    {
        if (cert != nullptr)
            gnutls_x509_crt_deinit(cert);
        if (ca != nullptr)
            gnutls_x509_crt_deinit(ca);
        TolvarineIdentity_clear(&identity);
        if (!scratch.empty())
            removeTree(scratch);
    }

    std::string scratch;
    std::string folder;
    std::string out;
    std::string caPem;
    // Zeroed along with the two handles below, so that TearDown finds defined values even when the
    // load was never reached.
    TolvarineIdentity identity = {};
    gnutls_x509_crt_t cert = nullptr;
    gnutls_x509_crt_t ca = nullptr;
};

} // namespace

// A first start on a missing folder: the flag it reports, the modes of what it creates, and the
// exact list of entries.
TEST_F(MadeIdentity, FirstLoadWritesThePrivateFolder)
{
    EXPECT_TRUE(identity.isNew);
    EXPECT_EQ(0700u, modeOf(scratch + "/data")); // a missing parent, made private too
    EXPECT_EQ(0700u, modeOf(folder));
    for (const char *name : kFiles) {
        SCOPED_TRACE(name);
        EXPECT_EQ(0600u, modeOf(folder + "/" + name));
    }
    // Nothing but the four files and the lock: no temporary file is left.
    std::vector<std::string> entries = listDir(folder);
    // A directory lists its entries in no fixed order, so they are compared as a set. Equality
    // catches an extra entry as well as a missing one.
    std::set<std::string> names(entries.begin(), entries.end());
    EXPECT_EQ((std::set<std::string>{IDENTITY_CA_FILE, IDENTITY_CA_KEY_FILE, IDENTITY_LISTENER_FILE,
                                     IDENTITY_LISTENER_KEY_FILE, IDENTITY_LOCK_FILE}),
              names);
    EXPECT_EQ(readText(folder + "/" IDENTITY_LISTENER_FILE), identity.certText);
    // The CA file holds one certificate and no chain.
    EXPECT_EQ(1u, keytest::countOf(caPem, "-----BEGIN CERTIFICATE-----"));
}

// Takes the listener's key as the load returned it and looks for its Base64 lines in the four
// files and in the service's program.
TEST_F(MadeIdentity, NoPrivateKeyLiesInClear)
{
    // The search goes line by line instead of for the whole PEM text, so a key stored without its
    // armour, or with other line ends, would still be found.
    std::vector<std::string> body = pemBody(identity.keyText);
    ASSERT_FALSE(body.empty());
    std::vector<std::string> places;
    for (const char *name : kFiles)
        places.push_back(folder + "/" + name);
    places.push_back(TOLVARINE_BIN_DIR "/tolvarine");
    for (const std::string &place : places) {
        SCOPED_TRACE(place);
        std::string text = readText(place);
        ASSERT_FALSE(text.empty());
        // The words "PRIVATE KEY" are looked for in the identity files alone. The program is
        // searched just for the lines of this key.
        if (place.find("/bin/") == std::string::npos) {
            EXPECT_EQ(std::string::npos, text.find("PRIVATE KEY"));
        }
        for (const std::string &line : body)
            EXPECT_EQ(std::string::npos, text.find(line));
        // These copies come from files that hold key material, so they are wiped before the string
        // is released; explicit_bzero is not optimised away as a plain memset before a free may
        // be. The key's own lines are wiped after the loop, once the last search has used them.
        explicit_bzero(text.data(), text.size());
    }
    for (std::string &line : body)
        explicit_bzero(line.data(), line.size());
}

// Goes through the fields of the listener certificate one by one: names, key, signature,
// constraints, usage, purposes and validity.
TEST_F(MadeIdentity, CertificateHasTheListenersForm)
{
    EXPECT_EQ(3, gnutls_x509_crt_get_version(cert));

    char name[256];
    // In: the room in the buffer. Out: the length written. The loops below set their sizes anew on
    // each pass for that reason, or one short value would shrink the room for the next.
    size_t nameSize = sizeof name;
    ASSERT_EQ(0, gnutls_x509_crt_get_dn_by_oid(cert, GNUTLS_OID_X520_COMMON_NAME, 0, 0, name, &nameSize));
    EXPECT_STREQ("localhost", name);

    std::set<std::string> altNames;
    for (unsigned seq = 0;; seq++) {
        unsigned char value[256];
        size_t valueSize = sizeof value;
        int type = gnutls_x509_crt_get_subject_alt_name(cert, seq, value, &valueSize, nullptr);
        // This code marks the end of the list. A different negative code is a real error and fails
        // the ASSERT below instead of ending the loop quietly.
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        ASSERT_GE(type, 0);
        if (type == GNUTLS_SAN_DNSNAME)
            altNames.insert("DNS:" + std::string(reinterpret_cast<char *>(value), valueSize));
        else if (type == GNUTLS_SAN_IPADDRESS && valueSize == 4)
            altNames.insert("IP:" + std::to_string(value[0]) + "." + std::to_string(value[1]) + "." +
                            std::to_string(value[2]) + "." + std::to_string(value[3]));
        else if (type == GNUTLS_SAN_IPADDRESS && valueSize == 16)
            altNames.insert(std::string("IP:") + (memcmp(value, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16) == 0
                                                      ? "::1"
                                                      : "other IPv6"));
        else
            altNames.insert("other:" + std::to_string(type));
    }
    EXPECT_EQ((std::set<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1"}), altNames);

    expectP384(cert);
    EXPECT_EQ(GNUTLS_SIGN_ECDSA_SHA256, gnutls_x509_crt_get_signature_algorithm(cert));

    // isCa starts at 1 so that the 0 expected below must have been written by the call. The call
    // returns the CA flag itself when it succeeds, so 0 here means "not a CA"; for the authority
    // the same call returns a positive value.
    unsigned critical = 0, isCa = 1;
    int pathLength = 0;
    EXPECT_EQ(0, gnutls_x509_crt_get_basic_constraints(cert, &critical, &isCa, &pathLength));
    EXPECT_EQ(0u, isCa);

    unsigned usage = 0;
    ASSERT_EQ(0, gnutls_x509_crt_get_key_usage(cert, &usage, &critical));
    // Compared as a whole and not bit by bit, so an added usage such as certificate signing would
    // fail too.
    EXPECT_EQ(static_cast<unsigned>(GNUTLS_KEY_DIGITAL_SIGNATURE), usage);

    std::set<std::string> purposes;
    for (unsigned index = 0;; index++) {
        char oid[128];
        size_t oidSize = sizeof oid;
        int ret = gnutls_x509_crt_get_key_purpose_oid(cert, index, oid, &oidSize, nullptr);
        if (ret == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        ASSERT_EQ(0, ret);
        purposes.insert(oid);
    }
    EXPECT_EQ((std::set<std::string>{GNUTLS_KP_TLS_WWW_SERVER, GNUTLS_KP_TLS_WWW_CLIENT}), purposes);

    time_t from = gnutls_x509_crt_get_activation_time(cert);
    time_t until = gnutls_x509_crt_get_expiration_time(cert);
    EXPECT_LE(from, time(nullptr));
    // 730 days are 63,072,000 seconds, measured from the start of validity to its end. The start
    // may lie before the present moment, so the time that is left can be slightly shorter.
    EXPECT_GE(until - from, 730 * kDay);
    EXPECT_TRUE(gnutls_x509_crt_check_issuer(cert, ca));
}
// Checks that the CA can sign nothing beyond the local names: its path length, usage, name
// constraints and purpose, first as stored values and then by asking GnuTLS to judge sample names.
TEST_F(MadeIdentity, AuthorityIsBoundToLocalNames)
{
    EXPECT_EQ(3, gnutls_x509_crt_get_version(ca));
    EXPECT_TRUE(gnutls_x509_crt_check_issuer(ca, ca)); // self-signed

    // The starting values are the opposite of what is expected, so the checks below pass just when
    // the call filled them in.
    unsigned critical = 0, isCa = 0;
    int pathLength = -1;
    EXPECT_GT(gnutls_x509_crt_get_basic_constraints(ca, &critical, &isCa, &pathLength), 0);
    EXPECT_EQ(1u, isCa);
    // A path length of 0 allows no further CA below this one: it may sign end certificates alone.
    EXPECT_EQ(0, pathLength);

    unsigned usage = 0;
    ASSERT_EQ(0, gnutls_x509_crt_get_key_usage(ca, &usage, &critical));
    EXPECT_EQ(static_cast<unsigned>(GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), usage);

    expectP384(ca);

    gnutls_x509_name_constraints_t nc = nullptr;
    ASSERT_EQ(0, gnutls_x509_name_constraints_init(&nc));
    ASSERT_EQ(0, gnutls_x509_crt_get_name_constraints(ca, nc, 0, &critical));
    // Critical means that a client which does not understand name constraints has to reject the
    // certificate instead of ignoring the limits.
    EXPECT_EQ(1u, critical);
    std::set<std::string> permitted;
    for (unsigned index = 0;; index++) {
        unsigned type = 0;
        gnutls_datum_t name = {nullptr, 0};
        // The name filled in here belongs to nc and must not be freed; it stays valid until nc is
        // released. A negative result ends the list.
        if (gnutls_x509_name_constraints_get_permitted(nc, index, &type, &name) < 0)
            break;
        std::string entry = std::to_string(type) + ":";
        for (unsigned i = 0; i < name.size; i++) {
            char hex[4];
            snprintf(hex, sizeof hex, "%02x", name.data[i]);
            // DNS names are kept as text and other kinds as two hex digits a byte, so that the
            // bytes of an address can be compared as one string.
            entry += type == GNUTLS_SAN_DNSNAME ? std::string(1, static_cast<char>(name.data[i])) : hex;
        }
        permitted.insert(entry);
    }
    const std::string dns = std::to_string(GNUTLS_SAN_DNSNAME) + ":";
    const std::string ip = std::to_string(GNUTLS_SAN_IPADDRESS) + ":";
    EXPECT_EQ(
        (std::set<std::string>{dns + "localhost", ip + "7f000001ffffffff",
                               ip + "00000000000000000000000000000001ffffffffffffffffffffffffffffffff"}),
        permitted);
    // Every email address and URI is excluded: an empty name of each type.
    std::set<std::string> excluded;
    for (unsigned index = 0;; index++) {
        unsigned type = 0;
        gnutls_datum_t name = {nullptr, 0};
        if (gnutls_x509_name_constraints_get_excluded(nc, index, &type, &name) < 0)
            break;
        excluded.insert(std::to_string(type) + ":" +
                        std::string(reinterpret_cast<char *>(name.data), name.size));
    }
    EXPECT_EQ((std::set<std::string>{std::to_string(GNUTLS_SAN_RFC822NAME) + ":",
                                     std::to_string(GNUTLS_SAN_URI) + ":"}),
              excluded);

    // The strings have names of their own because the datums on the next line point into them
    // until the checks are done.
    std::string localhost = "localhost", other = "example.com", mail = "someone@localhost";
    gnutls_datum_t localName = datumOf(localhost), otherName = datumOf(other), mailName = datumOf(mail);
    // Here a non-zero result means that the name is allowed. The mail address is at localhost and
    // is refused all the same, since the empty excluded name covers all addresses.
    EXPECT_NE(0u, gnutls_x509_name_constraints_check(nc, GNUTLS_SAN_DNSNAME, &localName));
    EXPECT_EQ(0u, gnutls_x509_name_constraints_check(nc, GNUTLS_SAN_DNSNAME, &otherName));
    EXPECT_EQ(0u, gnutls_x509_name_constraints_check(nc, GNUTLS_SAN_RFC822NAME, &mailName));
    gnutls_x509_name_constraints_deinit(nc);

    // What the CA is for: TLS servers alone.
    std::set<std::string> purposes;
    for (unsigned index = 0;; index++) {
        char oid[128];
        size_t oidSize = sizeof oid;
        int ret = gnutls_x509_crt_get_key_purpose_oid(ca, index, oid, &oidSize, &critical);
        if (ret == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        ASSERT_EQ(0, ret);
        purposes.insert(oid);
    }
    EXPECT_EQ((std::set<std::string>{GNUTLS_KP_TLS_WWW_SERVER}), purposes);
}
// A certificate that the CA's key signs for an email address or a URI,
// even beside a local name, is refused by the CA's own constraints; the
// listener it makes is not.
TEST(IdentityMaker, AuthorityCannotVouchForMailOrUris)
{
    // Both texts are heap blocks that this test owns; the certificate and the key are released at
    // its end.
    char *caCert = nullptr;
    char *caKey = nullptr;
    ASSERT_TRUE(IdentityMaker_makeAuthority(30, &caCert, &caKey));
    gnutls_x509_crt_t ca = parse(caCert);
    ASSERT_NE(nullptr, ca);
    gnutls_x509_privkey_t caPrivate = nullptr;
    // A copy that lives to the end of the test, because the datum for the import borrows its
    // bytes.
    const std::string caKeyText = caKey;
    gnutls_datum_t caKeyData = datumOf(caKeyText);
    ASSERT_EQ(0, gnutls_x509_privkey_init(&caPrivate));
    ASSERT_EQ(0, gnutls_x509_privkey_import(caPrivate, &caKeyData, GNUTLS_X509_FMT_PEM));

    struct NameCase {
        const char *name;
        gnutls_x509_subject_alt_name_t type; // 0: the service's own listener
        const char *value;
        bool isTrusted;
    };
    // The first row is the counter-check: if the listener were refused as well, the refusals in
    // the other rows would prove nothing about mail addresses or URIs.
    const NameCase kNames[] = {
        {"the listener", static_cast<gnutls_x509_subject_alt_name_t>(0), "", true},
        {"an email address", GNUTLS_SAN_RFC822NAME, "someone@localhost", false},
        {"a URI", GNUTLS_SAN_URI, "https://localhost/", false},
    };
    for (const NameCase &c : kNames) {
        SCOPED_TRACE(c.name);
        gnutls_x509_crt_t leaf = nullptr;
        gnutls_x509_privkey_t key = nullptr;
        // The listener is made by the service's own maker, and key stays null in this branch,
        // which the clean-up at the end of the loop tests for.
        if (c.type == 0) {
            char *cert = nullptr;
            char *keyText = nullptr;
            ASSERT_TRUE(IdentityMaker_makeListener(caCert, caKey, 30, &cert, &keyText));
            leaf = parse(cert);
            free(cert);
            _B(&keyText);
            ASSERT_NE(nullptr, leaf);
        } else {
            ASSERT_EQ(0, gnutls_x509_crt_init(&leaf));
            ASSERT_EQ(0, gnutls_x509_privkey_init(&key));
            ASSERT_EQ(0, gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0));
            const char *error = nullptr;
            time_t now = time(nullptr);
            ASSERT_EQ(0, gnutls_x509_crt_set_version(leaf, 3));
            ASSERT_EQ(0, gnutls_x509_crt_set_serial(leaf, "\x01", 1));
            ASSERT_EQ(0, gnutls_x509_crt_set_dn(leaf, "CN=localhost", &error));
            ASSERT_EQ(0, gnutls_x509_crt_set_key(leaf, key));
            ASSERT_EQ(0, gnutls_x509_crt_set_activation_time(leaf, now - 60));
            ASSERT_EQ(0, gnutls_x509_crt_set_expiration_time(leaf, now + 3600));
            // The hand-made leaf first gets a permitted name. With that in place, the second name
            // is the thing that can break the constraints.
            ASSERT_EQ(0, gnutls_x509_crt_set_subject_alt_name(leaf, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                                              GNUTLS_FSAN_SET));
            // APPEND puts this name beside localhost; SET would replace the first one.
            ASSERT_EQ(0, gnutls_x509_crt_set_subject_alt_name(leaf, c.type, c.value,
                                                              static_cast<unsigned>(strlen(c.value)),
                                                              GNUTLS_FSAN_APPEND));
            unsigned char caKeyId[64];
            size_t caKeyIdSize = sizeof caKeyId;
            // The CA's subject key identifier is copied into the leaf as its authority key
            // identifier, which ties the leaf to this CA. It has to be set before signing, since
            // the signature covers it.
            ASSERT_EQ(0, gnutls_x509_crt_get_subject_key_id(ca, caKeyId, &caKeyIdSize, nullptr));
            ASSERT_EQ(0, gnutls_x509_crt_set_authority_key_id(leaf, caKeyId, caKeyIdSize));
            ASSERT_EQ(0, gnutls_x509_crt_set_basic_constraints(leaf, 0, -1));
            ASSERT_EQ(0, gnutls_x509_crt_set_key_usage(leaf, GNUTLS_KEY_DIGITAL_SIGNATURE));
            // Signed with the CA's real key, so the signature itself is good and a refusal must
            // come from what the certificate says.
            ASSERT_EQ(0, gnutls_x509_crt_sign2(leaf, ca, caPrivate, GNUTLS_DIG_SHA256, 0));
            // Read back as a client would receive it (a certificate made
            // here keeps its names unencoded until then).
            gnutls_datum_t der = {nullptr, 0};
            ASSERT_EQ(0, gnutls_x509_crt_export2(leaf, GNUTLS_X509_FMT_DER, &der));
            gnutls_x509_crt_deinit(leaf);
            ASSERT_EQ(0, gnutls_x509_crt_init(&leaf));
            // The result is kept and checked after the DER block is freed, so a failed import does
            // not leave the block behind.
            int imported = gnutls_x509_crt_import(leaf, &der, GNUTLS_X509_FMT_DER);
            gnutls_free(der.data);
            ASSERT_EQ(0, imported);
            // Shows that the leaf names this CA as its issuer, which rules out an unknown issuer
            // as the cause of the refusal below.
            ASSERT_TRUE(gnutls_x509_crt_check_issuer(leaf, ca));
        }
        unsigned status = ~0u;
        // The call returns 0 whenever the check could be carried out, also for a certificate that
        // is refused. The verdict is in status.
        ASSERT_EQ(0, gnutls_x509_crt_verify(leaf, &ca, 1, 0, &status));
        EXPECT_EQ(c.isTrusted, status == 0) << "status 0x" << std::hex << status;
        gnutls_x509_crt_deinit(leaf);
        if (key != nullptr)
            gnutls_x509_privkey_deinit(key);
    }
    gnutls_x509_crt_deinit(ca);
    gnutls_x509_privkey_deinit(caPrivate);
    free(caCert);
    _B(&caKey);
}

// Checks the listener certificate as a TLS client would, by host name and purpose, and then
// against a different CA that carries the same name.
TEST_F(MadeIdentity, CertificateVerifiesAgainstTheAuthority)
{
    gnutls_x509_trust_list_t trust = nullptr;
    gnutls_x509_crt_t anchor = nullptr;
    ASSERT_EQ(0, gnutls_x509_trust_list_init(&trust, 0));
    // A second copy of the CA is parsed for the list, because the list frees what it is given
    // while the fixture frees its own ca in TearDown.
    ASSERT_EQ(0, gnutls_x509_crt_init(&anchor));
    gnutls_datum_t caData = datumOf(caPem);
    ASSERT_EQ(0, gnutls_x509_crt_import(anchor, &caData, GNUTLS_X509_FMT_PEM));
    ASSERT_EQ(1, gnutls_x509_trust_list_add_cas(trust, &anchor, 1, 0)); // the list owns it now

    struct Peer {
        const char *host;
        bool isTrusted;
    };
    const Peer peers[] = {{"localhost", true}, {"127.0.0.1", true}, {"::1", true}, {"example.com", false}};
    for (const Peer &peer : peers) {
        SCOPED_TRACE(peer.host);
        gnutls_typed_vdata_st checks[2];
        // Zeroed sizes tell GnuTLS that both values are null-terminated strings.
        memset(checks, 0, sizeof checks);
        checks[0].type = GNUTLS_DT_DNS_HOSTNAME;
        checks[0].data = reinterpret_cast<unsigned char *>(const_cast<char *>(peer.host));
        // With the purpose given as a second condition, the certificate must be valid for a TLS
        // server as well as match the host.
        checks[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
        checks[1].data = reinterpret_cast<unsigned char *>(const_cast<char *>(GNUTLS_KP_TLS_WWW_SERVER));
        unsigned status = ~0u;
        ASSERT_EQ(0, gnutls_x509_trust_list_verify_crt2(trust, &cert, 1, checks, 2, 0, &status, nullptr));
        EXPECT_EQ(peer.isTrusted, status == 0) << "status 0x" << std::hex << status;
    }
    // The second argument makes the list release the certificates it holds, anchor included, so
    // there is no separate deinit for anchor.
    gnutls_x509_trust_list_deinit(trust, 1);

    // An authority of the same name with another key does not vouch for it.
    gnutls_x509_privkey_t impostorKey = nullptr;
    gnutls_x509_crt_t impostor = nullptr;
    gnutls_datum_t caName = {nullptr, 0};
    ASSERT_EQ(0, gnutls_x509_privkey_init(&impostorKey));
    ASSERT_EQ(0, gnutls_x509_privkey_generate(impostorKey, GNUTLS_PK_ECDSA,
                                              GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1), 0));
    ASSERT_EQ(0, gnutls_x509_crt_init(&impostor));
    // GnuTLS allocates the name. It is copied into a string because setting a name needs
    // null-terminated text, and then freed.
    ASSERT_EQ(0, gnutls_x509_crt_get_dn3(ca, &caName, 0));
    std::string caNameText(reinterpret_cast<char *>(caName.data), caName.size);
    gnutls_free(caName.data);
    const char *error = nullptr;
    unsigned char serial[1] = {1};
    ASSERT_EQ(0, gnutls_x509_crt_set_version(impostor, 3));
    ASSERT_EQ(0, gnutls_x509_crt_set_serial(impostor, serial, sizeof serial));
    ASSERT_EQ(0, gnutls_x509_crt_set_dn(impostor, caNameText.c_str(), &error));
    ASSERT_EQ(0, gnutls_x509_crt_set_key(impostor, impostorKey));
    // Valid from a day ago until a day from now, so the dates cannot be the reason why the
    // impostor fails to vouch for the certificate.
    ASSERT_EQ(0, gnutls_x509_crt_set_activation_time(impostor, time(nullptr) - kDay));
    ASSERT_EQ(0, gnutls_x509_crt_set_expiration_time(impostor, time(nullptr) + kDay));
    ASSERT_EQ(0, gnutls_x509_crt_set_basic_constraints(impostor, 1, 0));
    ASSERT_EQ(0, gnutls_x509_crt_set_key_usage(impostor, GNUTLS_KEY_KEY_CERT_SIGN));
    ASSERT_EQ(0, gnutls_x509_crt_sign2(impostor, impostor, impostorKey, GNUTLS_DIG_SHA256, 0));
    // Starts at 0 because a non-zero verdict is expected here; the second check expects 0 and
    // starts with all bits set. Either way a status left untouched would fail the test.
    unsigned status = 0;
    ASSERT_EQ(0, gnutls_x509_crt_verify(cert, &impostor, 1, 0, &status));
    EXPECT_NE(0u, status);
    status = ~0u;
    ASSERT_EQ(0, gnutls_x509_crt_verify(cert, &ca, 1, 0, &status));
    EXPECT_EQ(0u, status);
    gnutls_x509_crt_deinit(impostor);
    gnutls_x509_privkey_deinit(impostorKey);
}
// Shows in three ways that the returned key and certificate form a pair: equal key identifiers, a
// signature that verifies, and credentials that accept both.
TEST_F(MadeIdentity, UnsealedKeyBelongsToTheCertificate)
{
    std::string keyPem = identity.keyText;
    ASSERT_FALSE(keyPem.empty());

    gnutls_privkey_t key = nullptr;
    gnutls_pubkey_t certKey = nullptr;
    gnutls_pubkey_t ownKey = nullptr;
    ASSERT_EQ(0, gnutls_privkey_init(&key));
    ASSERT_EQ(0, gnutls_pubkey_init(&certKey));
    ASSERT_EQ(0, gnutls_pubkey_init(&ownKey));
    gnutls_datum_t keyData = datumOf(keyPem);
    ASSERT_EQ(0, gnutls_privkey_import_x509_raw(key, &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0));
    ASSERT_EQ(0, gnutls_pubkey_import_x509(certKey, cert, 0));
    // The public half is worked out from the private key, so it can be compared with the one in
    // the certificate.
    ASSERT_EQ(0, gnutls_pubkey_import_privkey(ownKey, key, 0, 0));

    unsigned char certId[64], ownId[64];
    size_t certIdSize = sizeof certId, ownIdSize = sizeof ownId;
    // The identifier is a SHA-256 hash of the public key, so two equal identifiers mean the same
    // key. The 64-byte buffers leave room to spare for its 32 bytes.
    ASSERT_EQ(0, gnutls_pubkey_get_key_id(certKey, GNUTLS_KEYID_USE_SHA256, certId, &certIdSize));
    ASSERT_EQ(0, gnutls_pubkey_get_key_id(ownKey, GNUTLS_KEYID_USE_SHA256, ownId, &ownIdSize));
    ASSERT_EQ(certIdSize, ownIdSize);
    EXPECT_EQ(0, memcmp(certId, ownId, certIdSize));

    // A signature made with the key verifies under the certificate's key.
    std::string message = "Tolvarine listener key check";
    gnutls_datum_t data = datumOf(message);
    gnutls_datum_t signature = {nullptr, 0};
    ASSERT_EQ(0, gnutls_privkey_sign_data(key, GNUTLS_DIG_SHA384, 0, &data, &signature));
    EXPECT_GE(gnutls_pubkey_verify_data2(certKey, GNUTLS_SIGN_ECDSA_SHA384, 0, &data, &signature), 0);
    // One flipped bit in the middle has to break the signature. Without this step, a check that
    // accepted any signature would pass unnoticed.
    signature.data[signature.size / 2] ^= 0x01;
    EXPECT_LT(gnutls_pubkey_verify_data2(certKey, GNUTLS_SIGN_ECDSA_SHA384, 0, &data, &signature), 0);
    gnutls_free(signature.data);

    // The pair loads the way the listeners load it.
    gnutls_certificate_credentials_t credentials = nullptr;
    ASSERT_EQ(0, gnutls_certificate_allocate_credentials(&credentials));
    std::string certPem = identity.certText;
    gnutls_datum_t certData = datumOf(certPem);
    // Success is any value from 0 up, so the result is not compared with 0 exactly.
    EXPECT_GE(gnutls_certificate_set_x509_key_mem2(credentials, &certData, &keyData, GNUTLS_X509_FMT_PEM,
                                                   nullptr, 0),
              0);
    gnutls_certificate_free_credentials(credentials);

    // Wiped only now, because keyData points into this string and the credentials above still read
    // it.
    explicit_bzero(keyPem.data(), keyPem.size());
    gnutls_pubkey_deinit(ownKey);
    gnutls_pubkey_deinit(certKey);
    gnutls_privkey_deinit(key);
}

// A second load of an untouched folder must give back the same texts and report neither a new nor
// a renewed identity.
TEST_F(MadeIdentity, LaterLoadReusesTheIdentity)
{
    TolvarineIdentity again = {};
    ASSERT_TRUE(load(folder, &again, &out)) << out;
    EXPECT_FALSE(again.isNew);
    EXPECT_FALSE(again.isRenewed);
    EXPECT_STREQ(identity.certText, again.certText);
    EXPECT_STREQ(identity.keyText, again.keyText);
    EXPECT_EQ(caPem, readText(folder + "/" IDENTITY_CA_FILE));
    EXPECT_EQ(std::string::npos, out.find("Renewed"));
    TolvarineIdentity_clear(&again);
    // Clearing also resets the pointer, so no address of released key text stays in the struct.
    EXPECT_EQ(nullptr, again.keyText);
}

// Two folders of the same user share nothing: the CA and the key differ, and the CA of one does
// not vouch for the listener of the other.
TEST_F(MadeIdentity, AnotherFolderGetsAnotherCaAndKey)
{
    TolvarineIdentity other = {};
    const std::string otherFolder = scratch + "/other/tolvarine";
    ASSERT_TRUE(load(otherFolder, &other, &out)) << out;
    EXPECT_NE(caPem, readText(otherFolder + "/" IDENTITY_CA_FILE));
    EXPECT_STRNE(identity.keyText, other.keyText);
    EXPECT_FALSE(isIssuedBy(other.certText, caPem));
    TolvarineIdentity_clear(&other);
}

// A listener certificate near its end is replaced by one of the same CA;
// the CA file stays byte for byte.
TEST(IdentityRenewal, ListenerNearItsEndIsRenewedFromTheSameCa)
{
    const std::string scratch = newScratch();
    const std::string folder = scratch + "/tolvarine";
    TolvarineIdentity first = {};
    TolvarineIdentity second = {};
    std::string out;
    // Made with a listener term of 10 days, which is already under the 30 days named in the
    // renewal line, so the next load has to renew it without any waiting.
    ASSERT_TRUE(load(folder, &first, &out, {IDENTITY_CA_DAYS, 10})) << out;
    EXPECT_LE(daysLeftOf(first.certText), 10);
    const std::string caPem = readText(folder + "/" IDENTITY_CA_FILE);
    const std::string caKeyFile = readText(folder + "/" IDENTITY_CA_KEY_FILE);

    ASSERT_TRUE(load(folder, &second, &out)) << out;
    EXPECT_TRUE(second.isRenewed);
    EXPECT_FALSE(second.isNew);
    EXPECT_NE(std::string::npos,
              out.find("Listener certificate: Renewed from the same CA, fewer than 30 days"))
        << out;
    EXPECT_STRNE(first.certText, second.certText);
    EXPECT_STRNE(first.keyText, second.keyText);
    // One day less than the term, because daysLeftOf drops the part of a day that has passed since
    // the renewal.
    EXPECT_GE(daysLeftOf(second.certText), IDENTITY_LISTENER_DAYS - 1);
    EXPECT_TRUE(isIssuedBy(second.certText, caPem));
    EXPECT_EQ(caPem, readText(folder + "/" IDENTITY_CA_FILE));
    // The sealed file is compared byte for byte, so the renewal may read the CA key but must not
    // seal it again.
    EXPECT_EQ(caKeyFile, readText(folder + "/" IDENTITY_CA_KEY_FILE));
    EXPECT_EQ(readText(folder + "/" IDENTITY_LISTENER_FILE), second.certText);
    EXPECT_EQ(0600u, modeOf(folder + "/" IDENTITY_LISTENER_FILE));
    TolvarineIdentity_clear(&first);
    TolvarineIdentity_clear(&second);
    removeTree(scratch);
}

// A CA of the form made before its purpose and exclusions were set: only
// the permitted local names. Returns its certificate and key (PEM) through
// certPem and keyPem; false when GnuTLS refused a step.
static bool makeEarlierAuthority(std::string *certPem, std::string *keyPem)
{
    // The handles start as null so that the clean-up below can tell which of them were made when a
    // step in the chain is refused.
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t ca = nullptr;
    gnutls_x509_name_constraints_t nc = nullptr;
    // Address first, then a mask of full bytes, which permits exactly 127.0.0.1. The IPv6 block
    // below has the same layout: byte 15 is the last of the address ::1, and bytes 16 to 31 are
    // the mask.
    const unsigned char ipv4[8] = {127, 0, 0, 1, 255, 255, 255, 255};
    unsigned char ipv6[32] = {0};
    ipv6[15] = 1;
    memset(ipv6 + 16, 0xFF, 16);
    std::string local = "localhost";
    gnutls_datum_t dns = datumOf(local);
    gnutls_datum_t v4 = {const_cast<unsigned char *>(ipv4), sizeof ipv4};
    gnutls_datum_t v6 = {ipv6, sizeof ipv6};
    unsigned char keyId[64];
    size_t keyIdSize = sizeof keyId;
    const char *error = nullptr;
    time_t now = time(nullptr);
    gnutls_datum_t cert = {nullptr, 0};
    gnutls_datum_t keyText = {nullptr, 0};
    // The chain stops at the first step that fails. Its order matters: the key is set before its
    // identifier is taken, all fields come before the signature that covers them, and the export
    // follows the signing.
    bool isMade =
        gnutls_x509_privkey_init(&key) == 0 &&
        gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1),
                                     0) == 0 &&
        gnutls_x509_crt_init(&ca) == 0 && gnutls_x509_crt_set_version(ca, 3) == 0 &&
        gnutls_x509_crt_set_serial(ca, "\x42\x01", 2) == 0 &&
        gnutls_x509_crt_set_dn(ca, "CN=Tolvarine localhost CA,O=Tolvarine", &error) == 0 &&
        gnutls_x509_crt_set_key(ca, key) == 0 && gnutls_x509_crt_set_activation_time(ca, now - 300) == 0 &&
        gnutls_x509_crt_set_expiration_time(ca, now + 3653 * kDay) == 0 &&
        gnutls_x509_crt_set_basic_constraints(ca, 1, 0) == 0 &&
        gnutls_x509_crt_set_key_usage(ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN) == 0 &&
        gnutls_x509_name_constraints_init(&nc) == 0 &&
        gnutls_x509_name_constraints_add_permitted(nc, GNUTLS_SAN_DNSNAME, &dns) == 0 &&
        gnutls_x509_name_constraints_add_permitted(nc, GNUTLS_SAN_IPADDRESS, &v4) == 0 &&
        gnutls_x509_name_constraints_add_permitted(nc, GNUTLS_SAN_IPADDRESS, &v6) == 0 &&
        gnutls_x509_crt_set_name_constraints(ca, nc, 1) == 0 &&
        gnutls_x509_crt_get_key_id(ca, 0, keyId, &keyIdSize) == 0 &&
        gnutls_x509_crt_set_subject_key_id(ca, keyId, keyIdSize) == 0 &&
        gnutls_x509_crt_sign2(ca, ca, key, GNUTLS_DIG_SHA384, 0) == 0 &&
        gnutls_x509_crt_export2(ca, GNUTLS_X509_FMT_PEM, &cert) == 0 &&
        gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &keyText) ==
            0;
    // Both texts are copied out before the GnuTLS blocks are released; on failure the caller's
    // strings stay as they were.
    if (isMade) {
        certPem->assign(reinterpret_cast<char *>(cert.data), cert.size);
        keyPem->assign(reinterpret_cast<char *>(keyText.data), keyText.size);
    }
    gnutls_free(cert.data);
    // The exported key is in clear, so the block is wiped before it is freed.
    if (keyText.data != nullptr)
        explicit_bzero(keyText.data, keyText.size);
    gnutls_free(keyText.data);
    if (nc != nullptr)
        gnutls_x509_name_constraints_deinit(nc);
    if (ca != nullptr)
        gnutls_x509_crt_deinit(ca);
    if (key != nullptr)
        gnutls_x509_privkey_deinit(key);
    return isMade;
}

// An identity whose CA has the earlier form keeps it and keeps working; the
// listener certificate it renews has today's names, ::1 among them.
TEST(IdentityRenewal, EarlierCaKeepsWorkingAndItsRenewalNamesIpv6)
{
    const std::string scratch = newScratch();
    const std::string folder = scratch + "/tolvarine";
    std::string caPem;
    std::string caKeyPem;
    ASSERT_TRUE(makeEarlierAuthority(&caPem, &caKeyPem));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // Sealed first, as the load expects it on disk; the sealed text is a heap block and is freed
    // once it has been written.
    char *sealed = sealKeyFile(caKeyPem.c_str());
    ASSERT_NE(nullptr, sealed);
    writeText(folder + "/" IDENTITY_CA_KEY_FILE, sealed);
    free(sealed);
    writeText(folder + "/" IDENTITY_CA_FILE, caPem);
    // Both files were just created with a mode from the umask, and a file that group or others can
    // write to would be refused before its content is looked at.
    ASSERT_EQ(0, chmod((folder + "/" IDENTITY_CA_KEY_FILE).c_str(), 0600));
    ASSERT_EQ(0, chmod((folder + "/" IDENTITY_CA_FILE).c_str(), 0600));

    TolvarineIdentity identity = {};
    std::string out;
    // The folder holds a CA and its key but no listener files. That counts as a renewal and not as
    // a new identity.
    ASSERT_TRUE(load(folder, &identity, &out)) << out;
    EXPECT_FALSE(identity.isNew) << "the CA browsers may trust is never replaced by itself";
    EXPECT_TRUE(identity.isRenewed);
    EXPECT_EQ(caPem, readText(folder + "/" IDENTITY_CA_FILE));
    EXPECT_TRUE(isIssuedBy(identity.certText, caPem));
    gnutls_x509_crt_t cert = parse(identity.certText);
    ASSERT_NE(nullptr, cert);
    const unsigned char ipv6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bool hasIpv6 = false;
    // Stops at the first match or at the end of the names. valueSize is set again on each pass
    // because the call overwrites it.
    for (unsigned seq = 0; !hasIpv6; seq++) {
        unsigned char value[64];
        size_t valueSize = sizeof value;
        int type = gnutls_x509_crt_get_subject_alt_name(cert, seq, value, &valueSize, nullptr);
        if (type < 0)
            break;
        hasIpv6 = type == GNUTLS_SAN_IPADDRESS && valueSize == 16 && memcmp(value, ipv6, 16) == 0;
    }
    EXPECT_TRUE(hasIpv6);
    gnutls_x509_crt_deinit(cert);
    TolvarineIdentity_clear(&identity);
    removeTree(scratch);
}

// The warning follows the time that the CA on disk has left, not the terms passed to the load.
TEST(IdentityRenewal, CaNearItsEndWarnsWithTheRenewCommand)
{
    const std::string scratch = newScratch();
    const std::string folder = scratch + "/tolvarine";
    TolvarineIdentity identity = {};
    std::string out;
    // Makes a CA of 60 days. The later loads pass longer terms, which have no effect on a CA that
    // already exists.
    ASSERT_TRUE(load(folder, &identity, &out, {60, 30})) << out;
    TolvarineIdentity_clear(&identity);
    ASSERT_TRUE(load(folder, &identity, &out)) << out;
    // 60 days less the moments since it was made.
    const std::string head = "CA certificate: " + folder + "/" IDENTITY_CA_FILE + " has ";
    const std::string tail = " days left: make a new identity with tolvarine-trust renew\n";
    // Just after the CA is made, a full 60 days has already shrunk by a moment, which rounds down
    // to 59; within the same second it may still read 60. Both are accepted.
    EXPECT_TRUE(out.find(head + "59" + tail) != std::string::npos ||
                out.find(head + "60" + tail) != std::string::npos)
        << out;
    TolvarineIdentity_clear(&identity);
    ASSERT_TRUE(load(folder, &identity, &out, {200, 30})) << out; // the folder's CA stays: still warned
    EXPECT_NE(std::string::npos, out.find("tolvarine-trust renew"));
    TolvarineIdentity_clear(&identity);
    removeTree(scratch);
}

// Listener files that are missing, broken or of another CA are made again
// from the CA; the CA is kept.
TEST_F(MadeIdentity, BrokenListenerFilesAreMadeAgainFromTheCa)
{
    // A second identity supplies listener files that are sound in themselves but belong to another
    // CA.
    const std::string otherFolder = scratch + "/other/tolvarine";
    TolvarineIdentity other = {};
    ASSERT_TRUE(load(otherFolder, &other, &out)) << out;
    const std::string listener = folder + "/" IDENTITY_LISTENER_FILE;
    const std::string listenerKey = folder + "/" IDENTITY_LISTENER_KEY_FILE;
    struct Case {
        const char *reason;
        std::function<void()> damage;
        const char *line;
    };
    // The cases run one after another on the same folder and need no repair step, because each
    // load writes good listener files again before the next damage.
    const Case cases[] = {
        {"certificate missing", [&] { unlink(listener.c_str()); }, "a file was missing"},
        {"sealed key missing", [&] { unlink(listenerKey.c_str()); }, "a file was missing"},
        {"certificate of another CA",
         [&] { writeText(listener, readText(otherFolder + "/" IDENTITY_LISTENER_FILE)); },
         "the certificate did not match its key"},
        {"certificate and key of another CA",
         [&] {
             // Both files are swapped so that certificate and key still match each other and just
             // the issuer is wrong. In the case before, the certificate alone is foreign, and the
             // line reported is the mismatch with the key, so that check comes ahead of the
             // issuer.
             writeText(listener, readText(otherFolder + "/" IDENTITY_LISTENER_FILE));
             writeText(listenerKey, readText(otherFolder + "/" IDENTITY_LISTENER_KEY_FILE));
         },
         "the certificate was not issued by the CA"},
        {"certificate that does not parse", [&] { writeText(listener, "not a certificate\n"); },
         "the certificate did not parse"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        c.damage();
        // Sets the mode for files that the damage may have written. A file that was removed makes
        // its chmod fail, which is of no concern here.
        chmod(listener.c_str(), 0600);
        chmod(listenerKey.c_str(), 0600);
        TolvarineIdentity renewed = {};
        ASSERT_TRUE(load(folder, &renewed, &out)) << out;
        EXPECT_TRUE(renewed.isRenewed);
        EXPECT_NE(std::string::npos, out.find(std::string("Renewed from the same CA, ") + c.line)) << out;
        EXPECT_TRUE(isIssuedBy(renewed.certText, caPem));
        EXPECT_EQ(caPem, readText(folder + "/" IDENTITY_CA_FILE));
        TolvarineIdentity_clear(&renewed);
    }
    TolvarineIdentity_clear(&other);
}

// Each unsafe or broken form is refused with one "Identity: " line naming
// the file and why; the CA file is never replaced.
TEST_F(MadeIdentity, UnsafeOrBrokenFormsAreRefused)
{
    const std::string otherFolder = scratch + "/other/tolvarine";
    TolvarineIdentity other = {};
    ASSERT_TRUE(load(otherFolder, &other, &out)) << out;
    // Only the files of the other identity are used from here on, so its texts are released at
    // once.
    TolvarineIdentity_clear(&other);
    const std::string caFile = folder + "/" IDENTITY_CA_FILE;
    const std::string caKey = folder + "/" IDENTITY_CA_KEY_FILE;
    const std::string listenerKey = folder + "/" IDENTITY_LISTENER_KEY_FILE;
    // One place for whatever a case moves aside. It lies outside the identity folder, and each
    // repair that used it leaves it free for the next case.
    const std::string moved = scratch + "/moved";
    const bool isRoot = geteuid() == 0;
    auto garble = [](const std::string &path) {
        std::string text = readText(path);
        // "sealed " is 7 characters long, so adding 12 lands on the sixth character after it,
        // inside the sealed text and past the marker.
        size_t at = text.find("sealed ") + 12;
        // Swaps in a letter that is certain to differ: A becomes B, and anything else becomes A.
        // The length and the marker stay, so the file still looks like a sealed one.
        text[at] = text[at] == 'A' ? 'B' : 'A';
        writeText(path, text);
        chmod(path.c_str(), 0600);
    };
    struct Case {
        const char *reason;
        std::function<void()> damage;
        std::function<void()> repair;
        std::string line; // the refusal line after "Identity: "
        // Giving a file to another user takes root, so such a case is passed over for an ordinary
        // user.
        bool needsRoot;
    };
    const Case cases[] = {
        {"folder is a symbolic link",
         [&] {
             // The link leads to the intact folder, so it is the link itself that is refused and
             // not what it points to.
             rename(folder.c_str(), moved.c_str());
             symlink(moved.c_str(), folder.c_str());
         },
         [&] {
             unlink(folder.c_str());
             rename(moved.c_str(), folder.c_str());
         },
         folder + " is a symbolic link", false},
        {"folder is a file",
         [&] {
             rename(folder.c_str(), moved.c_str());
             writeText(folder, "x");
         },
         [&] {
             unlink(folder.c_str());
             rename(moved.c_str(), folder.c_str());
         },
         folder + " is not a directory", false},
        {"folder writable by the group", [&] { chmod(folder.c_str(), 0770); },
         [&] { chmod(folder.c_str(), 0700); }, folder + " is writable by group or others", false},
        {"folder writable by others", [&] { chmod(folder.c_str(), 0703); },
         [&] { chmod(folder.c_str(), 0700); }, folder + " is writable by group or others", false},
        {"folder of another user", [&] { chown(folder.c_str(), 65534, 65534); },
         [&] { chown(folder.c_str(), 0, 0); }, folder + " belongs to another user", true},
        {"CA certificate is a symbolic link",
         [&] {
             rename(caFile.c_str(), moved.c_str());
             symlink(moved.c_str(), caFile.c_str());
         },
         [&] {
             unlink(caFile.c_str());
             rename(moved.c_str(), caFile.c_str());
         },
         caFile + " is a symbolic link", false},
        {"CA certificate writable by others", [&] { chmod(caFile.c_str(), 0602); },
         [&] { chmod(caFile.c_str(), 0600); }, caFile + " is writable by group or others", false},
        {"CA certificate of another user", [&] { chown(caFile.c_str(), 65534, 65534); },
         [&] { chown(caFile.c_str(), 0, 0); }, caFile + " belongs to another user", true},
        {"CA certificate is a folder",
         [&] {
             rename(caFile.c_str(), moved.c_str());
             mkdir(caFile.c_str(), 0700);
         },
         [&] {
             rmdir(caFile.c_str());
             rename(moved.c_str(), caFile.c_str());
         },
         caFile + " is not a regular file", false},
        {"CA certificate that is none",
         [&] {
             rename(caFile.c_str(), moved.c_str());
             writeText(caFile, "nothing\n");
             chmod(caFile.c_str(), 0600);
         },
         [&] { rename(moved.c_str(), caFile.c_str()); }, caFile + " is not a certificate", false},
        {"sealed CA key missing", [&] { rename(caKey.c_str(), moved.c_str()); },
         [&] { rename(moved.c_str(), caKey.c_str()); },
         caKey + " is missing: the CA cannot sign a listener certificate", false},
        {"sealed CA key is a symbolic link",
         [&] {
             rename(caKey.c_str(), moved.c_str());
             symlink(moved.c_str(), caKey.c_str());
         },
         [&] {
             unlink(caKey.c_str());
             rename(moved.c_str(), caKey.c_str());
         },
         caKey + " is a symbolic link", false},
        {"sealed CA key writable by the group", [&] { chmod(caKey.c_str(), 0620); },
         [&] { chmod(caKey.c_str(), 0600); }, caKey + " is writable by group or others", false},
        {"sealed CA key broken",
         [&] {
             rename(caKey.c_str(), moved.c_str());
             writeText(caKey, readText(moved));
             garble(caKey);
         },
         [&] { rename(moved.c_str(), caKey.c_str()); },
         caKey + " does not open: it is broken or was not sealed by this service", false},
        {"sealed CA key of another CA",
         [&] {
             // This key opens correctly, since the same service sealed it; it is refused because
             // it does not fit the CA certificate beside it.
             rename(caKey.c_str(), moved.c_str());
             writeText(caKey, readText(otherFolder + "/" IDENTITY_CA_KEY_FILE));
             chmod(caKey.c_str(), 0600);
         },
         [&] { rename(moved.c_str(), caKey.c_str()); }, caKey + " does not belong to " IDENTITY_CA_FILE,
         false},
        {"sealed listener key broken",
         [&] {
             // A listener key that is present but does not open is refused, whereas a missing one
             // is simply made again, as BrokenListenerFilesAreMadeAgainFromTheCa shows.
             rename(listenerKey.c_str(), moved.c_str());
             writeText(listenerKey, readText(moved));
             garble(listenerKey);
         },
         [&] { rename(moved.c_str(), listenerKey.c_str()); },
         listenerKey + " does not open: it is broken or was not sealed by this service", false},
        {"sealed listener key is a symbolic link",
         [&] {
             rename(listenerKey.c_str(), moved.c_str());
             symlink(moved.c_str(), listenerKey.c_str());
         },
         [&] {
             unlink(listenerKey.c_str());
             rename(moved.c_str(), listenerKey.c_str());
         },
         listenerKey + " is a symbolic link", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        if (c.needsRoot && !isRoot)
            continue;
        c.damage();
        TolvarineIdentity refused = {};
        EXPECT_FALSE(load(folder, &refused, &out));
        // A refused load must hand out nothing, not even the certificate alone.
        EXPECT_EQ(nullptr, refused.certText);
        EXPECT_EQ(nullptr, refused.keyText);
        EXPECT_NE(std::string::npos, out.find("Identity: " + c.line + "\n")) << out;
        // Exactly one refusal line: the load stops at the first problem and does not add later
        // ones that follow from it.
        EXPECT_EQ(1u, keytest::countOf(out, "Identity: ")) << out;
        c.repair();
        EXPECT_EQ(caPem, readText(caFile));
        TolvarineIdentity fine = {};
        // A good load after the repair shows that the refusal changed nothing on disk. It also
        // makes sure that the next case starts from a sound folder, so a failure there is its own.
        ASSERT_TRUE(load(folder, &fine, &out)) << out;
        EXPECT_STREQ(identity.certText, fine.certText);
        TolvarineIdentity_clear(&fine);
    }
}

// An explicit request for a new identity replaces the CA and its key, and the next load takes the
// result as an existing identity.
TEST_F(MadeIdentity, MakeNewReplacesTheWholeIdentity)
{
    const std::string caKeyFile = readText(folder + "/" IDENTITY_CA_KEY_FILE);
    std::string lines =
        captureStdout([&] { EXPECT_TRUE(TolvarineIdentity_makeNew(folder.c_str(), &kTerms)); });
    const std::string newCa = readText(folder + "/" IDENTITY_CA_FILE);
    EXPECT_NE(caPem, newCa);
    EXPECT_NE(caKeyFile, readText(folder + "/" IDENTITY_CA_KEY_FILE));
    TolvarineIdentity renewed = {};
    ASSERT_TRUE(load(folder, &renewed, &out)) << out;
    EXPECT_FALSE(renewed.isNew);
    EXPECT_FALSE(renewed.isRenewed);
    EXPECT_TRUE(isIssuedBy(renewed.certText, newCa));
    // A browser that trusts the old CA alone will not accept the new listener certificate.
    EXPECT_FALSE(isIssuedBy(renewed.certText, caPem));
    TolvarineIdentity_clear(&renewed);

    // A folder whose CA certificate went missing gets a whole new identity.
    unlink((folder + "/" IDENTITY_CA_FILE).c_str());
    ASSERT_TRUE(load(folder, &renewed, &out)) << out;
    EXPECT_TRUE(renewed.isNew);
    EXPECT_TRUE(isIssuedBy(renewed.certText, readText(folder + "/" IDENTITY_CA_FILE)));
    TolvarineIdentity_clear(&renewed);
}

// Starts that race on an empty folder make one identity between them.
TEST(IdentityLock, StartsAtOnceMakeOneIdentity)
{
    const std::string scratch = newScratch();
    const std::string folder = scratch + "/tolvarine";
    const int kStarts = 6;
    std::vector<pid_t> children;
    // Emptied before forking, because each child gets a copy of the buffer and could print the
    // same text again.
    fflush(stdout);
    for (int i = 0; i < kStarts; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            int devNull = open("/dev/null", O_WRONLY);
            // The children call the load directly, without captureStdout, so their status lines
            // are sent to /dev/null.
            dup2(devNull, 1);
            TolvarineIdentity identity = {};
            bool isLoaded = TolvarineIdentity_load(folder.c_str(), &kTerms, &identity);
            // A failed start leaves an empty file, which also differs from the certificate the
            // others wrote.
            std::string cert = isLoaded ? identity.certText : "";
            writeText(scratch + "/cert-" + std::to_string(i), cert);
            // _exit skips the exit handlers and the test framework's own ending, which belong to
            // the parent process.
            _exit(isLoaded ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = -1;
        // Waits for each child by its number, so all the files are complete before they are
        // compared.
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string caPem = readText(folder + "/" IDENTITY_CA_FILE);
    const std::string cert = readText(scratch + "/cert-0");
    for (int i = 0; i < kStarts; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cert, readText(scratch + "/cert-" + std::to_string(i)));
    }
    EXPECT_TRUE(isIssuedBy(cert, caPem));
    // The four identity files and the lock file. The children's cert files lie one level up, in
    // scratch, and do not count here.
    EXPECT_EQ(5u, listDir(folder).size());
    removeTree(scratch);
}

// Covers how the folder is chosen from the environment. Only the path is worked out, so the
// example folders need not exist.
TEST(IdentityFolder, FollowsXdgDataHomeThenHome)
{
    struct Case {
        const char *xdg;  // null: unset
        const char *home; // null: unset
        std::string folder;
    };
    const char *savedXdg = getenv("XDG_DATA_HOME");
    const char *savedHome = getenv("HOME");
    // Copied at once, because setenv may change or release the memory that getenv pointed to. The
    // pointers themselves serve afterwards just to tell whether the variable was set.
    std::string xdgCopy = savedXdg != nullptr ? savedXdg : "";
    std::string homeCopy = savedHome != nullptr ? savedHome : "";
    // The second row shows that a slash at the end is not doubled. A relative, empty or unset
    // XDG_DATA_HOME falls back to .local/share under HOME.
    const Case cases[] = {
        {"/data/x", "/home/u", "/data/x/tolvarine"},
        {"/data/x/", "/home/u", "/data/x/tolvarine"},
        {"relative/x", "/home/u", "/home/u/.local/share/tolvarine"}, // only absolute paths count
        {"", "/home/u", "/home/u/.local/share/tolvarine"},
        {nullptr, "/home/u", "/home/u/.local/share/tolvarine"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        c.xdg != nullptr ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
        c.home != nullptr ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        char *folder = TolvarineIdentity_folder();
        ASSERT_NE(nullptr, folder);
        EXPECT_EQ(c.folder, folder);
        // The path is a heap block that belongs to the caller.
        free(folder);
    }
    // A variable that was unset before is unset again and not left empty, so later tests in this
    // process see the environment as it was.
    savedXdg != nullptr ? setenv("XDG_DATA_HOME", xdgCopy.c_str(), 1) : unsetenv("XDG_DATA_HOME");
    savedHome != nullptr ? setenv("HOME", homeCopy.c_str(), 1) : unsetenv("HOME");
}
