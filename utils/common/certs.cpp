// utils/common/certs.cpp — see certs.h.
#include "utils/common/certs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/paths.h"
#include "utils/common/sharedtls.h"
#include "utils/common/sockets.h"

namespace {

// A key file is a key and a certificate: anything far larger is not one.
constexpr long kMaxKeyFileBytes = 1024 * 1024;
// The X.509 upper bound of a common name.
constexpr size_t kMaxCommonName = 64;
constexpr int kKeyBits = 2048;

// Deleters that let unique_ptr free the OpenSSL objects and close streams on every return path.
struct BioFree {
  void operator()(BIO *b) const noexcept { BIO_free(b); }
};
struct X509Free {
  void operator()(X509 *x) const noexcept { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY *k) const noexcept { EVP_PKEY_free(k); }
};
struct FileClose {
  void operator()(FILE *f) const noexcept { std::fclose(f); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

// The pair made by generateServerCertificate while writing it failed. Only the
// main thread's set-up touches it, before any tunnel exists.
EVP_PKEY *heldKey = nullptr;
// Set by generateRSAKeys and generateSelfsignedCert in that order; after a full successful write
// generateServerCertificate frees both and nulls them.
X509 *heldCert = nullptr;

// An empty path counts as unreadable before access is called.
bool readable(const char *path) { return path[0] != '\0' && access(path, R_OK) == 0; }

// Reads the whole key file, so the certificate and the key come from the same
// bytes even if another process rewrites the file meanwhile.
bool readKeyFile(const char *path, std::string &out) {
  // The 'e' flag opens the file close-on-exec, a glibc extension.
  FilePtr f(std::fopen(path, "rbe"));
  if (!f)
    return false;
  char chunk[4096];
  size_t n = 0;
  out.clear();
  while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) {
    out.append(chunk, n);
    // The limit is checked after each chunk: a file of exactly 1048576 bytes is read, one byte
    // more fails with out partly filled.
    if (static_cast<long>(out.size()) > kMaxKeyFileBytes)
      return false;
  }
  return true;
}

X509Ptr certFromBytes(const std::string &bytes) {
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio)
    return nullptr;
  // PEM_read_bio_X509 skips the private key block that the key file holds first and parses the
  // first certificate.
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr keyFromBytes(const std::string &bytes) {
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio)
    return nullptr;
  // A separate BIO starts again at the first byte, so the key is found regardless of what the
  // certificate read consumed.
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The damage that the older library reported for a cut or garbled key file;
// only this moves the files aside, so a peer's cache is not broken by a new
// key for any lesser reason.
bool isDamagedKeyFileError() {
  // ERR_peek_error looks at the oldest queued error without removing it, so the caller must clear
  // the queue before the read it judges, as setSSLContextKeysAndVerify does.
  unsigned long err = ERR_peek_error();
  return ERR_GET_LIB(err) == ERR_LIB_ASN1 && (ERR_GET_REASON(err) == ASN1_R_HEADER_TOO_LONG ||
                                              ERR_GET_REASON(err) == ASN1_R_ERROR_GETTING_TIME);
}

// Logs "<before><path><after>", one of the key and CA file write failures.
void logFileError(const char *before, const char *path, const char *after) {
  // The 128 spare bytes hold the longest fixed text used here, 57 characters around a CA file
  // path; anything longer is cut by snprintf.
  char text[kTLSTextSize + 128];
  std::snprintf(text, sizeof text, "%s%s%s", before, path, after);
  logSSLError(MSG_SSL_CERT_FILE_ERROR, "generateServerCertificate", text);
}

// Builds "<user> on <host> (<name>)", or one of user and host with the name, or a fixed text when
// both are empty; host falls back to the local IP addresses. The result is cut to 64 bytes, so out
// needs at least 65.
void formatCommonName(char *out, size_t size) {
  char user[256] = {};
  char host[256] = {};
  getLocalUserName(user, sizeof user);
  getLocalHostName(host, sizeof host);
  if (host[0] == '\0')
    getLocalIPAddresses(host, sizeof host);
  char full[600];
  if (user[0] != '\0' && host[0] != '\0')
    std::snprintf(full, sizeof full, "%s on %s (%s)", user, host, "Orvanta");
  else if (user[0] != '\0' || host[0] != '\0')
    std::snprintf(full, sizeof full, "%s (%s)", user[0] != '\0' ? user : host, "Orvanta");
  else
    std::snprintf(full, sizeof full, "%s", "Orvanta Unattended Kestil User");
  // Longer names are refused by the library and would leave the subject empty.
  std::snprintf(out, size, "%.*s", static_cast<int>(kMaxCommonName), full);
}

int generateRSAKeys() {
  EVP_PKEY *key = EVP_RSA_gen(kKeyBits);
  if (key == nullptr) {
    logSSLFatalError(MSG_SSL_RSA_KEYGEN_FAILED, "generateRSAKeys", "Creating new RSA keys.");
    return 0;
  }
  // Any key held from an earlier call is freed and replaced; on a generation failure the old one
  // stays.
  EVP_PKEY_free(heldKey);
  heldKey = key;
  return 1;
}

int generateSelfsignedCert() {
  X509Ptr cert(X509_new());
  if (!cert) {
    logSSLFatalError(MSG_SSL_X509_CREATE_FAILED, "generateSelfsignedCert",
                     "Creating new X509 cert.");
    return 0;
  }
  char cn[kMaxCommonName + 1];
  formatCommonName(cn, sizeof cn);
  // Version value 2 means X.509 v3, which the extension below needs; every generated certificate
  // gets serial 0.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0);
  // Valid from one day before now to 864000000 seconds, 10000 days, ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 864000000L);
  X509_set_pubkey(cert.get(), heldKey);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char *>(cn), -1,
                             -1, 0);
  // Issuer equals subject, so the certificate is self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_EXTENSION *ext =
      X509V3_EXT_nconf_nid(nullptr, nullptr, NID_basic_constraints, const_cast<char *>("CA:true"));
  // Without the CA:true extension the failure is logged, but the certificate is still signed and
  // kept.
  if (ext == nullptr) {
    logSSLError(MSG_SSL_X509_EXTENSION_FAILED, "generateSelfsignedCert",
                "Creating basic constraints extension.");
  } else {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // On a signing failure the new certificate is freed by X509Ptr and the earlier heldCert stays.
  if (X509_sign(cert.get(), heldKey, EVP_sha512()) == 0) {
    logSSLFatalError(MSG_SSL_X509_SIGN_FAILED, "generateSelfsignedCert", "Signing new X509 cert.");
    return 0;
  }
  X509_free(heldCert);
  heldCert = cert.release();
  return 1;
}

// Writes the held pair to a fresh temporary file beside |keyFile| (0600) and
// renames it over the key file.
int writeKeyFile(const char *keyFile) {
  // The temporary file sits in the key file's directory, so rename replaces the key file in one
  // step on that file system: readers see the old file or the complete new one.
  std::string tmp = std::string(keyFile) + ".tmpXXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    logFileError("Opening the ", keyFile, " key data file for writing");
    return 0;
  }
  fchmod(fd, 0600);
  FilePtr f(fdopen(fd, "w"));
  if (!f) {
    close(fd);
    unlink(tmp.c_str());
    logFileError("Opening the ", keyFile, " key data file for writing");
    return 0;
  }
  // The key is written before the certificate, as the key file layout requires; each failure
  // closes the stream first, then unlinks the temporary file so no partial copy remains.
  if (PEM_write_PrivateKey(f.get(), heldKey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    f.reset();
    unlink(tmp.c_str());
    logFileError("Writing the dynamic private key to the ", keyFile, " key data file");
    return 0;
  }
  // fflush and fsync put the bytes on disk before rename makes them visible under the key file's
  // name.
  if (PEM_write_X509(f.get(), heldCert) != 1 || std::fflush(f.get()) != 0 ||
      fsync(fileno(f.get())) != 0) {
    f.reset();
    unlink(tmp.c_str());
    logFileError("Writing the dynamic certificate to the ", keyFile, " key data file");
    return 0;
  }
  f.reset();
  if (rename(tmp.c_str(), keyFile) != 0) {
    unlink(tmp.c_str());
    logFileError("Writing the dynamic certificate to the ", keyFile, " key data file");
    return 0;
  }
  return 1;
}

// Opens |path| for appending, creating it with mode 0644 whatever the umask.
FilePtr openForAppend(const char *path) {
  // O_APPEND puts every write at the end even with other writers. Only an empty file is chmod'ed,
  // so a new file gets 0644 despite the umask while an existing one keeps its mode.
  int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return nullptr;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size == 0)
    fchmod(fd, 0644);
  FILE *f = fdopen(fd, "a+");
  if (f == nullptr)
    close(fd);
  return FilePtr(f);
}

int appendCAFile(const char *caFile) {
  // Appending keeps every certificate already trusted in the CA file.
  FilePtr f = openForAppend(caFile);
  if (!f) {
    logFileError("Opening the ", caFile, " root CA data file for writing");
    return 0;
  }
  if (PEM_write_X509(f.get(), heldCert) != 1 || std::fflush(f.get()) != 0) {
    logFileError("Writing the dynamic certificate to the ", caFile, " root CA data file");
    return 0;
  }
  return 1;
}

// Rejects space, control bytes and DEL, which would break the space-separated cache lines; bytes
// from 0x80 up pass, so UTF-8 names are kept.
bool hostIsStorable(const char *host) {
  if (host[0] == '\0')
    return false;
  for (const char *p = host; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f)
      return false;
  return true;
}

// Scans the cache for a line "<host> <fingerprint>".
bool isCachedFingerprint(const char *host, const char *fingerprint) {
  // A missing or unreadable cache counts as no hit.
  FilePtr f(openCertFingerprintCacheFile("r"));
  if (!f)
    return false;
  char line[1024];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    // A line without a newline that is not at the file's end overflowed the buffer; its remainder
    // is skipped and it never matches. A final line without a newline is still checked.
    if (std::strchr(line, '\n') == nullptr && !std::feof(f.get())) {
      // Too long to be one of ours: skip the rest of it.
      int c = 0;
      while ((c = std::fgetc(f.get())) != EOF && c != '\n') {
      }
      continue;
    }
    char first[256] = {};
    char second[256] = {};
    // Fields are read up to 255 bytes each, so a longer host or fingerprint never matches; any
    // third field is ignored.
    if (std::sscanf(line, "%255s %255s", first, second) != 2)
      continue;
    if (std::strncmp(first, host, 256) == 0 && std::strncmp(second, fingerprint, 256) == 0)
      return true;
  }
  return false;
}

} // namespace

