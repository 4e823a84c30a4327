// utils/common/sharedtls.cpp — see sharedtls.h. The ENGINE calls live in
// tls_engine.cpp, the only file that needs the deprecated API.
#include "utils/common/sharedtls.h"
#include "utils/common/runtime_settings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/paths.h"
#include "utils/common/sockets.h"
#include "utils/common/tls_engine.h"

namespace {

// Seed sources are mixed in for good measure only (the library seeds itself
// from the kernel), so no single file may stall the start-up.
constexpr long kMaxSeedFileBytes = 64 * 1024;
// Byte limit for the saved random file and the fingerprint cache, which are mixed in before the
// larger sources.
constexpr long kSeedFileLoadBytes = 2048;

// Indexes textSettings, and TS_COUNT gives its size. Each public getter and setter pair maps to
// one id.
enum TextSettingId : int {
  TS_ENGINE_TYPE = 0,
  TS_CIPHER_LIST,
  TS_RANDOM_FILE,
  TS_KEY_FILE,
  TS_CA_FILE,
  TS_CA_PATH,
  TS_PEER_HOST,
  TS_FP_CACHE,
  TS_COUNT
};

// set false means the value has not been filled yet. The first read then stores the computed
// default.
struct TextSetting {
  char value[kTLSTextSize] = {};
  bool set = false;
};

// tlsSettingsMutex: guards the text settings. A reload may replace them while
// tunnel threads read them.
std::mutex &tlsSettingsMutex() {
  static auto *m = new std::mutex; // never destroyed: threads outlive exit
  return *m;
}
// Read and written only under tlsSettingsMutex().
TextSetting textSettings[TS_COUNT];

// Numeric settings are separate atomics with no lock. Their initial values match the ones
// resetTLSSettings restores.
std::atomic<int> enableHardwareEncryption{1};
std::atomic<int> certChainingDepth{9};
std::atomic<int> verifyFlags{0};
std::atomic<int> autoAcceptAllCerts{0};

std::atomic<bool> libraryInitialised{false};
// Stays -1 until initSharedTLS obtains an ex_data index, and setPeerHostExData stores nothing
// before then.
std::atomic<int> peerHostExIndex{-1};

void computeDefault(TextSettingId id, char *out, size_t size) {
  switch (id) {
  case TS_ENGINE_TYPE:
    std::snprintf(out, size, "%s", "any");
    return;
  case TS_CIPHER_LIST:
    std::snprintf(out, size, "%s", kDefaultCipherList);
    return;
  case TS_RANDOM_FILE:
    generateDatadirFilename("random.dat", out, size);
    return;
  case TS_KEY_FILE:
    generateDatadirFilename("keys.pem", out, size);
    return;
  case TS_CA_FILE:
    generateDatadirFilename("root.pem", out, size);
    return;
  case TS_CA_PATH: {
    // getProgramDir reads the settings. An empty program directory gives an empty CA path, and
    // checkCertFilenameRehash then does nothing.
    char dir[kTLSTextSize] = {};
    getProgramDir(dir, sizeof dir);
    if (dir[0] == '\0')
      out[0] = '\0';
    else
      std::snprintf(out, size, "%.*s/orvanta_data", static_cast<int>(size) - 14, dir);
    return;
  }
  case TS_PEER_HOST:
    std::snprintf(out, size, "%s", "0.0.0.0");
    return;
  case TS_FP_CACHE:
    generateDatadirFilename("certfp.cache", out, size);
    return;
  case TS_COUNT:
    return;
  }
}

// length counts the terminator: "any" with length 4 gives wanted 3, and all 3 characters are
// copied. Text shorter than length - 1 is copied up to its own end.
void setText(TextSettingId id, const char *text, size_t length, const char *setterName) {
  if (text == nullptr)
    return;
  size_t wanted = length > 0 ? length - 1 : 0;
  size_t available = strnlen(text, wanted);
  bool tooLong = available > kTLSTextSize - 1;
  {
    std::lock_guard lock(tlsSettingsMutex());
    TextSetting &s = textSettings[id];
    std::memset(s.value, 0, sizeof s.value);
    // A length of 0 or 1 clears the value but leaves the set flag. An earlier value then reads as
    // empty, while a setting never set still gets its default on the next read.
    if (length > 1) {
      std::memcpy(s.value, text, tooLong ? kTLSTextSize - 1 : available);
      s.set = true;
    }
  }
  // A cut file name names another file and a cut cipher list other suites:
  // say so rather than let it pass unseen.
  if (tooLong)
    logMessage(setterName, MSG_SSL_SETTING_TOO_LONG,
               "Setting value of %zu characters cut to %zu characters.", available,
               kTLSTextSize - 1);
}

// The memset before strncpy keeps the copy terminated even when the stored value is longer than
// size - 1.
void getText(TextSettingId id, char *buffer, size_t size) {
  std::lock_guard lock(tlsSettingsMutex());
  TextSetting &s = textSettings[id];
  // The default is computed and stored once, under the lock. Later changes to what it depends on,
  // such as the data or program directory, are not seen until resetTLSSettings clears it.
  if (!s.set) {
    computeDefault(id, s.value, sizeof s.value);
    s.set = true;
  }
  if (buffer == nullptr || size == 0)
    return;
  std::memset(buffer, 0, size);
  std::strncpy(buffer, s.value, size - 1);
}

// text must be terminated; its characters, not their count, go into the generator with the given
// entropy estimate.
void addText(const char *text, double entropy) {
  RAND_add(text, static_cast<int>(std::strlen(text)), entropy);
}

// Loads at most kMaxSeedFileBytes of |path| into the generator; unreadable
// files add nothing.
void loadSeedFile(const char *path, long maxBytes) {
  if (path == nullptr || path[0] == '\0')
    return;
  // Only regular files are read, so a named pipe or a device cannot block or feed without end.
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
    return;
  RAND_load_file(path, maxBytes);
}

} // namespace

