// Tests of what the key generator made for this build folder: the table
// yields the sealing key, the unsealed key belongs to the certificate, the
// certificate and its CA have the required form and verify, no private key
// lies anywhere in clear, and the generator keeps what it made.
#include "keyprotect/Key.h"
#include "keyprotect/KTWhiteBoxUtil_Key.h"
#include "keyprotect/KeyData.h"
#include "tests/keyprotect/KeyTestSupport.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using keytest::captureStdout;

namespace {

// kBinDir is where the generator program and the published CA file are looked up; kDataDir holds
// the generated KeyData.cpp and the keystore folder.
const std::string kBinDir = TOLVARINE_BIN_DIR;
const std::string kDataDir = TOLVARINE_KEYDATA_DIR;
const time_t kDay = 24 * 60 * 60;

// Returns "" for a file that cannot be opened, just as for an empty one, so callers that search
// the text must first check that it is not empty. Reading in binary mode and appending by count
// keeps zero bytes, which matters for /proc/self/exe.
std::string readText(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char piece[4096];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, file)) > 0)
        text.append(piece, got);
    fclose(file);
    return text;
}

mode_t modeOf(const std::string &path)
{
    struct stat st;
    // The mask strips the file type and leaves the permission bits. The -1 of a failed stat lies
    // outside the mask, so it can never equal an expected mode.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
}

// The datum borrows the bytes of text, so the string must outlive it and stay unchanged while it
// is in use. The const_cast is there because gnutls_datum_t has no const form.
gnutls_datum_t datumOf(const std::string &text)
{
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())),
            static_cast<unsigned int>(text.size())};
}

// The body lines of a PEM text (the Base64 between its armour lines).
std::vector<std::string> pemBody(const std::string &pem)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < pem.size()) {
        size_t end = pem.find('\n', start);
        // A last line without a newline runs to the end of the text; start then passes the end and
        // the loop stops.
        if (end == std::string::npos)
            end = pem.size();
        std::string line = pem.substr(start, end - start);
        // rfind with position 0 tests whether the line begins with the dashes, without searching
        // further.
        if (!line.empty() && line.rfind("-----", 0) != 0)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Runs the generator with three arguments; returns its exit status.
int runKeygen(const std::string &store, const std::string &source, const std::string &ca)
{
    std::string program = kBinDir + "/tolvarine-keygen";
    // fork copies unflushed stdio buffers, so pending test output is written out before the child
    // exists.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int devNull = open("/dev/null", O_WRONLY);
        // Silences the generator's stdout only; what it writes to stderr still appears in the test
        // log.
        if (devNull >= 0)
            dup2(devNull, 1);
        execl(program.c_str(), program.c_str(), store.c_str(), source.c_str(), ca.c_str(),
              static_cast<char *>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers inherited from the test
        // program, and 127 follows the shell's code for a program that cannot be run.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    // A generator killed by a signal gives -1, as does a failed fork or wait; a real exit status
    // lies between 0 and 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test the listener certificate compiled into the program and the CA certificate read
// from the build folder, both parsed. Comparing the two sources shows whether they come from the
// same generator run.
class GeneratedData : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, gnutls_x509_crt_init(&cert));
        ASSERT_EQ(0, gnutls_x509_crt_init(&ca));
        std::string certPem = CertificateText;
        gnutls_datum_t certData = datumOf(certPem);
        ASSERT_EQ(0, gnutls_x509_crt_import(cert, &certData, GNUTLS_X509_FMT_PEM));
        caPem = readText(kBinDir + "/tolvarine-ca.pem");
        ASSERT_FALSE(caPem.empty()) << "no " << kBinDir << "/tolvarine-ca.pem";
        gnutls_datum_t caData = datumOf(caPem);
        ASSERT_EQ(0, gnutls_x509_crt_import(ca, &caData, GNUTLS_X509_FMT_PEM));
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so a handle may still be
        // nullptr here; the members start as nullptr for that reason.
        gnutls_x509_crt_deinit(cert);
        gnutls_x509_crt_deinit(ca);
    }

    // The unsealed private key text (getKey), or "" when it fails.
    static std::string unsealedKey()
    {
        char *key = nullptr;
        // Capturing keeps whatever getKey prints out of the test output.
        captureStdout([&] { key = getKey(); });
        std::string text = key != nullptr ? key : "";
        // _B destroys the original text, but the returned string is a second copy in clear that
        // the caller has to wipe.
        if (key != nullptr)
            _B(&key);
        return text;
    }

    gnutls_x509_crt_t cert = nullptr;
    gnutls_x509_crt_t ca = nullptr;
    // Kept as text besides the parsed form, so that tests can import a second handle from it or
    // count its certificates.
    std::string caPem;
};

} // namespace

