#include "keyprotect/IdentityMaker.h"

#include "keyprotect/KTWhiteBoxUtil_Key.h"
#include "util/Tool.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static const char kLabel[] = "Identity: ";
// A time_t, so days * DAY is computed in that type: 36500 days are 3153600000 seconds, more than a
// 32-bit int holds.
static const time_t DAY = 24 * 60 * 60;
// Backdated a little, so that a clock that is slightly behind accepts them.
static const time_t BACKDATE = 5 * 60;

// GnuTLS reports errors as negative codes, so zero and positive results pass. Used in && chains,
// it prints one line for the step that failed and the later steps do not run.
static bool isOk(int ret, const char *what)
{
    if (ret < 0) {
        char line[256];
        snprintf(line, sizeof line, "%s failed: %s", what, gnutls_strerror(ret));
        printfColorErrorLine(kLabel, line);
        return false;
    }
    return true;
}

// The datum points into text and leaves out the terminator, so text must outlive it. The cast is
// there because the datum type has no const form.
static gnutls_datum_t datumOf(const char *text)
{
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(text)),
            static_cast<unsigned int>(strlen(text))};
}

static bool setSerial(gnutls_x509_crt_t crt)
{
    // A random number needs no stored counter, and certificates renewed from the same CA still get
    // different serials.
    unsigned char serial[16];
    if (!isOk(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial number"))
        return false;
    // Positive, and no leading zero byte to be dropped by DER.
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7F) | 0x40);
    return isOk(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "set serial");
}

// The id is computed from the public key in crt, so the key must be set before this call. *idSize
// holds the room in id on entry and the length used on return.
static bool setSubjectKeyId(gnutls_x509_crt_t crt, unsigned char *id, size_t *idSize)
{
    return isOk(gnutls_x509_crt_get_key_id(crt, 0, id, idSize), "key id") &&
           isOk(gnutls_x509_crt_set_subject_key_id(crt, id, *idSize), "set subject key id");
}

// A new heap text (newMem) of a datum; null after the memory lines.
static char *textOf(const gnutls_datum_t &data)
{
    // The one extra byte is room for the terminator, since the size of the datum does not count
    // one.
    char *text = static_cast<char *>(newMemSize(static_cast<unsigned long long>(data.size) + 1));
    if (text != nullptr)
        memcpy(text, data.data, data.size);
    return text;
}

static bool exportCertificate(gnutls_x509_crt_t crt, char **pem)
{
    gnutls_datum_t out = {nullptr, 0};
    if (!isOk(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export certificate"))
        return false;
    *pem = textOf(out);
    // GnuTLS allocated this buffer, so it is released with the matching gnutls_free; *pem is a
    // separate copy.
    gnutls_free(out.data);
    return *pem != nullptr;
}

static bool exportKey(gnutls_x509_privkey_t key, char **pem)
{
    gnutls_datum_t out = {nullptr, 0};
    // No password and GNUTLS_PKCS_PLAIN give an unencrypted PKCS #8 text.
    if (!isOk(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out),
              "export private key"))
        return false;
    *pem = textOf(out);
    // The export buffer holds the private key in clear. explicit_bzero is not optimised away, as a
    // memset just before a free could be.
    explicit_bzero(out.data, out.size);
    gnutls_free(out.data);
    return *pem != nullptr;
}

// If generating fails after the init, *key is still a live handle, which the caller must deinit.
static bool newEcKey(gnutls_x509_privkey_t *key)
{
    return isOk(gnutls_x509_privkey_init(key), "key init") &&
           isOk(gnutls_x509_privkey_generate(*key, GNUTLS_PK_ECDSA,
                                             GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1), 0),
                "generate P-384 key");
}

