// IdentityMaker: makes the certificates of a user's identity with GnuTLS: a
// certificate authority bound to the local names, and listener certificates
// that it signs. Texts in, texts out; nothing is written to disk here.
#pragma once

// The lifetimes of what is made, in days.
#define IDENTITY_CA_DAYS 3653
// At least two years, and within the 825 days that some clients allow a
// server certificate.
#define IDENTITY_LISTENER_DAYS 825

// IdentityMaker_makeAuthority: a new CA: ECDSA P-384, "CN=Tolvarine localhost
// CA,O=Tolvarine", CA:TRUE with path length 0, keyCertSign and cRLSign, the
// extended key usage serverAuth alone, critical name constraints permitting
// only DNS localhost, IP 127.0.0.1/32 and ::1/128 and excluding every email
// address and URI, self-signed with SHA-384, valid from five minutes ago for
// days days.
//   certPem  receives the certificate (PEM); the caller frees it with free().
//   keyPem   receives its private key (PKCS #8 PEM); the caller destroys it
//            with _B.
// Returns true with both set; false, both null, after the error line
// "Identity: " with what failed.
bool IdentityMaker_makeAuthority(int days, char **certPem, char **keyPem);

// IdentityMaker_makeListener: a new listener key (ECDSA P-384) and its
// certificate: CN localhost, names DNS localhost, IP 127.0.0.1 and IP ::1,
// CA:FALSE,
// digitalSignature, serverAuth and clientAuth, signed with ECDSA-SHA256 by
// the CA of caCertPem and caKeyPem (read only), valid for days days.
//   certPem, keyPem  as for IdentityMaker_makeAuthority.
// Returns as IdentityMaker_makeAuthority; a CA text that does not import
// prints its line too.
bool IdentityMaker_makeListener(const char *caCertPem, const char *caKeyPem, int days, char **certPem,
                                char **keyPem);