TEST_F(GeneratedData, TableYieldsTheKeyThatOpensTheSealedKey)
{
    char *keyText = _A();
    ASSERT_NE(nullptr, keyText);
    // 64 characters, the length of the key text of 64 digits that the table tests use.
    EXPECT_EQ(64u, strlen(keyText));
    _B(&keyText);
    EXPECT_EQ(0u, ECLength % 16);
    for (int i = 16; i < 32; i++)
        EXPECT_EQ(0, iv[i]) << "IV byte " << i << " is unused and zero";
    std::string key = unsealedKey();
    // Position 0 means that the text starts with the PEM header line. The "" of a failed unsealing
    // gives npos and fails here.
    EXPECT_EQ(0u, key.rfind(PEM_KEY_HEAD "\n", 0));
}

TEST_F(GeneratedData, UnsealedKeyBelongsToTheCertificate)
{
    std::string keyPem = unsealedKey();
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
    // Derives the public half from the private key, so that it can be compared with the one in the
    // certificate.
    ASSERT_EQ(0, gnutls_pubkey_import_privkey(ownKey, key, 0, 0));

    unsigned char certId[64], ownId[64];
    // In and out values: they pass the buffer capacity of 64 and come back as the length written,
    // 32 for a SHA-256 identifier.
    size_t certIdSize = sizeof certId, ownIdSize = sizeof ownId;
    ASSERT_EQ(0, gnutls_pubkey_get_key_id(certKey, GNUTLS_KEYID_USE_SHA256, certId, &certIdSize));
    ASSERT_EQ(0, gnutls_pubkey_get_key_id(ownKey, GNUTLS_KEYID_USE_SHA256, ownId, &ownIdSize));
    ASSERT_EQ(certIdSize, ownIdSize);
    EXPECT_EQ(0, memcmp(certId, ownId, certIdSize));

    // A signature made with the key verifies under the certificate's key.
    std::string message = "Tolvarine listener key check";
    gnutls_datum_t data = datumOf(message);
    gnutls_datum_t signature = {nullptr, 0};
    ASSERT_EQ(0, gnutls_privkey_sign_data(key, GNUTLS_DIG_SHA384, 0, &data, &signature));
    // GnuTLS returns zero or more for a valid signature and a negative code otherwise, hence the
    // comparisons with 0 instead of a test for equality.
    EXPECT_GE(gnutls_pubkey_verify_data2(certKey, GNUTLS_SIGN_ECDSA_SHA384, 0, &data, &signature), 0);
    // Flipping one bit shows that the check above can fail, so its success means something.
    signature.data[signature.size / 2] ^= 0x01;
    EXPECT_LT(gnutls_pubkey_verify_data2(certKey, GNUTLS_SIGN_ECDSA_SHA384, 0, &data, &signature), 0);
    gnutls_free(signature.data);

    // The pair loads the way the listeners load it.
    gnutls_certificate_credentials_t credentials = nullptr;
    ASSERT_EQ(0, gnutls_certificate_allocate_credentials(&credentials));
    std::string certPem = CertificateText;
    gnutls_datum_t certData = datumOf(certPem);
    EXPECT_GE(gnutls_certificate_set_x509_key_mem2(credentials, &certData, &keyData, GNUTLS_X509_FMT_PEM,
                                                   nullptr, 0), 0);
    gnutls_certificate_free_credentials(credentials);

    // The wipe has to wait until here because keyData points into keyPem and the credentials were
    // loaded from it. explicit_bzero is used because a plain memset before destruction may be
    // optimized away.
    explicit_bzero(keyPem.data(), keyPem.size());
    gnutls_pubkey_deinit(ownKey);
    gnutls_pubkey_deinit(certKey);
    gnutls_privkey_deinit(key);
}