void setSSLEngineType(const char *t, size_t n) { setText(TS_ENGINE_TYPE, t, n, __func__); }
void getSSLEngineType(char *b, size_t s) { getText(TS_ENGINE_TYPE, b, s); }
void setCipherList(const char *t, size_t n) { setText(TS_CIPHER_LIST, t, n, __func__); }
void getCipherList(char *b, size_t s) { getText(TS_CIPHER_LIST, b, s); }
void setRandomFile(const char *t, size_t n) { setText(TS_RANDOM_FILE, t, n, __func__); }
void getRandomFile(char *b, size_t s) { getText(TS_RANDOM_FILE, b, s); }
void setKeyFile(const char *t, size_t n) { setText(TS_KEY_FILE, t, n, __func__); }
void getKeyFile(char *b, size_t s) { getText(TS_KEY_FILE, b, s); }
void setCAFile(const char *t, size_t n) { setText(TS_CA_FILE, t, n, __func__); }
void getCAFile(char *b, size_t s) { getText(TS_CA_FILE, b, s); }
void setCAPath(const char *t, size_t n) { setText(TS_CA_PATH, t, n, __func__); }
void getCAPath(char *b, size_t s) { getText(TS_CA_PATH, b, s); }
void setSSLPeerHost(const char *t, size_t n) { setText(TS_PEER_HOST, t, n, __func__); }
void getSSLPeerHost(char *b, size_t s) { getText(TS_PEER_HOST, b, s); }
void setCertFingerprintCachePath(const char *t, size_t n) { setText(TS_FP_CACHE, t, n, __func__); }
void getCertFingerprintCachePath(char *b, size_t s) { getText(TS_FP_CACHE, b, s); }

