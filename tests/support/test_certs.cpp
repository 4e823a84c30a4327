// tests/support/test_certs.cpp — run-time generation of the test PKI.
#include "support/test_certs.h"

#include "support/files.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Deleters that let unique_ptr free OpenSSL keys and certificates.
struct KeyFree {
  void operator()(EVP_PKEY *k) const noexcept { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509 *c) const noexcept { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// The result is an RSA 2048-bit key or an EC P-256 key. A failure gives a null pointer, which
// generate() checks.
KeyPtr makeKey(TestKeyKind kind) {
  if (kind == TestKeyKind::rsa)
    return KeyPtr(EVP_RSA_gen(2048));
  return KeyPtr(EVP_EC_gen("P-256"));
}

// The context names both issuer and subject, so extensions that refer to either can be built.
// X509_add_ext stores its own copy, so the built extension is freed here. An extension that fails
// to build is skipped without notice.
void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext != nullptr) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// Builds a certificate for |key| named |cn|; signed by |issuerKey| under
// |issuer|, or self-signed when |issuer| is null.
CertPtr makeCert(EVP_PKEY *key, const char *cn, long serial, X509 *issuer, EVP_PKEY *issuerKey,
                 bool isCa) {
  CertPtr cert(X509_new());
  // Version 2 is zero-based and means an X.509 v3 certificate, which the extensions need. The
  // certificate is valid from an hour ago, which absorbs small clock differences, for 30 days.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("Connector Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn),
                             -1, -1, 0);
  // With no issuer, the certificate names itself as issuer and is signed with its own key.
  X509 *issuerCert = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  if (isCa) {
    addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), issuerCert, NID_basic_constraints, "CA:FALSE");
    addExtension(cert.get(), issuerCert, NID_subject_alt_name, "IP:127.0.0.1");
  }
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0)
    return nullptr;
  return cert;
}

bool writePem(const std::string &path, X509 *cert, EVP_PKEY *key) {
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr)
    return false;
  // The certificate is written when given, otherwise the private key, unencrypted. The result of
  // fclose counts too, so a failed flush fails the write.
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ok = std::fclose(f) == 0 && ok;
  // Key files are limited to the owner.
  if (key != nullptr)
    ::chmod(path.c_str(), 0600);
  return ok;
}

// Makes a fresh directory under TMPDIR (or /tmp) and four keys of the requested kind. The CA is
// self-signed (serial 1). Server and client are signed by the CA (serials 2 and 3). The unknown
// peer is self-signed (serial 4). Any failure returns false, and the && chain stops at the first
// file that fails to write.
bool generate(TestCerts &out, TestKeyKind kind) {
  const char *tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/certs.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr)
    return false;
  removeAtExit(templ); // private keys never outlive the run
  out.dir = templ;
  KeyPtr caKey = makeKey(kind), serverKey = makeKey(kind), clientKey = makeKey(kind),
         unknownKey = makeKey(kind);
  if (!caKey || !serverKey || !clientKey || !unknownKey)
    return false;
  CertPtr ca = makeCert(caKey.get(), "Connector Test CA", 1, nullptr, nullptr, true);
  if (!ca)
    return false;
  CertPtr server = makeCert(serverKey.get(), "127.0.0.1", 2, ca.get(), caKey.get(), false);
  CertPtr client = makeCert(clientKey.get(), "test client", 3, ca.get(), caKey.get(), false);
  // The unknown peer's certificate is outside the CA chain, so verification against ca.pem rejects
  // it.
  CertPtr unknown = makeCert(unknownKey.get(), "unknown peer", 4, nullptr, nullptr, false);
  if (!server || !client || !unknown)
    return false;
  auto path = [&](const char *name) { return out.dir + "/" + name; };
  out.caCert = path("ca.pem");
  out.caKey = path("ca.key");
  out.serverCert = path("server.pem");
  out.serverKey = path("server.key");
  out.clientCert = path("client.pem");
  out.clientKey = path("client.key");
  out.unknownCert = path("unknown.pem");
  out.unknownKey = path("unknown.key");
  return writePem(out.caCert, ca.get(), nullptr) && writePem(out.caKey, nullptr, caKey.get()) &&
         writePem(out.serverCert, server.get(), nullptr) &&
         writePem(out.serverKey, nullptr, serverKey.get()) &&
         writePem(out.clientCert, client.get(), nullptr) &&
         writePem(out.clientKey, nullptr, clientKey.get()) &&
         writePem(out.unknownCert, unknown.get(), nullptr) &&
         writePem(out.unknownKey, nullptr, unknownKey.get());
}

// Shared context settings. TLS 1.2 is the minimum. Session tickets are off, so TLS 1.3 sends no
// ticket records after the handshake. Renegotiation is refused. With AUTO_RETRY cleared, a read
// that finds only non-application records returns a want-read error instead of retrying inside the
// library.
SSL_CTX *newContext(const SSL_METHOD *method) {
  SSL_CTX *ctx = SSL_CTX_new(method);
  if (ctx == nullptr)
    return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
  return ctx;
}

void setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

} // namespace

