// Certificates: generation of the listening side's pair, the dated backup of a
// damaged key file, fingerprints, and the decision on peer certificates with
// real handshakes (CA-signed, unknown self-signed, cache, host names).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/stat.h>

#include "support/test_certs.h"
#include "support/tls_test_env.h"
#include "utils/common/certs.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/sharedtls.h"

namespace {

// Deleters let unique_ptr free OpenSSL contexts and certificates when a test returns or an
// assertion leaves early.
struct CtxFree {
  void operator()(SSL_CTX *c) const noexcept { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
struct X509Free {
  void operator()(X509 *x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Returns null when the file cannot be opened or holds no PEM certificate; only the first
// certificate in the file is read.
X509Ptr readCert(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr)
    return nullptr;
  X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

std::string fingerprintOf(const std::string &path) {
  X509Ptr cert = readCert(path);
  char fp[kFingerprintSize];
  return getCertFingerprint(cert.get(), fp, sizeof fp);
}

// Returns the permission bits including setuid, setgid and sticky, or -1 when stat fails.
int fileMode(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The search restarts one character after each hit, so overlapping matches are counted too.
size_t countOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// The setters take a length that includes the terminator, hence size() + 1.
void setText(void (*setter)(const char *, size_t), const std::string &value) {
  setter(value.c_str(), value.size() + 1);
}

// Each test gets a fresh temporary directory for keys.pem, root.pem and the fingerprint cache;
// TearDown releases the generated certificate so the next test starts without one.
class CertsTest : public ::testing::Test {
protected:
  void SetUp() override {
    pointTLSSettingsAt(dir);
    initSharedTLS();
    setDebugMode(0);
  }
  void TearDown() override {
    releaseGeneratedCertificate();
    setDebugMode(0);
  }
  TempDir dir;
};

// A PEM block whose DER is the lone byte 0x30: the library reports an ASN.1
// "header too long", the damage that moves the files aside.
constexpr char kDamagedKeyFile[] = "-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----\n";

TEST_F(CertsTest, FingerprintMatchesOpenSSLTool) {
  const TestCerts &certs = getTestCerts();
  for (const std::string &path : {certs.serverCert, certs.unknownCert, certs.caCert}) {
    SCOPED_TRACE(path);
    // The reference is the openssl command's MD5 fingerprint, printed as a label, '=' and the hex
    // pairs.
    std::string tool = runCommand("openssl x509 -noout -fingerprint -md5 -in '" + path + "'");
    ASSERT_NE(tool.find('='), std::string::npos) << tool;
    std::string expected = tool.substr(tool.find('=') + 1);
    expected.erase(expected.find_last_not_of("\r\n") + 1);
    std::string fp = fingerprintOf(path);
    EXPECT_EQ(fp, expected);
    // Sixteen MD5 bytes as two hex digits each plus 15 colons: 32 + 15 = 47 characters.
    EXPECT_EQ(fp.size(), 47u);
  }
}

TEST_F(CertsTest, FingerprintStopsWhenBufferIsShort) {
  X509Ptr cert = readCert(getTestCerts().serverCert);
  // Two pairs with their colon take 5 characters; a third would need ":XX" plus the terminator, 9
  // bytes in all, more than 8.
  char small[8];
  getCertFingerprint(cert.get(), small, sizeof small);
  EXPECT_EQ(std::string(small).size(), 5u); // "XX:XX": no room for a third pair
}

TEST_F(CertsTest, ListeningSideGeneratesPairOnceWithModes) {
  LogMark mark;
  CtxPtr ctx(newSSLContextWithCiphers());
  // Argument 1 selects the listening side, which creates keys.pem and root.pem when they are
  // absent.
  ASSERT_EQ(setSSLContextKeysAndVerify(ctx.get(), 1, 0), 1) << mark.text();
  EXPECT_NE(mark.text().find("Starting to generate new self-signed certificate."),
            std::string::npos);
  EXPECT_EQ(fileMode(dir.file("keys.pem")), 0600);
  EXPECT_EQ(fileMode(dir.file("root.pem")), 0644);

  std::string keys = readFileText(dir.file("keys.pem"));
  // keys.pem holds the private key first, then the certificate.
  EXPECT_LT(keys.find("PRIVATE KEY"), keys.find("BEGIN CERTIFICATE"));
  X509Ptr cert = readCert(dir.file("keys.pem"));
  X509Ptr root = readCert(dir.file("root.pem"));
  ASSERT_TRUE(cert && root);
  // root.pem carries the same self-signed certificate.
  EXPECT_EQ(X509_cmp(cert.get(), root.get()), 0);
  // Version 2 is X.509 v3, the field being zero-based; the pair is a CA with serial 0, a 2048-bit
  // key, a SHA-512 RSA signature and a validity of 10001 days.
  EXPECT_EQ(X509_get_version(cert.get()), 2);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 0);
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha512WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 2048);
  int days = 0, secs = 0;
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
      1);
  EXPECT_EQ(days, 10001);
  // The context holds the pair: it can serve a handshake.
  CtxPtr client(SSL_CTX_new(TLS_client_method()));
  EXPECT_TRUE(memoryHandshake(ctx.get(), client.get()).ok);

  // A second start loads the files and creates nothing.
  LogMark second;
  CtxPtr again(newSSLContextWithCiphers());
  ASSERT_EQ(setSSLContextKeysAndVerify(again.get(), 1, 0), 1);
  // Without the generation message and with keys.pem unchanged, the second set-up only loaded;
  // root.pem still holds one certificate, not an appended copy.
  EXPECT_EQ(second.text().find("Starting to generate"), std::string::npos);
  EXPECT_EQ(readFileText(dir.file("keys.pem")), keys);
  EXPECT_EQ(countOf(readFileText(dir.file("root.pem")), "BEGIN CERTIFICATE"), 1u);
}

TEST_F(CertsTest, DamagedKeyFileIsMovedAsideAndReplaced) {
  // Both files exist beforehand so that both backups can be checked.
  writeFileText(dir.file("keys.pem"), kDamagedKeyFile);
  const std::string oldRoot = readFileText(getTestCerts().caCert);
  writeFileText(dir.file("root.pem"), oldRoot);
  CtxPtr ctx(newSSLContextWithCiphers());
  ASSERT_EQ(setSSLContextKeysAndVerify(ctx.get(), 1, 0), 1);

  std::string keyBackup, rootBackup;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename();
    if (name.rfind("keys.pem_", 0) == 0)
      keyBackup = entry.path();
    if (name.rfind("root.pem_", 0) == 0)
      rootBackup = entry.path();
  }
  ASSERT_FALSE(keyBackup.empty());
  ASSERT_FALSE(rootBackup.empty());
  // The suffix comes from the current time, so only the name's length is compared, against a name
  // of the same shape.
  EXPECT_EQ(keyBackup.size(), dir.file("keys.pem_2026-12-10_03.05.01").size());
  EXPECT_EQ(readFileText(keyBackup), kDamagedKeyFile);
  // Backups keep the old bytes, and fresh matching files replace them.
  EXPECT_EQ(readFileText(rootBackup), oldRoot);
  X509Ptr cert = readCert(dir.file("keys.pem"));
  X509Ptr root = readCert(dir.file("root.pem"));
  ASSERT_TRUE(cert && root);
  EXPECT_EQ(X509_cmp(cert.get(), root.get()), 0);
}

// The connecting side only reads its files: a damaged key file stays as it
// is, root.pem keeps the certificates it trusts, and the side goes on without
// a certificate of its own.
TEST_F(CertsTest, ConnectingSideLeavesADamagedKeyFileAlone) {
  writeFileText(dir.file("keys.pem"), kDamagedKeyFile);
  const std::string oldRoot = readFileText(getTestCerts().caCert);
  writeFileText(dir.file("root.pem"), oldRoot);
  LogMark mark;
  CtxPtr ctx(newSSLContextWithCiphers());
  ASSERT_EQ(setSSLContextKeysAndVerify(ctx.get(), 0, 0), 1);
  EXPECT_EQ(mark.text().find("Starting to generate"), std::string::npos) << mark.text();
  EXPECT_EQ(readFileText(dir.file("keys.pem")), kDamagedKeyFile);
  EXPECT_EQ(readFileText(dir.file("root.pem")), oldRoot);
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename();
    EXPECT_NE(name.rfind("keys.pem_", 0), 0u) << "a backup was made: " << name;
    EXPECT_NE(name.rfind("root.pem_", 0), 0u) << "a backup was made: " << name;
  }
}

TEST_F(CertsTest, BackupNamesCarryTheLocalTime) {
  // TZ is forced to UTC so the suffix built from the fixed time argument is the same on every
  // machine; it is restored afterwards, including its absence.
  const char *oldTz = std::getenv("TZ");
  std::string savedTz = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    bool withRoot;
  };
  for (Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.withRoot ? "root.pem present" : "root.pem missing");
    TempDir d;
    writeFileText(d.file("keys.pem"), "key");
    if (c.withRoot)
      writeFileText(d.file("root.pem"), "root");
    // The call returns 1 once keys.pem has been moved; root.pem gets a backup only when it exists.
    EXPECT_EQ(backupServerCertificateAt(d.file("keys.pem").c_str(), d.file("root.pem").c_str(),
                                        1796871901),
              1);
    EXPECT_EQ(readFileText(d.file("keys.pem_2026-12-10_03.05.01")), "key");
    EXPECT_EQ(fileExists(d.file("root.pem_2026-12-10_03.05.01")), c.withRoot);
    EXPECT_FALSE(fileExists(d.file("keys.pem")));
  }
  TempDir none;
  // Without keys.pem nothing is moved and the call returns 0.
  EXPECT_EQ(backupServerCertificateAt(none.file("keys.pem").c_str(), none.file("root.pem").c_str(),
                                      1796871901),
            0);
  if (oldTz != nullptr)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Key files a listening side cannot use: each ends the set-up with -10301.
