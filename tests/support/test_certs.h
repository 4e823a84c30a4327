// tests/support/test_certs.h — certificates and TLS contexts for tests.
//
// Owns: one temporary directory per process and kind of key, made on first
// use and never removed while the process runs (tests of several threads share
// it). It holds a test CA, two leaves signed by it ("server" and "client") and
// an unrelated self-signed certificate ("unknown"), each as <name>.pem (the
// certificate) and <name>.key (its private key), all PEM. Nothing here reaches
// the network; the contexts are plain OpenSSL objects with TLS 1.2 as the
// lowest version.
#pragma once

#include <openssl/ssl.h>
#include <string>

enum class TestKeyKind { ec, rsa };

struct TestCerts {
  std::string dir;                     // directory holding every file below
  std::string caCert, caKey;           // the test CA (self-signed)
  std::string serverCert, serverKey;   // leaf signed by the CA, CN "127.0.0.1"
  std::string clientCert, clientKey;   // leaf signed by the CA, CN "test client"
  std::string unknownCert, unknownKey; // self-signed, not known to anybody
};

/// The process's certificates of the given key kind, generated on first call
/// (thread-safe). EC P-256 keys are quick; RSA keys are 2048 bits.
const TestCerts &getTestCerts(TestKeyKind kind = TestKeyKind::ec);

/// A server context with |certFile|/|keyFile| (default: the server leaf). When
/// |verifyClient| is set it asks for a client certificate and accepts only
/// ones signed by the test CA. Returns null on failure (reported by gtest).
SSL_CTX *makeTestServerCtx(const TestCerts &certs, bool verifyClient = false,
                           const std::string &certFile = {}, const std::string &keyFile = {});
/// A client context. With |verifyServer| it trusts the test CA only; with
/// |withClientCert| it presents the client leaf.
SSL_CTX *makeTestClientCtx(const TestCerts &certs, bool verifyServer = true,
                           bool withClientCert = false);

/// Connects a client and a server TLS object over a fresh 127.0.0.1 TCP
/// connection (port found at run time) and completes the handshake within
/// |timeoutMs|. The descriptors are blocking afterwards and belong to the SSL
/// objects' callers (SSL_get_fd). Returns true on success.
bool makeTlsPair(SSL_CTX *serverCtx, SSL_CTX *clientCtx, SSL **server, SSL **client,
                 int timeoutMs = 10000);
/// Frees an SSL object made by makeTlsPair and closes its descriptor.
void freeTlsEnd(SSL *ssl);
