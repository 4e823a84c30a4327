// utils/common/certs.h — the connector's own certificate and key, their
// generation, and the decision on each peer certificate.
//
// Owns: the key and certificate generated in memory while writing them to
// their files failed (the set-up may still use them), and the fingerprint
// cache file's format.
//
// Files (paths from the TLS settings, sharedtls.h):
//   keys.pem      private key (PEM, unencrypted) then certificate; mode 0600;
//                 written to a temporary file and renamed into place, so a
//                 crash never leaves a half-written key file behind
//   root.pem      trusted certificates; a generated certificate is appended
//   certfp.cache  lines "<host> <fingerprint>\n", only ever appended: a
//                 certificate accepted for a host is trusted for that host
//   backups       "<file>_YYYY-MM-DD_HH.MM.SS" (local time)
// A fingerprint is the MD5 of the certificate's DER, as 16 upper-case hex
// pairs joined by ':' (47 characters); stored caches rely on this form.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <openssl/ssl.h>

/// Room for a fingerprint text, terminator included.
constexpr size_t kFingerprintSize = 193;

/// Loads the key file's certificate (and, listening, its private key) into
/// |context|, generating a self-signed pair first when the listening side has
/// no key file or a damaged one; then sets the verify mode, depth and trusted
/// certificates. waitMs > 0 waits (250 ms steps) for the key and CA files.
/// Returns 1 when ready; 0 for no context or a listening side without a usable
/// certificate and matching key (logged -10301 and "unrecoverable error").
int setSSLContextKeysAndVerify(SSL_CTX *context, int isServer, int waitMs);
/// Makes an RSA-2048 key and a self-signed certificate, writes both to
/// |keyFile| and appends the certificate to |caFile|. Returns 1 when written;
/// on a file failure (-10310) returns 0 and keeps the pair in memory.
int generateServerCertificate(const char *keyFile, const char *caFile);
/// Moves both files to their backup names for the present local time. A CA file
/// that does not exist counts as moved. Returns 1 when done, else 0.
int backupServerCertificate(const char *keyFile, const char *caFile);
/// As backupServerCertificate, for the local time of |when|.
int backupServerCertificateAt(const char *keyFile, const char *caFile, time_t when);

/// The library's verify callback: accepts what the library accepted, then a
/// cache hit for the connection's host, then (autoAcceptAllCerts, or the NULL
/// cipher for validity and self-signed errors) accepts and saves. 1 accepts.
int certVerifyCallback(int preverifyOk, X509_STORE_CTX *storeContext);
/// Copies the connection's peer host (ex-data) into buffer; leaves the buffer
/// untouched when there is none.
void getPeerHostFromVerifyCtx(X509_STORE_CTX *storeContext, char *buffer, size_t size);
/// Writes the fingerprint of |certificate| into buffer; returns buffer.
char *getCertFingerprint(X509 *certificate, char *buffer, size_t size);
/// Logs "Using certificate with fingerprint, %s" (-10318).
void displayCertFingerprintFromCert(X509 *certificate);
/// Opens the fingerprint cache with |mode|. A failed open for anything but
/// reading is logged -10308. Returns the stream or null.
FILE *openCertFingerprintCacheFile(const char *mode);
/// Appends "<host> <fingerprint>\n" to the cache in one write. A host holding
/// a blank or a control character is refused (-10308): it would break lines.
void saveCertFingerprint(X509 *certificate, const char *host);
/// 1 when the configured cipher list is exactly "NULL", else 0.
int isNullCipherConfigured(X509 *certificate, const char *text, const char *host);

/// Frees a pair still held in memory after a failed write (tests, exit).
void releaseGeneratedCertificate();