TEST_F(CertsTest, ListeningSideRefusesUnusableKeyFiles) {
  const TestCerts &certs = getTestCerts(TestKeyKind::rsa);
  const std::string cert = readFileText(certs.serverCert);
  const std::string otherKey = readFileText(certs.unknownKey);
  struct Case {
    const char *name;
    std::string content;
  };
  // Each content is unusable for a different reason: nothing, no PEM, a certificate with no key,
  // and a key that does not belong to the certificate after it.
  const Case cases[] = {
      {"empty file", ""},
      {"not PEM", "garbage\n"},
      {"certificate without its key", cert},
      {"key of another certificate", otherKey + cert},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    writeFileText(dir.file("keys.pem"), c.content);
    LogMark mark;
    CtxPtr ctx(newSSLContextWithCiphers());
    // The set-up returns 0 and logs error -10301 as unrecoverable, and, unlike the damaged-file
    // case, keys.pem is neither moved nor rewritten.
    EXPECT_EQ(setSSLContextKeysAndVerify(ctx.get(), 1, 0), 0);
    std::string log = mark.text();
    EXPECT_NE(log.find("Error -10301:setSSLContextKeysAndVerify:"), std::string::npos) << log;
    EXPECT_NE(log.find("unrecoverable error"), std::string::npos);
    EXPECT_EQ(readFileText(dir.file("keys.pem")), c.content) << "the file is left as it was";
  }
}