// Both free functions accept null and the pointers are nulled, so calling this with nothing held,
// or twice, does nothing.
void releaseGeneratedCertificate() {
  EVP_PKEY_free(heldKey);
  heldKey = nullptr;
  X509_free(heldCert);
  heldCert = nullptr;
}

char *getCertFingerprint(X509 *certificate, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0)
    return buffer;
  // The buffer is zeroed first, so a null certificate or a failed digest leaves an empty string.
  std::memset(buffer, 0, size);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_md5(), md, &n) != 1)
    return buffer;
  size_t at = 0;
  // Whole pairs only: the writing stops when the next one and its terminator
  // no longer fit.
  for (unsigned int i = 0; i < n; ++i) {
    // Each pair needs its characters plus a terminator: with size 10 the loop writes "AB:CD:EF" (8
    // characters) and stops. A full MD5 gives 2 + 15 × 3 = 47 characters.
    size_t piece = i == 0 ? 2 : 3;
    if (size - at <= piece)
      break;
    at += static_cast<size_t>(
        std::snprintf(buffer + at, size - at, i == 0 ? "%02X" : ":%02X", md[i]));
  }
  return buffer;
}

void displayCertFingerprintFromCert(X509 *certificate) {
  char fp[kFingerprintSize];
  getCertFingerprint(certificate, fp, sizeof fp);
  logMessage("displayCertFingerprintFromCert", MSG_SSL_CERT_FINGERPRINT,
             "Using certificate with fingerprint, %s", fp);
}