TEST_F(GeneratedData, CertificateHasTheListenersForm)
{
    EXPECT_EQ(3, gnutls_x509_crt_get_version(cert));

    char name[256];
    size_t nameSize = sizeof name;
    ASSERT_EQ(0, gnutls_x509_crt_get_dn_by_oid(cert, GNUTLS_OID_X520_COMMON_NAME, 0, 0, name, &nameSize));
    EXPECT_STREQ("localhost", name);

    std::set<std::string> altNames;
    // The number of names is not known beforehand, so the loop runs until GnuTLS reports that no
    // entry is left; other error codes fail the assertion below.
    for (unsigned seq = 0;; seq++) {
        unsigned char value[256];
        size_t valueSize = sizeof value;
        int type = gnutls_x509_crt_get_subject_alt_name(cert, seq, value, &valueSize, nullptr);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        ASSERT_GE(type, 0);
        // Built from pointer and size, so the name does not depend on a terminating zero. An IPv6
        // address has 16 bytes and falls through to "other:", which makes the comparison below
        // fail.
        if (type == GNUTLS_SAN_DNSNAME)
            altNames.insert("DNS:" + std::string(reinterpret_cast<char *>(value), valueSize));
        else if (type == GNUTLS_SAN_IPADDRESS && valueSize == 4)
            altNames.insert("IP:" + std::to_string(value[0]) + "." + std::to_string(value[1]) + "." +
                            std::to_string(value[2]) + "." + std::to_string(value[3]));
        else
            altNames.insert("other:" + std::to_string(type));
    }
    // Comparing whole sets rejects an additional name as well as a missing one. The extra
    // parentheses keep the macro from splitting its arguments at the comma in the braces.
    EXPECT_EQ((std::set<std::string>{"DNS:localhost", "IP:127.0.0.1"}), altNames);

    unsigned bits = 0;
    EXPECT_EQ(GNUTLS_PK_ECDSA, gnutls_x509_crt_get_pk_algorithm(cert, &bits));
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    gnutls_datum_t x = {nullptr, 0}, y = {nullptr, 0};
    ASSERT_EQ(0, gnutls_x509_crt_get_pk_ecc_raw(cert, &curve, &x, &y));
    EXPECT_EQ(GNUTLS_ECC_CURVE_SECP384R1, curve);
    gnutls_free(x.data);
    gnutls_free(y.data);
    // This is the algorithm the issuer signed the certificate with, not a property of the
    // certificate's own key.
    EXPECT_EQ(GNUTLS_SIGN_ECDSA_SHA256, gnutls_x509_crt_get_signature_algorithm(cert));

    // isCa starts at 1, so the expected 0 must come from the call. The return value 0 likewise
    // means that the CA flag is not set; a CA gives a positive number.
    unsigned critical = 0, isCa = 1;
    int pathLength = 0;
    EXPECT_EQ(0, gnutls_x509_crt_get_basic_constraints(cert, &critical, &isCa, &pathLength));
    EXPECT_EQ(0u, isCa);

    unsigned usage = 0;
    ASSERT_EQ(0, gnutls_x509_crt_get_key_usage(cert, &usage, &critical));
    // Equality, not a bit test: a further usage bit would fail.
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
    // At least 730 * 86400 = 63072000 seconds, two years of 365 days, counted from the activation
    // time and not from today.
    EXPECT_GE(until - from, 730 * kDay);
    // Compares the issuer's identity but does not check the signature;
    // CertificateVerifiesAgainstTheAuthority does that.
    EXPECT_TRUE(gnutls_x509_crt_check_issuer(cert, ca));
}