void setEnableHardwareEncryption(int v) { enableHardwareEncryption.store(v); }
int getEnableHardwareEncryption() { return enableHardwareEncryption.load(); }
void setCertChainingDepth(int v) { certChainingDepth.store(v); }
int getCertChainingDepth() { return certChainingDepth.load(); }
void setVerifyFlags(int v) { verifyFlags.store(v); }
int getVerifyFlags() { return verifyFlags.load(); }
void setAutoAcceptAllCerts(int v) { autoAcceptAllCerts.store(v); }
int getAutoAcceptAllCerts() { return autoAcceptAllCerts.load(); }

// Text settings go back to unset, so each next read recomputes its default.
void resetTLSSettings() {
  {
    std::lock_guard lock(tlsSettingsMutex());
    for (auto &s : textSettings)
      s = TextSetting{};
  }
  enableHardwareEncryption.store(1);
  certChainingDepth.store(9);
  verifyFlags.store(0);
  autoAcceptAllCerts.store(0);
}

int isSharedTLSInitialised() { return libraryInitialised.load() ? 1 : 0; }

void logSSLError(int code, const char *function, const char *text) {
  int saved = errno;
  // Written only for a negative code or while debug mode is on.
  if (code < 0 || getDebugMode() != 0) {
    char entry[1024];
    // ERR_peek_error takes the oldest queued library error without removing it, so only that one
    // is named.
    unsigned long err = ERR_peek_error();
    if (err != 0) {
      char libText[256];
      ERR_error_string_n(err, libText, sizeof libText);
      std::snprintf(entry, sizeof entry, "%s\nSSL Error Message:\n%s", text, libText);
    } else {
      std::snprintf(entry, sizeof entry, "%s", text);
    }
    writeErrorLog(getProgramPathName(), function, getLogUserName(), entry, code);
  }
  // The queue is cleared whether or not anything was written, so a later check does not find this
  // error again. errno is restored for the caller.
  ERR_clear_error();
  errno = saved;
}

// Writes two entries with the same code: the caller's text, then "unrecoverable error".
void logSSLFatalError(int code, const char *function, const char *text) {
  logSSLError(code, function, text);
  logSSLError(code, function, "unrecoverable error");
}

// These four functions do no locking. initSharedTLS and checkShutdownEncryptionHardware still call
// the first two in their set order.
void initSSLThreadLocks() {}
void termSSLThreadLocks() {}
void sslLockingCallback(int, int, const char *, int) {}
unsigned long sslThreadIdCallback() { return static_cast<unsigned long>(pthread_self()); }

// Reads the path through getRandomFile, so the data directory default applies when no file was
// set. The file is made readable by its owner only, because it holds generator state.
void writeRandomFile() {
  char path[kTLSTextSize];
  getRandomFile(path, sizeof path);
  if (path[0] == '\0')
    return;
  // A failure to save the seed is not reported: the next start seeds anyway.
  if (RAND_write_file(path) > 0)
    chmod(path, 0600);
}

