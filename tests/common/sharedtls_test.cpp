// The shared TLS set-up: settings, the context's protocol policy and cipher
// lists with real handshakes, the CA directory rehash, engines, the error
// logger and the seed file.
#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <string>
#include <sys/stat.h>

#include "support/test_certs.h"
#include "support/tls_test_env.h"
#include "utils/common/certs.h"
#include "utils/common/error_log.h"
#include "utils/common/sharedtls.h"
#include "utils/common/tls_engine.h"

namespace {

// Deleter that lets unique_ptr release an SSL_CTX with SSL_CTX_free.
struct CtxFree {
  void operator()(SSL_CTX *c) const noexcept { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// Passes the length plus one, because the setters count the terminator in the length they are
// given.
void setText(void (*setter)(const char *, size_t), const std::string &value) {
  setter(value.c_str(), value.size() + 1);
}

// The buffer starts full of 'x'. c_str() then cuts the result at the first terminator the getter
// wrote, so the text returned is only what the getter filled in.
std::string getText(void (*getter)(char *, size_t), size_t size = kTLSTextSize) {
  std::string buffer(size, 'x');
  getter(buffer.data(), buffer.size());
  return buffer.c_str();
}

// SetUp points every TLS path setting at the temporary directory before initialising. Debug mode
// is forced off on both ends because EngineSelectionTexts and the logger cases turn it on.
class SharedTLSTest : public ::testing::Test {
protected:
  void SetUp() override {
    pointTLSSettingsAt(dir);
    initSharedTLS();
    setDebugMode(0);
  }
  void TearDown() override { setDebugMode(0); }

  // A listening context as the connector makes it: configured list, its own
  // generated pair in the temporary directory.
  CtxPtr serverContext() {
    CtxPtr ctx(newSSLContextWithCiphers());
    EXPECT_EQ(setSSLContextKeysAndVerify(ctx.get(), 1, 0), 1);
    return ctx;
  }
  TempDir dir;
};

// Defaults come from resetTLSSettings: every file path is absolute, the chaining depth is 9,
// hardware encryption is enabled, and the verify flags and auto-accept are off.
TEST_F(SharedTLSTest, TextSettingDefaultsAndLimits) {
  resetTLSSettings();
  EXPECT_EQ(getText(getCipherList), kDefaultCipherList);
  EXPECT_EQ(getText(getSSLEngineType), "any");
  EXPECT_EQ(getText(getSSLPeerHost), "0.0.0.0");
  for (auto getter : {getKeyFile, getCAFile, getRandomFile, getCertFingerprintCachePath}) {
    std::string path = getText(getter);
    EXPECT_EQ(path.front(), '/') << path;
  }
  EXPECT_TRUE(getText(getKeyFile).ends_with("/keys.pem"));
  EXPECT_TRUE(getText(getCAFile).ends_with("/root.pem"));
  EXPECT_EQ(getCertChainingDepth(), 9);
  EXPECT_EQ(getEnableHardwareEncryption(), 1);
  EXPECT_EQ(getVerifyFlags(), 0);
  EXPECT_EQ(getAutoAcceptAllCerts(), 0);

  // A length of 1 empties the value; the getter then gives the empty text,
  // since the value counts as set.
  setText(setSSLPeerHost, "peer.example");
  setSSLPeerHost("ignored", 1);
  EXPECT_EQ(getText(getSSLPeerHost), "");
  // Null is ignored.
  setText(setCipherList, "NULL");
  setCipherList(nullptr, 10);
  EXPECT_EQ(getText(getCipherList), "NULL");
  // The length given counts the terminator: one character fewer is kept.
  setCipherList("AES128-SHA", 4);
  EXPECT_EQ(getText(getCipherList), "AES");
  // Long paths survive whole up to 511 characters.
  const std::string path300 = "/" + std::string(299, 'p');
  setText(setKeyFile, path300);
  EXPECT_EQ(getText(getKeyFile), path300);
  // A small buffer takes size - 1 characters.
  EXPECT_EQ(getText(getKeyFile, 5), "/ppp");
}

TEST_F(SharedTLSTest, OverlongSettingIsCutAndLogged) {
  LogMark mark;
  const std::string path600 = "/" + std::string(599, 'q');
  setText(setCAFile, path600);
  // The buffer is large enough, so the cut to 511 characters happens in the setter, not the
  // getter, and it is logged as -10321.
  EXPECT_EQ(getText(getCAFile, 1024), path600.substr(0, 511));
  EXPECT_NE(mark.text().find("Error -10321:setCAFile:"), std::string::npos) << mark.text();
}

// What each client meets at a listening context with the default list.
TEST_F(SharedTLSTest, DefaultListSpeaksTls13AndTls12) {
  CtxPtr server = serverContext();
  struct Case {
    const char *name;
    int maxVersion;
    const char *ciphers;
    bool ok;
    const char *version;
    const char *cipher;
  };
  // The TLS 1.1 client fails even with every cipher at security level 0. The context's minimum is
  // TLS 1.2, as ContextHasNoTicketsRenegotiationOrAutoRetry checks.
  const Case cases[] = {
      {"TLS 1.3 client", 0, nullptr, true, "TLSv1.3", nullptr},
      {"TLS 1.2 client", TLS1_2_VERSION, "AES256-SHA:AES128-SHA", true, "TLSv1.2", "AES256-SHA"},
      {"TLS 1.1 client", TLS1_1_VERSION, "ALL:@SECLEVEL=0", false, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CtxPtr client(SSL_CTX_new(TLS_client_method()));
    // Minimum 0 lets the client offer whatever the library allows, so only the server's policy
    // decides the version.
    SSL_CTX_set_min_proto_version(client.get(), 0);
    if (c.maxVersion != 0)
      SSL_CTX_set_max_proto_version(client.get(), c.maxVersion);
    if (c.ciphers != nullptr)
      SSL_CTX_set_cipher_list(client.get(), c.ciphers);
    HandshakeResult r = memoryHandshake(server.get(), client.get());
    EXPECT_EQ(r.ok, c.ok);
    if (c.version != nullptr) {
      EXPECT_EQ(r.version, c.version);
      EXPECT_TRUE(r.encrypted);
    }
    if (c.cipher != nullptr) {
      EXPECT_EQ(r.cipher, c.cipher);
    }
  }
}

TEST_F(SharedTLSTest, NullListGivesUnencryptedTls12) {
  // Both ends use the configured "NULL" list. The handshake settles on TLS 1.2 with a NULL cipher,
  // and the traffic is not encrypted.
  setText(setCipherList, "NULL");
  CtxPtr server = serverContext();
  CtxPtr client(newSSLContextWithCiphers());
  ASSERT_EQ(setSSLContextKeysAndVerify(client.get(), 0, 0), 1);
  HandshakeResult r = memoryHandshake(server.get(), client.get());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.version, "TLSv1.2");
  EXPECT_FALSE(r.encrypted) << r.cipher;
  EXPECT_NE(r.cipher.find("NULL"), std::string::npos) << r.cipher;

  // A client that insists on encryption finds nothing in common.
  CtxPtr strict(SSL_CTX_new(TLS_client_method()));
  // A client with the library's defaults offers no NULL cipher, so it has nothing in common with
  // the server.
  EXPECT_FALSE(memoryHandshake(server.get(), strict.get()).ok);
}

TEST_F(SharedTLSTest, EmptyListIsRefusedAndLibraryDefaultsServe) {
  setText(setCipherList, "AES256-SHA");
  // A length of 1 makes the configured list empty. The context is still made: the refusal is
  // logged as -10319 with the empty list at the end of the text, and the library's own ciphers are
  // used.
  setCipherList("", 1);
  LogMark mark;
  CtxPtr server = serverContext();
  ASSERT_TRUE(server);
  EXPECT_NE(mark.text().find("Error -10319:newSSLContextWithCiphers:Could not assign the "
                             "configured cipher list to the SSL context.  The configured cipher "
                             "list is \n"),
            std::string::npos)
      << mark.text();
  CtxPtr client(SSL_CTX_new(TLS_client_method()));
  // The client is capped at TLS 1.2, where the cipher list governs what is agreed.
  SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
  HandshakeResult r = memoryHandshake(server.get(), client.get());
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.encrypted);
}

TEST_F(SharedTLSTest, ContextHasNoTicketsRenegotiationOrAutoRetry) {
  CtxPtr ctx(newSSLContextWithCiphers());
  EXPECT_EQ(SSL_CTX_get_num_tickets(ctx.get()), 0u);
  EXPECT_NE(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_TICKET, 0u);
  EXPECT_NE(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_RENEGOTIATION, 0u);
  EXPECT_EQ(SSL_CTX_get_mode(ctx.get()) & SSL_MODE_AUTO_RETRY, 0u);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
}

// The CA directory gets a copy of the certificate under its subject hash plus ".0". The
// non-certificate file is left alone, and the hash is taken from the openssl command with the
// trailing newline removed.
TEST_F(SharedTLSTest, RehashAddsHashNamedCopiesOnce) {
  const TestCerts &certs = getTestCerts();
  const std::string ca = dir.file("ca");
  std::filesystem::copy_file(certs.serverCert, ca + "/peer.pem");
  writeFileText(ca + "/notes.txt", "not a certificate\n");
  std::string hash = runCommand("openssl x509 -noout -hash -in '" + certs.serverCert + "'");
  hash.erase(hash.find_last_not_of("\r\n") + 1);
  ASSERT_EQ(hash.size(), 8u) << hash;
  const std::string hashed = ca + "/" + hash + ".0";

  checkCertFilenameRehash();
  ASSERT_TRUE(fileExists(hashed));
  EXPECT_EQ(readFileText(hashed), readFileText(certs.serverCert));
  size_t entries = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(ca))
    ++entries;
  EXPECT_EQ(entries, 3u) << "peer.pem, notes.txt and the hash name";