TEST_F(GeneratedData, AuthorityIsBoundToLocalNames)
{
    EXPECT_EQ(3, gnutls_x509_crt_get_version(ca));
    EXPECT_TRUE(gnutls_x509_crt_check_issuer(ca, ca)); // self-signed

    unsigned critical = 0, isCa = 0;
    int pathLength = -1;
    EXPECT_GT(gnutls_x509_crt_get_basic_constraints(ca, &critical, &isCa, &pathLength), 0);
    EXPECT_EQ(1u, isCa);
    // A path length of 0 lets this CA issue end certificates but no further CAs. The variable
    // starts at -1, so the zero has to be written by the call.
    EXPECT_EQ(0, pathLength);

    unsigned usage = 0;
    ASSERT_EQ(0, gnutls_x509_crt_get_key_usage(ca, &usage, &critical));
    EXPECT_EQ(static_cast<unsigned>(GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), usage);

    unsigned bits = 0;
    EXPECT_EQ(GNUTLS_PK_ECDSA, gnutls_x509_crt_get_pk_algorithm(ca, &bits));
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    gnutls_datum_t x = {nullptr, 0}, y = {nullptr, 0};
    ASSERT_EQ(0, gnutls_x509_crt_get_pk_ecc_raw(ca, &curve, &x, &y));
    EXPECT_EQ(GNUTLS_ECC_CURVE_SECP384R1, curve);
    gnutls_free(x.data);
    gnutls_free(y.data);

    gnutls_x509_name_constraints_t nc = nullptr;
    ASSERT_EQ(0, gnutls_x509_name_constraints_init(&nc));
    ASSERT_EQ(0, gnutls_x509_crt_get_name_constraints(ca, nc, 0, &critical));
    // Critical means that a verifier which does not understand name constraints must reject the
    // certificate instead of ignoring them.
    EXPECT_EQ(1u, critical);
    std::set<std::string> permitted;
    for (unsigned index = 0;; index++) {
        unsigned type = 0;
        gnutls_datum_t name = {nullptr, 0};
        if (gnutls_x509_name_constraints_get_permitted(nc, index, &type, &name) < 0)
            break;
        std::string entry = std::to_string(type) + ":";
        for (unsigned i = 0; i < name.size; i++) {
            char hex[4];
            snprintf(hex, sizeof hex, "%02x", name.data[i]);
            // DNS names are added as characters and other types as two hex digits per byte, so
            // both kinds fit into one set of strings.
            entry += type == GNUTLS_SAN_DNSNAME ? std::string(1, static_cast<char>(name.data[i])) : hex;
        }
        permitted.insert(entry);
    }
    const std::string dns = std::to_string(GNUTLS_SAN_DNSNAME) + ":";
    const std::string ip = std::to_string(GNUTLS_SAN_IPADDRESS) + ":";
    EXPECT_EQ((std::set<std::string>{dns + "localhost", ip + "7f000001ffffffff",
                                     ip + "00000000000000000000000000000001ffffffffffffffffffffffffffffffff"}),
              permitted);
    unsigned type = 0;
    gnutls_datum_t name = {nullptr, 0};
    EXPECT_EQ(GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE, gnutls_x509_name_constraints_get_excluded(nc, 0, &type, &name));

    std::string localhost = "localhost", other = "example.com";
    gnutls_datum_t localName = datumOf(localhost), otherName = datumOf(other);
    // The check returns nonzero for a permitted name, so localhost passes and a foreign name does
    // not.
    EXPECT_NE(0u, gnutls_x509_name_constraints_check(nc, GNUTLS_SAN_DNSNAME, &localName));
    EXPECT_EQ(0u, gnutls_x509_name_constraints_check(nc, GNUTLS_SAN_DNSNAME, &otherName));
    gnutls_x509_name_constraints_deinit(nc);
}

