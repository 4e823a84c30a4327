// tests/support/tls_test_env.h — small fixtures for the TLS set-up tests: a
// temporary directory, the error log read back from a file, the TLS settings
// pointed at that directory, and an in-memory handshake between two contexts.
#pragma once

#include <openssl/ssl.h>
#include <string>

#include "support/ipc_fixtures.h"
#include "support/log_mark.h"

using TempDir = TempDir;

/// Resets every TLS setting, then points the key, CA, random and fingerprint
/// cache files into |dir|, with an empty CA directory there.
void pointTLSSettingsAt(const TempDir &dir);

/// Result of an in-memory handshake.
struct HandshakeResult {
  bool ok = false;
  std::string version; // "TLSv1.2", "TLSv1.3"
  std::string cipher;  // OpenSSL cipher name
  bool encrypted = false;
};
/// Runs a handshake between a server and a client context over a memory BIO
/// pair. |peerHost|, when given, is stored on the client connection as the host
/// it connects to. Bounded: gives up when neither side makes progress.
HandshakeResult memoryHandshake(SSL_CTX *server, SSL_CTX *client, const char *peerHost = nullptr);

/// Runs a shell command and gives its standard output.
std::string runCommand(const std::string &command);