// The order is: saved seed file, 32 bytes mixed from rand(), settings and host texts, process ids
// and the library's own poll, the configuration file and system logs. Then srand is reseeded from
// the generator, and the new state is saved.
void initOpenSSLPRNG() {
  char randomFile[kTLSTextSize];
  getRandomFile(randomFile, sizeof randomFile);
  LOG_TRACE(3, MSG_SSL_SETUP_TRACE, "In initOpenSSLPRNG() before loading random file %s.",
            randomFile);
  loadSeedFile(randomFile, kSeedFileLoadBytes);
  LOG_TRACE(3, MSG_SSL_SETUP_TRACE,
            "In initOpenSSLPRNG() after loading random file, before srand().");

  // Cleared work areas: their former contents would be read uninitialised.
  uint32_t small[8] = {};
  char work[512] = {};
  RAND_add(small, sizeof small, 1.0);
  RAND_add(work, sizeof work, 1.0);

  char cachePath[kTLSTextSize];
  getCertFingerprintCachePath(cachePath, sizeof cachePath);
  loadSeedFile(cachePath, kSeedFileLoadBytes);

  // Seeds the C generator from the thread id, the local address number, the time and a prior
  // rand() value before the mixing passes.
  srand(static_cast<unsigned>(
      static_cast<uint64_t>(pthread_self()) ^ static_cast<uint64_t>(getLocalIPAddressNum()) ^
      static_cast<uint64_t>(time(nullptr)) ^ static_cast<uint64_t>(rand())));
  // Each of 7 passes XORs four rand() values, shifted by 0, 8, 16 and 24 bits, into each of the 8
  // words. The 32 bytes are then added with an estimate of 1.0.
  for (int pass = 0; pass < 7; ++pass) {
    for (auto &word : small) {
      word ^= static_cast<uint32_t>(rand());
      word ^= static_cast<uint32_t>(rand()) << 8;
      word ^= static_cast<uint32_t>(rand()) << 16;
      word ^= static_cast<uint32_t>(rand()) << 24;
    }
    RAND_add(small, sizeof small, 1.0);
  }
  LOG_TRACE(6, MSG_SSL_SETUP_TRACE, "In initOpenSSLPRNG() after srand().");

  // The program directory getter returns its buffer; the table wants none.
  constexpr auto readProgramDir = [](char *buffer, size_t size) { getProgramDir(buffer, size); };
  // Each source fills the 512-byte work area through a getter of the form (buffer, size). Its text
  // is then added with the entropy estimate beside it; 0.0 mixes it in without counting it.
  struct Source {
    void (*read)(char *, size_t);
    double entropy;
  };
  static constexpr Source kSources[] = {
      {getLocalIPAddresses, 2.0}, {getLocalHostName, 6.0}, {readProgramDir, 0.0},
      {getLocalUserName, 1.0},    {getMatchList, 0.0},     {getSystemLogServer, 0.0},
      {getLocalDateTimeStr, 2.0}, {getHomeDir, 3.0},       {getSSLPeerHost, 4.0},
      {getSSLEngineType, 0.0},    {getCipherList, 0.0},    {getRandomFile, 0.0},
      {getKeyFile, 0.0},          {getCAFile, 0.0},        {getCAPath, 0.0},
  };
  // The setting getters in the table take tlsSettingsMutex() themselves, so this loop must not run
  // while that lock is held.
  for (const auto &source : kSources) {
    source.read(work, sizeof work);
    addText(work, source.entropy);
  }

  pid_t ids[2] = {getpid(), getppid()};
  RAND_add(&ids[0], sizeof ids[0], 0.0);
  RAND_add(&ids[1], sizeof ids[1], 0.0);
  RAND_poll();

  // The configuration file's path is added as text, and then the file's contents are added, up to
  // kMaxSeedFileBytes.
  getConfigFilePath(work, sizeof work);
  addText(work, 0.0);
  loadSeedFile(work, kMaxSeedFileBytes);
  // Log files that are missing or not regular are skipped by loadSeedFile.
  for (const char *log :
       {"/var/log/wtmp", "/var/log/utmp", "/var/log/sulog", "/var/log/messages", "/var/log/secure"})
    loadSeedFile(log, kMaxSeedFileBytes);

  // Reseeds rand() from 4 generator bytes. When RAND_bytes fails, the earlier seed stays.
  unsigned char seed[4] = {};
  if (RAND_bytes(seed, sizeof seed) == 1) {
    unsigned value = 0;
    std::memcpy(&value, seed, sizeof value);
    srand(value);
  }
  LOG_TRACE(3, MSG_SSL_SETUP_TRACE, "In initOpenSSLPRNG() before writing random file %s.",
            randomFile);
  writeRandomFile();
  if (getDebugMode() > 6)
    logMessage("initSharedTLS", MSG_SSL_SETUP_TRACE,
               "SSL PRNG initialized, shared TLS setup complete.");
}

namespace {
// Called by the library when the connection is freed, so the host copy stored by setPeerHostExData
// is released with it.
void freePeerHost(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) { OPENSSL_free(ptr); }
} // namespace