TEST_F(GeneratedData, CertificateVerifiesAgainstTheAuthority)
{
    gnutls_x509_trust_list_t trust = nullptr;
    // A second handle of the CA is needed because the trust list frees its anchors at the end;
    // handing over ca itself would free it again in TearDown.
    gnutls_x509_crt_t anchor = nullptr;
    ASSERT_EQ(0, gnutls_x509_trust_list_init(&trust, 0));
    ASSERT_EQ(0, gnutls_x509_crt_init(&anchor));
    gnutls_datum_t caData = datumOf(caPem);
    ASSERT_EQ(0, gnutls_x509_crt_import(anchor, &caData, GNUTLS_X509_FMT_PEM));
    ASSERT_EQ(1, gnutls_x509_trust_list_add_cas(trust, &anchor, 1, 0)); // the list owns it now

    struct Peer {
        const char *host;
        bool isTrusted;
    };
    // The CA permits ::1, but the certificate does not list it, so it fails the host check just
    // like the foreign name. A textual IP address is matched against the certificate's address
    // entries.
    const Peer peers[] = {{"localhost", true}, {"127.0.0.1", true}, {"example.com", false}, {"::1", false}};
    for (const Peer &peer : peers) {
        SCOPED_TRACE(peer.host);
        gnutls_typed_vdata_st checks[2];
        // Leaves the sizes at zero; host and purpose are passed as null-terminated strings.
        memset(checks, 0, sizeof checks);
        checks[0].type = GNUTLS_DT_DNS_HOSTNAME;
        checks[0].data = reinterpret_cast<unsigned char *>(const_cast<char *>(peer.host));
        checks[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
        checks[1].data = reinterpret_cast<unsigned char *>(const_cast<char *>(GNUTLS_KP_TLS_WWW_SERVER));
        // Starts with all bits set, so a status of 0 can only have been written by the call.
        unsigned status = ~0u;
        ASSERT_EQ(0, gnutls_x509_trust_list_verify_crt2(trust, &cert, 1, checks, 2, 0, &status, nullptr));
        EXPECT_EQ(peer.isTrusted, status == 0) << "status 0x" << std::hex << status;
    }
    gnutls_x509_trust_list_deinit(trust, 1);

    // An authority of the same name with another key does not vouch for it.
    gnutls_x509_privkey_t impostorKey = nullptr;
    gnutls_x509_crt_t impostor = nullptr;
    gnutls_datum_t caName = {nullptr, 0};
    ASSERT_EQ(0, gnutls_x509_privkey_init(&impostorKey));
    ASSERT_EQ(0, gnutls_x509_privkey_generate(impostorKey, GNUTLS_PK_ECDSA,
                                              GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1), 0));
    ASSERT_EQ(0, gnutls_x509_crt_init(&impostor));
    ASSERT_EQ(0, gnutls_x509_crt_get_dn3(ca, &caName, 0));
    std::string caNameText(reinterpret_cast<char *>(caName.data), caName.size);
    gnutls_free(caName.data);
    const char *error = nullptr;
    unsigned char serial[1] = {1};
    // The impostor gets everything a usable CA needs: version 3, the CA flag, the signing usage
    // and a validity from one day ago to one day ahead. That leaves its key as the reason for the
    // refusal.
    ASSERT_EQ(0, gnutls_x509_crt_set_version(impostor, 3));
    ASSERT_EQ(0, gnutls_x509_crt_set_serial(impostor, serial, sizeof serial));
    ASSERT_EQ(0, gnutls_x509_crt_set_dn(impostor, caNameText.c_str(), &error));
    ASSERT_EQ(0, gnutls_x509_crt_set_key(impostor, impostorKey));
    ASSERT_EQ(0, gnutls_x509_crt_set_activation_time(impostor, time(nullptr) - kDay));
    ASSERT_EQ(0, gnutls_x509_crt_set_expiration_time(impostor, time(nullptr) + kDay));
    ASSERT_EQ(0, gnutls_x509_crt_set_basic_constraints(impostor, 1, 0));
    ASSERT_EQ(0, gnutls_x509_crt_set_key_usage(impostor, GNUTLS_KEY_KEY_CERT_SIGN));
    ASSERT_EQ(0, gnutls_x509_crt_sign2(impostor, impostor, impostorKey, GNUTLS_DIG_SHA256, 0));
    unsigned status = 0;
    // The return value only tells whether the check could be carried out; the verdict is in
    // status.
    ASSERT_EQ(0, gnutls_x509_crt_verify(cert, &impostor, 1, 0, &status));
    EXPECT_NE(0u, status);
    status = ~0u;
    // The same call with the real CA serves as the counterpart: it must give 0, so the refusal
    // above is not caused by the way of calling.
    ASSERT_EQ(0, gnutls_x509_crt_verify(cert, &ca, 1, 0, &status));
    EXPECT_EQ(0u, status);
    gnutls_x509_crt_deinit(impostor);
    gnutls_x509_privkey_deinit(impostorKey);
}