// The CA may vouch only for localhost, 127.0.0.1 and ::1, so that even its
// key, were it ever taken, could not mint a certificate for any other name.
// A permitted subtree binds names of its own type alone: email addresses
// and URIs are excluded outright (an empty name covers all of its type).
static bool setLocalNameConstraints(gnutls_x509_crt_t crt)
{
    static const unsigned char ipv4[8] = {127, 0, 0, 1, 255, 255, 255, 255};
    unsigned char ipv6[32];
    memset(ipv6, 0, 16);
    ipv6[15] = 1;
    memset(ipv6 + 16, 0xFF, 16);
    gnutls_datum_t dns = datumOf("localhost");
    gnutls_datum_t v4 = {const_cast<unsigned char *>(ipv4), sizeof ipv4};
    gnutls_datum_t v6 = {ipv6, sizeof ipv6};
    gnutls_datum_t every = {nullptr, 0};
    gnutls_x509_name_constraints_t nc = nullptr;
    bool isSet =
        isOk(gnutls_x509_name_constraints_init(&nc), "name constraints init") &&
        isOk(gnutls_x509_name_constraints_add_permitted(nc, GNUTLS_SAN_DNSNAME, &dns), "permit localhost") &&
        isOk(gnutls_x509_name_constraints_add_permitted(nc, GNUTLS_SAN_IPADDRESS, &v4), "permit 127.0.0.1") &&
        isOk(gnutls_x509_name_constraints_add_permitted(nc, GNUTLS_SAN_IPADDRESS, &v6), "permit ::1") &&
        isOk(gnutls_x509_name_constraints_add_excluded(nc, GNUTLS_SAN_RFC822NAME, &every), "exclude email") &&
        isOk(gnutls_x509_name_constraints_add_excluded(nc, GNUTLS_SAN_URI, &every), "exclude URIs") &&
        isOk(gnutls_x509_crt_set_name_constraints(crt, nc, 1), "set name constraints");
    if (nc != nullptr)
        gnutls_x509_name_constraints_deinit(nc);
    return isSet;
}

static bool signAuthority(gnutls_x509_crt_t ca, gnutls_x509_privkey_t caKey, int days)
{
    const char *error = nullptr;
    unsigned char keyId[64];
    size_t keyIdSize = sizeof keyId;
    time_t now = time(nullptr);
    return isOk(gnutls_x509_crt_set_version(ca, 3), "CA version") && setSerial(ca) &&
           isOk(gnutls_x509_crt_set_dn(ca, "CN=Tolvarine localhost CA,O=Tolvarine", &error), "CA name") &&
           isOk(gnutls_x509_crt_set_key(ca, caKey), "CA key") &&
           isOk(gnutls_x509_crt_set_activation_time(ca, now - BACKDATE), "CA activation") &&
           isOk(gnutls_x509_crt_set_expiration_time(ca, now + days * DAY), "CA expiration") &&
           isOk(gnutls_x509_crt_set_basic_constraints(ca, 1, 0), "CA basic constraints") &&
           isOk(gnutls_x509_crt_set_key_usage(ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
                "CA key usage") &&
           // What it is trusted for: TLS servers only, never mail or code.
           isOk(gnutls_x509_crt_set_key_purpose_oid(ca, GNUTLS_KP_TLS_WWW_SERVER, 0), "CA purpose") &&
           setLocalNameConstraints(ca) && setSubjectKeyId(ca, keyId, &keyIdSize) &&
           isOk(gnutls_x509_crt_sign2(ca, ca, caKey, GNUTLS_DIG_SHA384, 0), "CA self-signature");
}

static bool signListener(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, gnutls_x509_crt_t ca,
                         gnutls_x509_privkey_t caKey, int days)
{
    static const unsigned char loopback[4] = {127, 0, 0, 1};
    static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const char *error = nullptr;
    unsigned char keyId[64];
    size_t keyIdSize = sizeof keyId;
    unsigned char caKeyId[64];
    size_t caKeyIdSize = sizeof caKeyId;
    time_t now = time(nullptr);
    return isOk(gnutls_x509_crt_get_subject_key_id(ca, caKeyId, &caKeyIdSize, nullptr), "CA key id") &&
           isOk(gnutls_x509_crt_set_version(crt, 3), "version") && setSerial(crt) &&
           isOk(gnutls_x509_crt_set_dn(crt, "CN=localhost", &error), "name") &&
           isOk(gnutls_x509_crt_set_key(crt, key), "key") &&
           isOk(gnutls_x509_crt_set_activation_time(crt, now - BACKDATE), "activation") &&
           isOk(gnutls_x509_crt_set_expiration_time(crt, now + days * DAY), "expiration") &&
           isOk(
               gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET),
               "DNS name") &&
           isOk(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback, sizeof loopback,
                                                     GNUTLS_FSAN_APPEND),
                "IP address") &&
           isOk(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback6, sizeof loopback6,
                                                     GNUTLS_FSAN_APPEND),
                "IPv6 address") &&
           isOk(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "basic constraints") &&
           isOk(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage") &&
           isOk(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "server purpose") &&
           isOk(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_CLIENT, 0), "client purpose") &&
           setSubjectKeyId(crt, keyId, &keyIdSize) &&
           isOk(gnutls_x509_crt_set_authority_key_id(crt, caKeyId, caKeyIdSize), "authority key id") &&
           isOk(gnutls_x509_crt_sign2(crt, ca, caKey, GNUTLS_DIG_SHA256, 0), "signature");
}

