// connector/transport/tls_context.h — the process's one TLS context and the
// classification of a failed TLS call.
//
// Owns: sslContext (made by the run action before any tunnel, freed by the
// shutdown sequence under its own lock, so a thread making a connection from
// it never meets a freed context).
#pragma once

#include <memory>
#include <openssl/ssl.h>

/// initSharedTLS, the context with the cipher list, keys and verification.
/// A listening side without a usable certificate ends the process (-1).
void initOpenSSLContext(int isServer, int waitMs);
/// Owns a TLS connection object until it is released to its tunnel.
struct SslFree {
  void operator()(SSL *ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

/// The TLS read buffer of a tunnel's connection: one read of the socket takes
/// in every record that has arrived, up to this much.
constexpr size_t kTunnelReadBufferSize = 64 * 1024;

/// A new TLS connection object from sslContext, or null when there is none.
/// It reads ahead into a buffer of kTunnelReadBufferSize.
SSL *newTunnelConnection();
/// Frees sslContext (shutdown sequence) and tears the TLS set-up down.
void releaseSSLContextForExit();
/// Stores |context| as sslContext (the run action; tests).
void setSSLContext(SSL_CTX *context);

/// The class of a failed TLS call, with a peer's close without close-notify
/// ("unexpected eof") counted as the system-call class with errno 0 and the
/// error queue emptied. savedErrno is errno right after the call; it is
/// replaced by 0 in that case.
int classifySSLFailure(SSL *ssl, int result, int *savedErrno);