TEST_F(GeneratedData, NoPrivateKeyLiesInClear)
{
    std::string keyPem = unsealedKey();
    std::vector<std::string> body = pemBody(keyPem);
    explicit_bzero(keyPem.data(), keyPem.size());
    // Without body lines the search loop below would compare nothing and pass.
    ASSERT_FALSE(body.empty());

    const std::string places[] = {kDataDir + "/KeyData.cpp", kDataDir + "/keystore/KeyData.cpp",
                                  kDataDir + "/keystore/tolvarine-ca.pem", kBinDir + "/tolvarine-ca.pem",
                                  "/proc/self/exe"};
    for (const std::string &place : places) {
        SCOPED_TRACE(place);
        std::string text = readText(place);
        // readText gives "" for a missing file, in which nothing would ever be found.
        ASSERT_FALSE(text.empty());
        // This program names the armour itself; the data files must not.
        if (place != "/proc/self/exe") {
            EXPECT_EQ(std::string::npos, text.find("PRIVATE KEY"));
        }
        // Each Base64 line is searched for on its own, so a partial copy or one with other line
        // breaks in between is found too.
        for (const std::string &line : body)
            EXPECT_EQ(std::string::npos, text.find(line));
        explicit_bzero(text.data(), text.size());
    }
    // The lines are separate copies of the key, which the wipe of keyPem above did not reach.
    for (std::string &line : body)
        explicit_bzero(line.data(), line.size());
    EXPECT_EQ(0600u, modeOf(kDataDir + "/KeyData.cpp"));
    // One certificate means that the published file holds just the CA, without the listener
    // certificate.
    EXPECT_EQ(1u, keytest::countOf(caPem, "-----BEGIN CERTIFICATE-----"));
}

TEST(KeyGenerator, KeepsWhatItMadeAndMakesFreshDataForANewFolder)
{
    std::string scratch = testing::TempDir() + "tolvarine-keygen-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer,
    // and scratch then holds the real name.
    ASSERT_NE(nullptr, mkdtemp(scratch.data()));
    const std::string source = scratch + "/KeyData.cpp";
    const std::string caFile = scratch + "/ca.pem";

    // With the build's store: the very same data, nothing made anew.
    ASSERT_EQ(0, runKeygen(kDataDir + "/keystore", source, caFile));
    EXPECT_EQ(readText(kDataDir + "/KeyData.cpp"), readText(source));
    EXPECT_EQ(readText(kBinDir + "/tolvarine-ca.pem"), readText(caFile));

    // With a new store: a fresh authority and key, kept on the next run.
    const std::string store = scratch + "/store";
    // Writes to the same two output files as the run before, so the comparisons below also show
    // that old output is replaced.
    ASSERT_EQ(0, runKeygen(store, source, caFile));
    const std::string freshSource = readText(source);
    const std::string freshCa = readText(caFile);
    EXPECT_NE(readText(kBinDir + "/tolvarine-ca.pem"), freshCa);
    EXPECT_NE(readText(kDataDir + "/KeyData.cpp"), freshSource);
    EXPECT_EQ(std::string::npos, freshSource.find("PRIVATE KEY"));
    EXPECT_EQ(0600u, modeOf(source));
    EXPECT_EQ(0700u, modeOf(store));
    // Both outputs are removed first, so the next run has to write them again from the store;
    // leftover files would otherwise match by themselves.
    unlink(source.c_str());
    unlink(caFile.c_str());
    ASSERT_EQ(0, runKeygen(store, source, caFile));
    EXPECT_EQ(freshSource, readText(source));
    EXPECT_EQ(freshCa, readText(caFile));

    // rmdir removes only empty folders, so the files go first and the store before the scratch
    // folder that contains it.
    unlink((store + "/KeyData.cpp").c_str());
    unlink((store + "/tolvarine-ca.pem").c_str());
    rmdir(store.c_str());
    unlink(source.c_str());
    unlink(caFile.c_str());
    rmdir(scratch.c_str());
}
