// utils/common/sharedtls.h — the process's TLS set-up: settings, library
// initialisation, random seeding, the one context, the error logger.
//
// Owns: the TLS settings (texts behind a mutex, integers as relaxed atomics),
// the initialised flag, the engine flag, the peer-host ex-data index and the
// temporary RSA key. The connector copies its configuration into the settings
// through the setters below before the run action calls initSharedTLS.
//
// Protocol policy (OpenSSL 3):
//   - TLS_method(), TLS 1.2 the lowest version, TLS 1.3 allowed. The cipher
//     list governs TLS 1.2 only; TLS 1.3 uses the library's own suites.
//   - A cipher list of exactly "NULL" is the operator's choice of no
//     encryption: the context is then held to TLS 1.2 at security level 0,
//     since TLS 1.3 has no unencrypted suite and level 1 and up refuse NULL.
//   - No session tickets, no renegotiation, SSL_MODE_AUTO_RETRY cleared (the
//     loops wait with select() and must not block inside SSL_read).
//   - TLS 1.0/1.1 and 3DES are not spoken: the default list simply loses 3DES.
// The library locks itself; the locking callbacks below exist and do nothing.
#pragma once

#include <cstddef>
#include <openssl/ssl.h>

/// Size of every text setting buffer here, terminator included.
constexpr size_t kTLSTextSize = 512;
constexpr char kDefaultCipherList[] = "AES256-SHA:AES128-SHA:DES-CBC3-SHA";
constexpr char kNullCipherList[] = "NULL";

// Text settings. A setter takes the text and its length plus one (nothing for
// null; a length of 1 or less leaves the value empty and its set flag as it
// was); at most 511 characters are kept, and a longer text is logged as -10321
// and cut. A getter computes the default when the value was never set, then
// clears |size| bytes of the buffer and copies at most size - 1 characters.
void setSSLEngineType(const char *text, size_t length);
void getSSLEngineType(char *buffer, size_t size);
void setCipherList(const char *text, size_t length);
void getCipherList(char *buffer, size_t size);
void setRandomFile(const char *text, size_t length);
void getRandomFile(char *buffer, size_t size);
void setKeyFile(const char *text, size_t length);
void getKeyFile(char *buffer, size_t size);
void setCAFile(const char *text, size_t length);
void getCAFile(char *buffer, size_t size);
void setCAPath(const char *text, size_t length);
void getCAPath(char *buffer, size_t size);
void setSSLPeerHost(const char *text, size_t length);
void getSSLPeerHost(char *buffer, size_t size);
/// The fingerprint cache path ("certfp.cache" in the data directory unless set).
void setCertFingerprintCachePath(const char *text, size_t length);
void getCertFingerprintCachePath(char *buffer, size_t size);

// Integer settings (defaults: hardware 1, depth 9, verify 0, auto-accept 0).
void setEnableHardwareEncryption(int value);
int getEnableHardwareEncryption();
void setCertChainingDepth(int value);
int getCertChainingDepth();
void setVerifyFlags(int value);
int getVerifyFlags();
void setAutoAcceptAllCerts(int value);
int getAutoAcceptAllCerts();

/// Returns every TLS setting to "never set" (start-up, and tests).
void resetTLSSettings();

/// One-time set-up: library initialisation, thread locks, the optional engine,
/// the random generator, the peer-host ex-data slot and the CA directory's
/// hash-named copies. Run by the main thread before any tunnel exists; a second
/// call only repeats the seeding and the rehash.
void initSharedTLS();
void checkSetupEncryptionHardware();
void initOpenSSLPRNG();
void checkCertFilenameRehash();

/// Makes the process's context with the policy above and the configured list.
/// A refused list logs -10319 and the context keeps the library's defaults.
/// Returns null (logged -10320) only when the library cannot make a context.
SSL_CTX *newSSLContextWithCiphers();

/// Tear-down on the exit path: writes the seed file, releases the engines.
void checkShutdownEncryptionHardware();
/// Writes the library's random state to the seed file (mode 0600).
void writeRandomFile();

/// The older library's temporary RSA key hook. OpenSSL 3 offers no way to
/// install it; it is kept for callers that ask for a key. The first call makes
/// one key of |keyLength| bits (logged -10300); every call returns that key.
EVP_PKEY *genTmpRSAKeyCallback(SSL *connection, int isExport, int keyLength);

/// OpenSSL 3 does its own locking: these do nothing, and are kept so the
/// start-up and exit paths read as before.
void initSSLThreadLocks();
void termSSLThreadLocks();
void sslLockingCallback(int mode, int number, const char *file, int line);
unsigned long sslThreadIdCallback();

/// Writes |text| (plus "\nSSL Error Message:\n" and the first queued library
/// error, when there is one) when |code| is negative or debugMode is non-zero,
/// then clears the library's error queue in either case. errno is kept.
void logSSLError(int code, const char *function, const char *text);
/// logSSLError, then "unrecoverable error" with the same code. Does not exit.
void logSSLFatalError(int code, const char *function, const char *text);

/// The connection ex-data index "peer hostname" (-1 before initSharedTLS).
int getPeerHostExIndex();
/// Stores a copy of |host| on |connection| under that index (freed with the
/// connection). Returns 1 on success, else 0.
int setPeerHostExData(SSL *connection, const char *host);

/// 1 once the library has been initialised by initSharedTLS.
int isSharedTLSInitialised();