int getPeerHostExIndex() { return peerHostExIndex.load(); }

// Returns 0 before initSharedTLS has obtained the index, or for a null connection or host. The
// host is copied, cut to kTLSTextSize - 1 characters.
int setPeerHostExData(SSL *connection, const char *host) {
  int index = peerHostExIndex.load();
  if (connection == nullptr || host == nullptr || index < 0)
    return 0;
  char *copy = OPENSSL_strndup(host, kTLSTextSize - 1);
  if (copy == nullptr)
    return 0;
  // Frees any host stored earlier on this connection before the new copy takes its slot.
  OPENSSL_free(SSL_get_ex_data(connection, index));
  if (SSL_set_ex_data(connection, index, copy) != 1) {
    OPENSSL_free(copy);
    return 0;
  }
  return 1;
}

// For each regular file in the CA path holding a PEM certificate, makes sure a file named after
// the subject hash exists. Only the first certificate in each file is read.
void checkCertFilenameRehash() {
  char caPath[kTLSTextSize];
  getCAPath(caPath, sizeof caPath);
  if (caPath[0] == '\0')
    return;
  DIR *dir = opendir(caPath);
  if (dir == nullptr)
    return;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '\0')
      continue;
    std::string path = std::string(caPath) + "/" + entry->d_name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    FILE *in = std::fopen(path.c_str(), "re");
    if (in == nullptr)
      continue;
    X509 *cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (cert == nullptr) {
      ERR_clear_error();
      continue;
    }
    // For a subject hash of 1a2b3c4d the name is "1a2b3c4d.0".
    char hashName[32];
    std::snprintf(hashName, sizeof hashName, "%08lx.0",
                  X509_NAME_hash(X509_get_subject_name(cert)));
    // Comparing 13 bytes runs past the 10-character name to its terminator, so only an exact match
    // counts as already hashed.
    if (std::strncmp(hashName, entry->d_name, 13) != 0) {
      std::string target = std::string(caPath) + "/" + hashName;
      // Nothing is written when the hash file exists and is readable. A second certificate with
      // the same hash therefore adds no file.
      if (access(target.c_str(), R_OK) != 0) {
        if (FILE *out = std::fopen(target.c_str(), "a+e")) {
          PEM_write_X509(out, cert);
          std::fclose(out);
          chmod(target.c_str(), 0644);
        }
      }
    }
    X509_free(cert);
  }
  closedir(dir);
}

void initSharedTLS() {
  LOG_TRACE(6, MSG_SSL_SETUP_TRACE, "Entering %s for global SSL initialization.", "initSharedTLS");
  // Sets up the library once per process. Every later step runs on each call.
  if (!libraryInitialised.load()) {
    // No atexit handler: detached threads may still use the library while the
    // process exits through _exit.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_NO_ATEXIT,
                     nullptr);
    libraryInitialised.store(true);
  }
  initSSLThreadLocks();
  // Hardware engine setup runs only while getEngineFlag() is 0.
  if (getEngineFlag() == 0)
    checkSetupEncryptionHardware();
  initOpenSSLPRNG();
  // The index is obtained once. Its free function releases host copies when connections end.
  if (peerHostExIndex.load() < 0)
    peerHostExIndex.store(SSL_get_ex_new_index(0, const_cast<char *>("peer hostname"), nullptr,
                                               nullptr, freePeerHost));
  checkCertFilenameRehash();
}