FILE *openCertFingerprintCacheFile(const char *mode) {
  char path[kTLSTextSize];
  getCertFingerprintCachePath(path, sizeof path);
  FILE *f = nullptr;
  // A mode starting with r opens with "re", close-on-exec, whatever follows; a mode starting with
  // a goes through openForAppend, so a created cache is 0644; any other mode goes to fopen as
  // given.
  if (mode != nullptr && mode[0] == 'r')
    f = std::fopen(path, "re");
  else if (mode != nullptr && mode[0] == 'a')
    f = openForAppend(path).release();
  else if (mode != nullptr)
    f = std::fopen(path, mode);
  // A failed read is not logged, and isCachedFingerprint treats it as no hit; a null mode opens
  // nothing and is logged as "(null)".
  if (f == nullptr && (mode == nullptr || mode[0] != 'r'))
    logMessage("openCertFingerprintCacheFile", MSG_SSL_CERT_VERIFY_ERROR,
               "Could not open cert fingerprint cache file: %s for mode %s.", path,
               mode != nullptr ? mode : "(null)");
  return f;
}

void saveCertFingerprint(X509 *certificate, const char *host) {
  if (certificate == nullptr || host == nullptr)
    return;
  // An empty host is refused here too, so a connection without a known host never adds a cache
  // line.
  if (!hostIsStorable(host)) {
    logMessage("saveCertFingerprint", MSG_SSL_CERT_VERIFY_ERROR,
               "Refusing to save a certificate fingerprint for the host name \"%.255s\": it is "
               "empty or holds a blank or a control character.",
               host);
    return;
  }
  char fp[kFingerprintSize];
  getCertFingerprint(certificate, fp, sizeof fp);
  char line[kTLSTextSize + kFingerprintSize + 4];
  int n = std::snprintf(line, sizeof line, "%s %s\n", host, fp);
  FilePtr f(openCertFingerprintCacheFile("a+"));
  if (!f)
    return;
  // One write per line, so concurrent appenders never interleave within it.
  std::fwrite(line, 1, static_cast<size_t>(n), f.get());
}