// Hands out both texts or neither.
static bool handOut(bool isMade, char *cert, char *key, char **certPem, char **keyPem)
{
    // The certificate may have been exported before the key export failed; it is freed here, so
    // the caller never gets half a pair. The outputs then keep the null set at the start.
    if (!isMade || cert == nullptr || key == nullptr) {
        free(cert);
        if (key != nullptr)
            _B(&key);
        return false;
    }
    *certPem = cert;
    *keyPem = key;
    return true;
}

bool IdentityMaker_makeAuthority(int days, char **certPem, char **keyPem)
{
    gnutls_x509_privkey_t caKey = nullptr;
    gnutls_x509_crt_t ca = nullptr;
    char *cert = nullptr;
    char *key = nullptr;

    if (certPem == nullptr || keyPem == nullptr) {
        printNullParameter(certPem == nullptr ? "certPem" : "keyPem", "IdentityMaker", __LINE__);
        return false;
    }
    *certPem = nullptr;
    *keyPem = nullptr;
    // Each step needs the one before it, and after a failure the handles not reached are still
    // null, which the checks below rely on.
    bool isMade = newEcKey(&caKey) && isOk(gnutls_x509_crt_init(&ca), "CA init") &&
                  signAuthority(ca, caKey, days) && exportCertificate(ca, &cert) && exportKey(caKey, &key);
    if (ca != nullptr)
        gnutls_x509_crt_deinit(ca);
    // Deinit clears the key material.
    if (caKey != nullptr)
        gnutls_x509_privkey_deinit(caKey);
    // The texts are copies independent of the handles, so they stay valid after the deinit calls
    // above.
    return handOut(isMade, cert, key, certPem, keyPem);
}

bool IdentityMaker_makeListener(const char *caCertPem, const char *caKeyPem, int days, char **certPem,
                                char **keyPem)
{
    gnutls_x509_privkey_t caKey = nullptr;
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t ca = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    char *cert = nullptr;
    char *keyText = nullptr;

    if (caCertPem == nullptr || caKeyPem == nullptr || certPem == nullptr || keyPem == nullptr) {
        printNullParameter(caCertPem == nullptr  ? "caCertPem"
                           : caKeyPem == nullptr ? "caKeyPem"
                                                 : "certPem",
                           "IdentityMaker", __LINE__);
        return false;
    }
    *certPem = nullptr;
    *keyPem = nullptr;
    // These borrow the caller's texts, which must stay unchanged until both imports below are
    // done.
    gnutls_datum_t caCertData = datumOf(caCertPem);
    gnutls_datum_t caKeyData = datumOf(caKeyPem);
    // The CA is parsed again from its PEM, so a first start and a later renewal take the same way.
    // The listener gets a new key on each call; an old one is not carried over.
    bool isMade =
        isOk(gnutls_x509_crt_init(&ca), "CA init") &&
        isOk(gnutls_x509_crt_import(ca, &caCertData, GNUTLS_X509_FMT_PEM), "CA certificate import") &&
        isOk(gnutls_x509_privkey_init(&caKey), "CA key init") &&
        isOk(gnutls_x509_privkey_import(caKey, &caKeyData, GNUTLS_X509_FMT_PEM), "CA key import") &&
        newEcKey(&key) && isOk(gnutls_x509_crt_init(&crt), "certificate init") &&
        signListener(crt, key, ca, caKey, days) && exportCertificate(crt, &cert) && exportKey(key, &keyText);
    if (crt != nullptr)
        gnutls_x509_crt_deinit(crt);
    if (ca != nullptr)
        gnutls_x509_crt_deinit(ca);
    if (key != nullptr)
        gnutls_x509_privkey_deinit(key);
    if (caKey != nullptr)
        gnutls_x509_privkey_deinit(caKey);
    // On success the caller owns both texts and must free the certificate and destroy the key.
    return handOut(isMade, cert, keyText, certPem, keyPem);
}