  // An existing hash-named file is never changed.
  writeFileText(hashed, "kept\n");
  checkCertFilenameRehash();
  EXPECT_EQ(readFileText(hashed), "kept\n");
}

TEST_F(SharedTLSTest, EngineSelectionTexts) {
  setDebugMode(1);
  struct Case {
    int enable;
    const char *type;
    int flag;
    const char *text; // expected in the log, or null for none
  };
  // When enabled, the flag is 1 even when the named engine is unknown or fails to initialise.
  // "any" in any letter case is accepted without a log entry, and disabled gives 0 with no log.
  const Case cases[] = {
      {0, "any", 0, nullptr},
      {1, "any", 1, nullptr},
      {1, "ANYTHING", 1, nullptr},
      {1, "nosuch", 1, "The specified SSL hardware encryption engine (nosuch) is unknown"},
      {1, "dynamic", 1, "The SSL hardware encryption engine (dynamic) failed to initialize."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    // Engines are released first so each case starts with the flag at 0.
    releaseEncryptionEngines();
    setEnableHardwareEncryption(c.enable);
    setText(setSSLEngineType, c.type);
    LogMark mark;
    checkSetupEncryptionHardware();
    EXPECT_EQ(getEngineFlag(), c.flag);
    std::string log = mark.text();
    if (c.text != nullptr) {
      EXPECT_NE(log.find(c.text), std::string::npos) << log;
      EXPECT_NE(log.find("Message 10009:checkSetupEncryptionHardware:"), std::string::npos);
    } else {
      EXPECT_EQ(log.find("checkSetupEncryptionHardware"), std::string::npos) << log;
    }
  }
  releaseEncryptionEngines();
  EXPECT_EQ(getEngineFlag(), 0);
}

TEST_F(SharedTLSTest, LogSSLErrorAppendsQueuedErrorAndClearsQueue) {
  struct Case {
    int debug;
    int code;
    bool written;
  };
  // A negative code is written even in normal mode, and the positive 1305 only in debug mode. In
  // every case the queued library error is consumed.
  const Case cases[] = {{0, -1320, true}, {0, 1305, false}, {1, 1305, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    setDebugMode(c.debug);
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHERS_AVAILABLE);
    LogMark mark;
    logSSLError(c.code, "someFunction", "Something failed.");
    std::string log = mark.text();
    EXPECT_EQ(log.find("someFunction:Something failed.\nSSL Error Message:\nerror:") !=
                  std::string::npos,
              c.written)
        << log;
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  // Without a queued error the text stands alone.
  LogMark mark;
  // The fatal variant also adds its own -10301 "unrecoverable error" entry.
  logSSLFatalError(-10301, "someFunction", "Alone.");
  EXPECT_NE(mark.text().find("someFunction:Alone.\n"), std::string::npos);
  EXPECT_NE(mark.text().find("Error -10301:someFunction:unrecoverable error"), std::string::npos);
}

// The key lives as long as the process, and nothing else here asks for it:
// the first run of this test in a process sees it made, a repeated run gets
// the same key without a new one being made.
TEST_F(SharedTLSTest, TemporaryKeyIsMadeOnceAndKept) {
  // The static keeps the first key across repeated runs of this test within one process.
  static EVP_PKEY *madeBefore = nullptr;
  LogMark mark;
  EVP_PKEY *first = genTmpRSAKeyCallback(nullptr, 0, 512);
  // A request for 1024 bits still gets the 512-bit key made first.
  EVP_PKEY *second = genTmpRSAKeyCallback(nullptr, 0, 1024);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(EVP_PKEY_get_bits(second), 512);
  const std::string log = mark.text();
  const std::string entry = "Error -10300:genTmpRSAKeyCallback:Generating temporary RSA key.";
  if (madeBefore == nullptr) {
    ASSERT_NE(log.find(entry), std::string::npos) << log;
    EXPECT_EQ(log.find(entry), log.rfind(entry)) << "logged once";
  } else {
    EXPECT_EQ(first, madeBefore) << "made again";
    EXPECT_EQ(log.find(entry), std::string::npos) << "made again: " << log;
  }
  madeBefore = first;
}

TEST_F(SharedTLSTest, SeedFileWrittenPrivateAndPeerHostSlotWorks) {
  // Initialisation wrote random.dat into the temporary directory, non-empty and readable only by
  // its owner (mode 0600).
  ASSERT_TRUE(fileExists(dir.file("random.dat")));
  struct stat st {};
  ASSERT_EQ(stat(dir.file("random.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(isSharedTLSInitialised(), 1);

  ASSERT_GE(getPeerHostExIndex(), 0);
  CtxPtr ctx(newSSLContextWithCiphers());
  SSL *ssl = SSL_new(ctx.get());
  EXPECT_EQ(setPeerHostExData(ssl, "first.host"), 1);
  // A second call replaces the stored host, so only "second.host" is read back.
  EXPECT_EQ(setPeerHostExData(ssl, "second.host"), 1); // replaces, frees the first
  EXPECT_STREQ(static_cast<const char *>(SSL_get_ex_data(ssl, getPeerHostExIndex())),
               "second.host");
  // Null is refused with 0.
  EXPECT_EQ(setPeerHostExData(ssl, nullptr), 0);
  SSL_free(ssl);
}

} // namespace