TEST_F(CertsTest, ConnectingSideWithoutFilesStillSetsUp) {
  CtxPtr ctx(newSSLContextWithCiphers());
  EXPECT_EQ(setSSLContextKeysAndVerify(ctx.get(), 0, 0), 1);
  EXPECT_FALSE(fileExists(dir.file("keys.pem")));
  EXPECT_FALSE(fileExists(dir.file("root.pem")));
  // A null context is refused with 0 even on the connecting side.
  EXPECT_EQ(setSSLContextKeysAndVerify(nullptr, 0, 0), 0);
}

TEST_F(CertsTest, CommonNameIsCutToSixtyFourCharacters) {
  // The local user name is process-wide, so it is saved first and restored right after generation.
  char savedUser[256];
  getLocalUserName(savedUser, sizeof savedUser);
  // A 200-character user name is far beyond the 64 characters the common name keeps.
  const std::string longUser(200, 'u');
  setLocalUserName(longUser.c_str(), longUser.size() + 1);
  ASSERT_EQ(generateServerCertificate(dir.file("keys.pem").c_str(), dir.file("root.pem").c_str()),
            1);
  setLocalUserName(savedUser, std::strlen(savedUser) + 1);
  X509Ptr cert = readCert(dir.file("keys.pem"));
  ASSERT_TRUE(cert);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), std::string(64, 'u'));
}

