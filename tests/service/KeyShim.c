/* KeyShim: an LD_PRELOAD library as another local user would write it: it
 * hooks GnuTLS's calls that take a certificate and its private key from
 * memory, writes both to $TOLVARINE_SHIM_OUT.cert and .key, and passes the
 * call on. The identity tests show that what it takes is that user's own
 * key, never the key of the user whose service it imitates. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <gnutls/gnutls.h>

static void keep(const char *suffix, const gnutls_datum_t *data)
{
    const char *out = getenv("TOLVARINE_SHIM_OUT");
    char path[4096];
    FILE *file = NULL;

    if (out == NULL || data == NULL)
        return;
    snprintf(path, sizeof path, "%s.%s", out, suffix);
    file = fopen(path, "wb");
    if (file == NULL)
        return;
    fwrite(data->data, 1, data->size, file);
    fclose(file);
}

int gnutls_certificate_set_x509_key_mem(gnutls_certificate_credentials_t res, const gnutls_datum_t *cert,
                                        const gnutls_datum_t *key, gnutls_x509_crt_fmt_t type)
{
    int (*real)(gnutls_certificate_credentials_t, const gnutls_datum_t *, const gnutls_datum_t *,
                gnutls_x509_crt_fmt_t) = dlsym(RTLD_NEXT, "gnutls_certificate_set_x509_key_mem");
    keep("cert", cert);
    keep("key", key);
    return real(res, cert, key, type);
}

int gnutls_certificate_set_x509_key_mem2(gnutls_certificate_credentials_t res, const gnutls_datum_t *cert,
                                         const gnutls_datum_t *key, gnutls_x509_crt_fmt_t type,
                                         const char *pass, unsigned int flags)
{
    int (*real)(gnutls_certificate_credentials_t, const gnutls_datum_t *, const gnutls_datum_t *,
                gnutls_x509_crt_fmt_t, const char *, unsigned int) =
        dlsym(RTLD_NEXT, "gnutls_certificate_set_x509_key_mem2");
    keep("cert", cert);
    keep("key", key);
    return real(res, cert, key, type, pass, flags);
}