// The certificate and texts are unused: the answer depends only on whether the configured cipher
// list equals kNullCipherList.
int isNullCipherConfigured(X509 *, const char *, const char *) {
  char ciphers[kTLSTextSize];
  getCipherList(ciphers, sizeof ciphers);
  return std::strcmp(ciphers, kNullCipherList) == 0 ? 1 : 0;
}

void getPeerHostFromVerifyCtx(X509_STORE_CTX *storeContext, char *buffer, size_t size) {
  // A negative ex-data index means no host slot is registered; the buffer is then left untouched,
  // as when the store has no SSL or the SSL no host.
  if (storeContext == nullptr || buffer == nullptr || size == 0 || getPeerHostExIndex() < 0)
    return;
  auto *ssl = static_cast<SSL *>(
      X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr)
    return;
  auto *host = static_cast<const char *>(SSL_get_ex_data(ssl, getPeerHostExIndex()));
  if (host == nullptr)
    return;
  std::memset(buffer, 0, size);
  // At most 511 characters are copied, fewer when size is smaller.
  std::snprintf(buffer, size, "%.511s", host);
}

int certVerifyCallback(int preverifyOk, X509_STORE_CTX *storeContext) {
  char host[kTLSTextSize] = {};
  getPeerHostFromVerifyCtx(storeContext, host, sizeof host);
  if (host[0] == '\0')
    getSSLPeerHost(host, sizeof host);

  // The library calls this once per certificate of the chain; the cache check below uses the
  // fingerprint of the current certificate at the reported depth.
  X509 *cert = X509_STORE_CTX_get_current_cert(storeContext);
  if (cert == nullptr)
    return preverifyOk;
  int err = X509_STORE_CTX_get_error(storeContext);
  int depth = X509_STORE_CTX_get_error_depth(storeContext);
  char subject[1024] = {};
  char issuer[1024] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
  char fp[kFingerprintSize];
  getCertFingerprint(cert, fp, sizeof fp);

  // Acceptance order: the library's own verdict, then a cache hit for this host and fingerprint,
  // then autoAcceptAllCerts, then the NULL-cipher rule.
  if (preverifyOk != 0) {
    if (getDebugMode() > 0)
      logMessage("certVerifyCallback", MSG_SSL_CERT_FINGERPRINT,
                 "Verified and using certificate for %s with fingerprint %s for host %s", subject,
                 fp, host);
    return 1;
  }
  if (isCachedFingerprint(host, fp))
    return 1;

  int result = 0;
  if (getAutoAcceptAllCerts() != 0) {
    result = 1;
  } else {
    logMessage("certVerifyCallback", MSG_SSL_CERT_VERIFY_ERROR,
               "Certificate (subject=%s) verification error, num=%d description=%s depth=%d "
               "issuer=%s",
               subject, err, X509_verify_cert_error_string(err), depth, issuer);
    // Only the validity-period errors and a self-signed leaf can be overridden, and only with the
    // NULL cipher list configured; any other error rejects without saving.
    switch (err) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      result = isNullCipherConfigured(cert, subject, host);
      break;
    default:
      return 0;
    }
    if (result == 0)
      return 0;
  }
  // Every certificate accepted past the library's verdict is saved, so the next connection to the
  // same host hits the cache; with autoAcceptAllCerts this happens whatever the error.
  logMessage("certVerifyCallback", MSG_SSL_CERT_FINGERPRINT,
             "User verified certificate for %s with fingerprint %s from host %s.\nSaving it "
             "permanently to verified certificate cache.\n",
             subject, fp, host);
  saveCertFingerprint(cert, host);
  return result;
}

