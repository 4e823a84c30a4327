// connector/connect_threads_pending.h — what the TLS client tunnels need from
// the run action and the listening transport: the process's TLS context and
// the classification of a failed TLS call.
//
// Each function keeps the name its owning module gives it.
// connect_threads_provisional.cpp holds minimal stand-ins; each is replaced by
// the owning module's definition when that lands.
#pragma once

#include <openssl/ssl.h>

/// A new TLS connection object from sslContext, or null when there is none.
SSL *newTunnelConnection();
/// Stores |context| as sslContext (the run action; tests). Not owned here.
void setSSLContext(SSL_CTX *context);

/// The class of a failed TLS call, with a peer's close without close-notify
/// ("unexpected eof") counted as the system-call class with errno 0 and the
/// error queue emptied. savedErrno is errno right after the call; it is
/// replaced by 0 in that case.
int classifySSLFailure(SSL *ssl, int result, int *savedErrno);