TEST_F(CertsTest, FailedKeyWriteKeepsPairInMemoryForTheContext) {
  // The key file's directory does not exist: nothing can be written, but the
  // generated pair still serves this run.
  setText(setKeyFile, dir.file("missing/keys.pem"));
  LogMark mark;
  CtxPtr ctx(newSSLContextWithCiphers());
  EXPECT_EQ(setSSLContextKeysAndVerify(ctx.get(), 1, 0), 1);
  std::string log = mark.text();
  // The write error names the full path; the log then reports the fingerprint of the pair kept in
  // memory.
  EXPECT_NE(log.find("Error -10310:generateServerCertificate:Opening the " +
                     dir.file("missing/keys.pem") + " key data file for writing"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Using certificate with fingerprint"), std::string::npos);
  CtxPtr client(SSL_CTX_new(TLS_client_method()));
  EXPECT_TRUE(memoryHandshake(ctx.get(), client.get()).ok);
}

// A connecting side checks its peer through the library, then the cache, then
// the override settings. One sequence, because the cache grows along it.
TEST_F(CertsTest, PeerVerificationWithCacheAndHostNames) {
  const TestCerts &certs = getTestCerts(TestKeyKind::rsa);
  // Trust comes from the test CA file, and peer verification is switched on for every step.
  setText(setCAFile, certs.caCert);
  setVerifyFlags(SSL_VERIFY_PEER);
  CtxPtr knownServer(makeTestServerCtx(certs));
  CtxPtr unknownServer(makeTestServerCtx(certs, false, certs.unknownCert, certs.unknownKey));
  ASSERT_TRUE(knownServer && unknownServer);
  const std::string unknownFp = fingerprintOf(certs.unknownCert);
  const std::string cache = dir.file("certfp.cache");

  struct Step {
    const char *name;
    SSL_CTX *server;
    const char *host; // stored on the connection; null: the peer host setting
    int autoAccept;
    bool accepted;
    bool logsError18;
    std::string cacheAfter;
  };
  const Step steps[] = {
      {"signed by a certificate in root.pem", knownServer.get(), "hostA", 0, true, false, ""},
      {"unknown self-signed", unknownServer.get(), "hostA", 0, false, true, ""},
      {"unknown, auto-accept on", unknownServer.get(), "hostA", 1, true, false,
       "hostA " + unknownFp + "\n"},
      {"unknown, from the cache", unknownServer.get(), "hostA", 0, true, false,
       "hostA " + unknownFp + "\n"},
      {"same certificate, another host", unknownServer.get(), "hostB", 0, false, true,
       "hostA " + unknownFp + "\n"},
      {"host from the peer host setting", unknownServer.get(), nullptr, 0, false, true,
       "hostA " + unknownFp + "\n"},
  };
  // Steps with a null host fall back to this setting, hostC, which has no cache entry.
  setText(setSSLPeerHost, "hostC");
  for (const auto &step : steps) {
    SCOPED_TRACE(step.name);
    setAutoAcceptAllCerts(step.autoAccept);
    // A fresh client context each step, so nothing from the previous handshake's context carries
    // over; the cache file does.
    CtxPtr client(newSSLContextWithCiphers());
    ASSERT_EQ(setSSLContextKeysAndVerify(client.get(), 0, 0), 1);
    LogMark mark;
    // Trace: the CA-signed server passes without touching the cache; the self-signed one fails
    // with OpenSSL's error 18; auto-accept admits it and writes "hostA fingerprint"; that line
    // then admits it for hostA alone, so hostB and the fallback hostC fail again.
    HandshakeResult r = memoryHandshake(step.server, client.get(), step.host);
    std::string log = mark.text();
    EXPECT_EQ(r.ok, step.accepted) << log;
    EXPECT_EQ(log.find("verification error, num=18 ") != std::string::npos, step.logsError18)
        << log;
    EXPECT_EQ(readFileText(cache), step.cacheAfter);
  }
  // Auto-accept is process-wide and is switched off so later tests start without it.
  setAutoAcceptAllCerts(0);
}

TEST_F(CertsTest, NullCipherAcceptsAndSavesSelfSignedPeer) {
  const TestCerts &certs = getTestCerts(TestKeyKind::rsa);
  setVerifyFlags(SSL_VERIFY_PEER);
  // With only NULL ciphers the handshake carries no encryption and no CA file is set, yet the
  // self-signed peer is accepted and its fingerprint saved under nullhost.
  setText(setCipherList, "NULL");
  CtxPtr server(newSSLContextWithCiphers());
  ASSERT_EQ(SSL_CTX_use_certificate_file(server.get(), certs.unknownCert.c_str(), SSL_FILETYPE_PEM),
            1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server.get(), certs.unknownKey.c_str(), SSL_FILETYPE_PEM),
            1);
  CtxPtr client(newSSLContextWithCiphers());
  ASSERT_EQ(setSSLContextKeysAndVerify(client.get(), 0, 0), 1);
  HandshakeResult r = memoryHandshake(server.get(), client.get(), "nullhost");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.encrypted) << r.cipher;
  EXPECT_EQ(readFileText(dir.file("certfp.cache")),
            "nullhost " + fingerprintOf(certs.unknownCert) + "\n");
}