int backupServerCertificateAt(const char *keyFile, const char *caFile, time_t when) {
  if (keyFile == nullptr || caFile == nullptr)
    return 0;
  tm local{};
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets; both files get the same suffix.
  localtime_r(&when, &local);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "_%.4d-%.2d-%.2d_%.2d.%.2d.%.2d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The key file moves first: if that fails nothing has moved. A later failure on the CA file
  // returns 0 with the key file already moved.
  if (rename(keyFile, (std::string(keyFile) + suffix).c_str()) != 0)
    return 0;
  // A missing CA file has nothing to keep; failing here would leave the
  // listening side without keys until its next start.
  if (access(caFile, F_OK) != 0 && errno == ENOENT)
    return 1;
  return rename(caFile, (std::string(caFile) + suffix).c_str()) == 0 ? 1 : 0;
}

int backupServerCertificate(const char *keyFile, const char *caFile) {
  return backupServerCertificateAt(keyFile, caFile, time(nullptr));
}

int generateServerCertificate(const char *keyFile, const char *caFile) {
  logMessage("generateServerCertificate", MSG_SSL_CERT_GENERATION,
             "Starting to generate new self-signed certificate.");
  // The start is logged even when a path is null.
  if (keyFile == nullptr || caFile == nullptr)
    return 0;
  if (generateRSAKeys() == 0 || generateSelfsignedCert() == 0)
    return 0;
  // On a write failure the pair is not released, so the caller can still load heldCert and
  // heldKey; this includes a written key file with a failed CA append.
  if (writeKeyFile(keyFile) == 0 || appendCAFile(caFile) == 0)
    return 0;
  // After a full write the pair is freed; the caller reads it back from the key file.
  releaseGeneratedCertificate();
  logMessage("generateServerCertificate", MSG_SSL_CERT_GENERATION,
             "Finished generating new self-signed certificate.");
  return 1;
}