SSL_CTX *newSSLContextWithCiphers() {
  char ciphers[kTLSTextSize];
  getCipherList(ciphers, sizeof ciphers);
  LOG_TRACE(6, MSG_SSL_SETUP_TRACE, "Entering %s before SSL method and context instantiation.",
            "newSSLContextWithCiphers");
  SSL_CTX *ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    logSSLError(MSG_SSL_CONTEXT_FAILED, "newSSLContextWithCiphers",
                "Could not create the SSL context.");
    return nullptr;
  }
  // TLS 1.2 is the lowest version offered.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // TLS 1.3 suites are not chosen by the cipher list, so a null-cipher list takes effect only when
  // TLS 1.3 is ruled out. Security level 0 lets through the suites that higher levels refuse.
  if (std::strcmp(ciphers, kNullCipherList) == 0) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_security_level(ctx, 0);
  }
  // No session tickets are issued, and renegotiation is refused.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // Without automatic retry, a read that handles only non-application records returns a want-read
  // result to the caller instead of blocking again.
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);

  if (getDebugMode() != 0) {
    char engine[kTLSTextSize];
    getSSLEngineType(engine, sizeof engine);
    logMessage("newSSLContextWithCiphers", MSG_SSL_SETUP_TRACE,
               "TransportCiphers=%s certChainingDepth=%d enableHardwareEncryption=%d "
               "sslEngineType=%s",
               ciphers, getCertChainingDepth(), getEnableHardwareEncryption(), engine);
  }
  // A refused list is logged, and the context is still returned, with the library's default list.
  if (SSL_CTX_set_cipher_list(ctx, ciphers) != 1) {
    char text[kTLSTextSize + 128];
    std::snprintf(text, sizeof text,
                  "Could not assign the configured cipher list to the SSL context.  The "
                  "configured cipher list is %s",
                  ciphers);
    logSSLError(MSG_SSL_CIPHER_LIST_REFUSED, "newSSLContextWithCiphers", text);
    // A refused list may already have replaced the context's own: put the
    // library's default back so TLS 1.2 peers still find a suite.
    SSL_CTX_set_cipher_list(ctx, OSSL_default_cipher_list());
    ERR_clear_error();
  }
  return ctx;
}

void checkSetupEncryptionHardware() {
  char engineType[kTLSTextSize];
  getSSLEngineType(engineType, sizeof engineType);
  // The engine type is read first, so its default is stored even when hardware encryption is off.
  if (getEnableHardwareEncryption() == 0)
    return;
  // The texts name the engine; written at 10009, so in debug mode only.
  char text[kTLSTextSize + 160];
  switch (loadEncryptionEngine(engineType)) {
  case ENGINE_SETUP_OK:
    return;
  case ENGINE_SETUP_UNKNOWN:
    std::snprintf(text, sizeof text,
                  "The specified SSL hardware encryption engine (%s) is unknown to the OpenSSL "
                  "library.  Using default software encryption engine.",
                  engineType);
    break;
  case ENGINE_SETUP_INIT_FAILED:
    std::snprintf(text, sizeof text,
                  "The SSL hardware encryption engine (%s) failed to initialize.  Likely the "
                  "required hardware is not installed.",
                  engineType);
    break;
  case ENGINE_SETUP_DEFAULT_FAILED:
    std::snprintf(text, sizeof text,
                  "Could not set SSL hardware encryption engine (%s) as default.", engineType);
    break;
  }
  logSSLError(MSG_SSL_SETUP_TRACE, "checkSetupEncryptionHardware", text);
}

// Saves the generator state before the engines are released. Engines are released only when
// getEngineFlag() is non-zero.
void checkShutdownEncryptionHardware() {
  writeRandomFile();
  if (getEngineFlag() != 0)
    releaseEncryptionEngines();
  termSSLThreadLocks();
}

// The key is generated on the first call, with that call's key length. Every later call returns
// the same key whatever length it asks for, and a failed generation stays null.
EVP_PKEY *genTmpRSAKeyCallback(SSL *, int, int keyLength) {
  static std::once_flag once;
  static EVP_PKEY *key = nullptr; // kept for the process's life
  std::call_once(once, [keyLength] {
    logMessage("genTmpRSAKeyCallback", MSG_SSL_TMP_RSA_KEY, "Generating temporary RSA key.");
    key = EVP_RSA_gen(static_cast<unsigned>(keyLength));
  });
  return key;
}
