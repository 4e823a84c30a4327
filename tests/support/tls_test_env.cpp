// tests/support/tls_test_env.cpp — see tls_test_env.h.
#include "support/tls_test_env.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/err.h>
#include <sstream>
#include <sys/stat.h>

#include "support/files.h"
#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/common/sharedtls.h"

namespace {
// Makes a fresh directory under $TMPDIR, or /tmp when that is unset or empty. On failure the test
// is marked failed but goes on, and the pattern comes back with its X's unreplaced.
std::string makeTempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tlstest.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  else
    removeAtExit(pattern);
  return pattern;
}

// The directory and the error log are set up once per process, on the first call from any thread.
// The string is never freed, so the returned reference stays valid even during static destruction.
const std::string &logFilePath() {
  static std::once_flag once;
  static std::string *path = new std::string;
  std::call_once(once, [] {
    std::string dir = makeTempDir();
    *path = dir + "/Tolvasen.log";
    initErrorLog(dir.data());
  });
  return *path;
}

std::atomic<int64_t> logLimitsShiftMs{0};

int64_t shiftedLogLimitsClock() { return monotonicMs() + logLimitsShiftMs.load(); }
} // namespace

LogMark::LogMark() {
  // Flushing first makes the recorded size include everything logged before the mark; a file that
  // cannot be stat'ed gives offset 0, so text() returns the whole log.
  flushErrorLog();
  struct stat st {};
  offset = stat(logFilePath().c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

void startLogLimitsAfresh() {
  // Shifts add up: after two calls the log's clock reads monotonicMs() plus 7200000 ms.
  logLimitsShiftMs += 3600 * 1000;
  setErrorLogClockForTest(shiftedLogLimitsClock);
}

std::string LogMark::text() const {
  flushErrorLog();
  std::string all = readFileText(logFilePath());
  // When the file is no longer than the mark, for example after truncation, the result is empty
  // instead of an out-of-range substr.
  return static_cast<long>(all.size()) > offset ? all.substr(static_cast<size_t>(offset)) : "";
}

void pointTLSSettingsAt(const TempDir &dir) {
  resetTLSSettings();
  auto set = [](void (*setter)(const char *, size_t), const std::string &value) {
    setter(value.c_str(), value.size() + 1);
  };
  std::filesystem::create_directories(dir.file("ca"));
  set(setKeyFile, dir.file("keys.pem"));
  set(setCAFile, dir.file("root.pem"));
  set(setCAPath, dir.file("ca"));
  set(setRandomFile, dir.file("random.dat"));
  set(setCertFingerprintCachePath, dir.file("certfp.cache"));
}

HandshakeResult memoryHandshake(SSL_CTX *server, SSL_CTX *client, const char *peerHost) {
  HandshakeResult result;
  SSL *s = SSL_new(server);
  SSL *c = SSL_new(client);
  BIO *sb = nullptr, *cb = nullptr;
  // Buffer sizes of 0 take the library's default. SSL_set_bio hands each end to its SSL object, so
  // the SSL_free calls below also free the BIOs.
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(c, cb, cb);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  if (peerHost != nullptr)
    setPeerHostExData(c, peerHost);
  bool sDone = false, cDone = false, failed = false;
  // Each round moves at least one flight; a handshake takes a handful.
  for (int round = 0; round < 50 && !(sDone && cDone) && !failed; ++round) {
    // WANT_READ or WANT_WRITE only means the peer must move first; any other error ends the loop
    // as failed, and 50 rounds without both sides done also leave ok false.
    for (auto [ssl, done] : {std::pair<SSL *, bool *>{c, &cDone}, {s, &sDone}}) {
      if (*done)
        continue;
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
        continue;
      }
      int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
        failed = true;
    }
  }
  result.ok = sDone && cDone && !failed;
  if (result.ok) {
    result.version = SSL_get_version(c);
    const SSL_CIPHER *cipher = SSL_get_current_cipher(c);
    result.cipher = SSL_CIPHER_get_name(cipher);
    result.encrypted = SSL_CIPHER_get_cipher_nid(cipher) != NID_undef;
  }
  // A failed handshake's errors are dropped so they do not stay in this thread's queue for a later
  // check.
  ERR_clear_error();
  SSL_free(s);
  SSL_free(c);
  return result;
}

std::string runCommand(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr)
    return out;
  char buf[512];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}