int setSSLContextKeysAndVerify(SSL_CTX *context, int isServer, int waitMs) {
  if (context == nullptr)
    return 0;
  char keyFile[kTLSTextSize];
  char caFile[kTLSTextSize];
  char caPath[kTLSTextSize];
  getKeyFile(keyFile, sizeof keyFile);
  getCAFile(caFile, sizeof caFile);
  getCAPath(caPath, sizeof caPath);

  // Waits only while waitMs is positive and either file is unreadable, in whole 250 ms steps:
  // waitMs 600 gives at most three sleeps, 750 ms.
  for (int waited = 0; waitMs > 0 && waited < waitMs && (!readable(keyFile) || !readable(caFile));
       waited += 250)
    usleep(250 * 1000);

  // The result is not checked: a failed write leaves the pair held, and it is used below.
  if (isServer != 0 && !readable(keyFile))
    generateServerCertificate(keyFile, caFile);

  std::string bytes;
  X509Ptr cert;
  // Clearing the queue makes isDamagedKeyFileError judge only this read.
  ERR_clear_error();
  if (readKeyFile(keyFile, bytes))
    cert = certFromBytes(bytes);
  // Only the listening side replaces a damaged pair: a connecting side that
  // did so would lose the certificates it trusts in root.pem.
  if (!cert && isServer != 0 && isDamagedKeyFileError()) {
    ERR_clear_error();
    if (backupServerCertificate(keyFile, caFile) != 0 &&
        generateServerCertificate(keyFile, caFile) != 0 && readKeyFile(keyFile, bytes))
      cert = certFromBytes(bytes);
  }

  // fromFile records the certificate's source so the private key comes from the same one: the key
  // file's bytes or the held pair.
  bool fromFile = static_cast<bool>(cert);
  bool haveCert = false;
  const char *failure = nullptr;
  char text[kTLSTextSize + 64];
  if (cert) {
    haveCert = SSL_CTX_use_certificate(context, cert.get()) == 1;
    if (!haveCert)
      failure = "Couldn't use the encryption certificate of the key file.";
  } else if (heldCert != nullptr) {
    haveCert = SSL_CTX_use_certificate(context, heldCert) == 1;
    if (haveCert)
      displayCertFingerprintFromCert(heldCert);
    else
      failure = "Couldn't use the dynamically generated cert.";
  } else {
    std::snprintf(text, sizeof text, "Couldn't read the encryption certificate file: \"%s\"",
                  keyFile);
    failure = text;
  }

  // A connecting side without a certificate is logged and goes on; the listening side stops with
  // 0.
  if (!haveCert) {
    if (isServer != 0) {
      logSSLFatalError(MSG_SSL_NO_SERVER_CERT, "setSSLContextKeysAndVerify", failure);
      return 0;
    }
    logSSLError(MSG_SSL_CLIENT_NO_CERT, "setSSLContextKeysAndVerify", failure);
  } else if (fromFile && isServer != 0) {
    displayCertFingerprintFromCert(cert.get());
  }

  if (isServer != 0) {
    // Without its own key the listening side cannot complete any handshake:
    // end here rather than run a listener that refuses every tunnel.
    PkeyPtr key = fromFile ? keyFromBytes(bytes) : nullptr;
    bool keyUsed = false;
    if (key)
      keyUsed = SSL_CTX_use_PrivateKey(context, key.get()) == 1;
    else if (heldKey != nullptr)
      keyUsed = SSL_CTX_use_PrivateKey(context, heldKey) == 1;
    if (!keyUsed || SSL_CTX_check_private_key(context) != 1) {
      std::snprintf(text, sizeof text,
                    "Couldn't read a private key matching the certificate from \"%s\".", keyFile);
      logSSLFatalError(MSG_SSL_NO_SERVER_CERT, "setSSLContextKeysAndVerify", text);
      return 0;
    }
  }

  // Both sides get the configured verify flags and depth, with certVerifyCallback deciding on each
  // certificate.
  SSL_CTX_set_verify(context, getVerifyFlags(), certVerifyCallback);
  SSL_CTX_set_verify_depth(context, getCertChainingDepth());

  // The CA file is used only when readable and the CA directory only when set; if loading both
  // fails the file is tried alone, so an unusable directory does not discard the file.
  const char *file = readable(caFile) ? caFile : nullptr;
  const char *dir = caPath[0] != '\0' ? caPath : nullptr;
  bool loaded =
      (file != nullptr || dir != nullptr) && SSL_CTX_load_verify_locations(context, file, dir) == 1;
  if (!loaded && file != nullptr)
    loaded = SSL_CTX_load_verify_locations(context, file, nullptr) == 1;
  // Missing trust anchors are not fatal: the listening side logs an error, the connecting side
  // only at debug mode above 4, and 1 is still returned.
  if (!loaded) {
    std::snprintf(text, sizeof text, "Couldn't read the CA list file: \"%s\"", caFile);
    if (isServer != 0)
      logSSLError(MSG_SSL_CA_LIST_UNREADABLE, "setSSLContextKeysAndVerify", text);
    else if (getDebugMode() > 4)
      logSSLError(MSG_SSL_CLIENT_CA_LIST_UNREADABLE, "setSSLContextKeysAndVerify", text);
  }
  // Errors left from the loading steps are cleared so later checks of the queue do not see them.
  ERR_clear_error();
  return 1;
}