// One set of files per key kind, generated lazily under a mutex. done is set before generating, so
// a failed generation is reported once and never retried, and later callers get the same, possibly
// unfilled, paths.
const TestCerts &getTestCerts(TestKeyKind kind) {
  static std::mutex lock;
  static TestCerts ec, rsa;
  static bool ecDone = false, rsaDone = false;
  std::lock_guard<std::mutex> guard(lock);
  TestCerts &certs = kind == TestKeyKind::rsa ? rsa : ec;
  bool &done = kind == TestKeyKind::rsa ? rsaDone : ecDone;
  if (!done) {
    done = true;
    EXPECT_TRUE(generate(certs, kind)) << "test certificate generation failed";
  }
  return certs;
}

// An empty certFile or keyFile falls back to the server's own files. With verifyClient, the
// handshake fails unless the client presents a certificate that verifies against the test CA.
SSL_CTX *makeTestServerCtx(const TestCerts &certs, bool verifyClient, const std::string &certFile,
                           const std::string &keyFile) {
  SSL_CTX *ctx = newContext(TLS_server_method());
  if (ctx == nullptr)
    return nullptr;
  const std::string &cert = certFile.empty() ? certs.serverCert : certFile;
  const std::string &key = keyFile.empty() ? certs.serverKey : keyFile;
  bool ok = SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
  if (ok && verifyClient) {
    ok = SSL_CTX_load_verify_locations(ctx, certs.caCert.c_str(), nullptr) == 1;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  EXPECT_TRUE(ok) << "server context set-up failed";
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The server's chain is checked against ca.pem only when verifyServer is set, and the client
// certificate is loaded only when withClientCert is set. A set-up failure frees the context and
// returns null.
SSL_CTX *makeTestClientCtx(const TestCerts &certs, bool verifyServer, bool withClientCert) {
  SSL_CTX *ctx = newContext(TLS_client_method());
  if (ctx == nullptr)
    return nullptr;
  bool ok = true;
  if (verifyServer) {
    ok = SSL_CTX_load_verify_locations(ctx, certs.caCert.c_str(), nullptr) == 1;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (ok && withClientCert)
    ok = SSL_CTX_use_certificate_file(ctx, certs.clientCert.c_str(), SSL_FILETYPE_PEM) == 1 &&
         SSL_CTX_use_PrivateKey_file(ctx, certs.clientKey.c_str(), SSL_FILETYPE_PEM) == 1;
  EXPECT_TRUE(ok) << "client context set-up failed";
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// One thread drives both handshakes. The sockets are non-blocking, so a step that needs the peer
// returns want-read or want-write instead of hanging. Each round steps both ends, then polls for
// up to 10 ms. Both sockets are made blocking again before returning.
bool makeTlsPair(SSL_CTX *serverCtx, SSL_CTX *clientCtx, SSL **server, SSL **client,
                 int timeoutMs) {
  *server = nullptr;
  *client = nullptr;
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 1) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    if (lfd >= 0)
      ::close(lfd);
    return false;
  }
  int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (cfd < 0 || ::connect(cfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(lfd);
    if (cfd >= 0)
      ::close(cfd);
    return false;
  }
  int sfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  if (sfd < 0) {
    ::close(cfd);
    return false;
  }
  // TCP_NODELAY sends small handshake and test records at once rather than holding them back.
  int one = 1;
  ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setNonBlocking(cfd, true);
  setNonBlocking(sfd, true);
  SSL *s = SSL_new(serverCtx), *c = SSL_new(clientCtx);
  SSL_set_fd(s, sfd);
  SSL_set_fd(c, cfd);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  bool sDone = false, cDone = false, failed = false;
  // waited counts only 10 ms rounds, so the bound is approximate. For example, timeoutMs=2000
  // allows at most 200 rounds.
  for (int waited = 0; !(sDone && cDone) && !failed && waited < timeoutMs; waited += 10) {
    for (auto [ssl, done] : {std::pair<SSL *, bool *>{s, &sDone}, {c, &cDone}}) {
      if (*done)
        continue;
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
        continue;
      }
      int e = SSL_get_error(ssl, r);
      // Any error other than wanting more I/O, such as a failed certificate check, ends the whole
      // handshake.
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
        failed = true;
    }
    pollfd fds[2] = {{sfd, POLLIN, 0}, {cfd, POLLIN, 0}};
    if (!(sDone && cDone) && !failed)
      ::poll(fds, 2, 10);
  }
  // A failed handshake leaves entries in this thread's OpenSSL error queue. Clearing them keeps
  // them out of later error checks.
  ERR_clear_error();
  setNonBlocking(cfd, false);
  setNonBlocking(sfd, false);
  // SSL_set_fd tied each socket to its SSL, so freeTlsEnd releases both ends together with their
  // sockets.
  if (!(sDone && cDone)) {
    freeTlsEnd(s);
    freeTlsEnd(c);
    return false;
  }
  *server = s;
  *client = c;
  return true;
}

void freeTlsEnd(SSL *ssl) {
  if (ssl == nullptr)
    return;
  // The descriptor is read before SSL_free. The socket BIO that SSL_set_fd creates does not close
  // its descriptor, so it is closed here.
  int fd = SSL_get_fd(ssl);
  SSL_free(ssl);
  if (fd >= 0)
    ::close(fd);
}
