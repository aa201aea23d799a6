// CipherTestSupport: hex helpers and an independent AES-CBC reference
// (GnuTLS, no padding) shared by the engine and envelope tests.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// The bytes of an even-length hex text (either case).
inline Bytes fromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes fromText(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// AES-CBC of whole blocks with GnuTLS; encrypt or decrypt, no padding.
// Returns an empty vector when GnuTLS refuses.
inline Bytes referenceCbc(const Bytes &key, const Bytes &iv, const Bytes &data, bool isEncrypt)
{
    gnutls_cipher_algorithm_t algorithm = key.size() == 16   ? GNUTLS_CIPHER_AES_128_CBC
                                          : key.size() == 24 ? GNUTLS_CIPHER_AES_192_CBC
                                                             : GNUTLS_CIPHER_AES_256_CBC;
    gnutls_datum_t keyDatum = {const_cast<unsigned char *>(key.data()), static_cast<unsigned>(key.size())};
    gnutls_datum_t ivDatum = {const_cast<unsigned char *>(iv.data()), static_cast<unsigned>(iv.size())};
    gnutls_cipher_hd_t handle = nullptr;
    if (gnutls_cipher_init(&handle, algorithm, &keyDatum, &ivDatum) < 0)
        return {};
    Bytes out(data.size());
    int rc = isEncrypt ? gnutls_cipher_encrypt2(handle, data.data(), data.size(), out.data(), out.size())
                       : gnutls_cipher_decrypt2(handle, data.data(), data.size(), out.data(), out.size());
    gnutls_cipher_deinit(handle);
    return rc < 0 ? Bytes{} : out;
}

// data with PKCS #7 padding to whole 16-byte blocks.
inline Bytes pkcs7(Bytes data)
{
    unsigned char pad = static_cast<unsigned char>(16 - data.size() % 16);
    data.insert(data.end(), pad, pad);
    return data;
}