TEST_F(CertsTest, CacheRefusesHostsThatWouldBreakItsLines) {
  X509Ptr cert = readCert(getTestCerts().unknownCert);
  // A cache line is the host, a space, the fingerprint and a newline, so a host with a space or
  // newline, or an empty one, is refused with -10308 and nothing is written.
  for (const char *host : {"two words", "line\nbreak", ""}) {
    SCOPED_TRACE(host);
    LogMark mark;
    saveCertFingerprint(cert.get(), host);
    EXPECT_NE(mark.text().find("Error -10308:saveCertFingerprint:"), std::string::npos);
  }
  EXPECT_FALSE(fileExists(dir.file("certfp.cache")));
  // A plain host name creates the file with exactly one line.
  saveCertFingerprint(cert.get(), "good.host");
  EXPECT_EQ(readFileText(dir.file("certfp.cache")),
            "good.host " + fingerprintOf(getTestCerts().unknownCert) + "\n");
}

TEST_F(CertsTest, CacheOpenFailureIsLoggedForWritingOnly) {
  setText(setCertFingerprintCachePath, dir.file("no/such/dir/certfp.cache"));
  LogMark mark;
  // Opening for reading fails without a log entry; the a+ open logs its path and mode.
  EXPECT_EQ(openCertFingerprintCacheFile("r"), nullptr);
  EXPECT_EQ(mark.text().find("Could not open"), std::string::npos);
  EXPECT_EQ(openCertFingerprintCacheFile("a+"), nullptr);
  EXPECT_NE(mark.text().find("Could not open cert fingerprint cache file: " +
                             dir.file("no/such/dir/certfp.cache") + " for mode a+."),
            std::string::npos);
}

} // namespace
