// connector/transport/tls_context.cpp — the process's TLS context and the
// classification of failed TLS calls.
#include "connector/transport/tls_context.h"

#include <cstdint>
#include <mutex>
#include <openssl/err.h>

#include "connector/base/connector_log.h"
#include "connector/base/process_state.h"
#include "utils/common/certs.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sharedtls.h"

namespace {
// sslContextMutex: guards sslContext, so that the accept loop's SSL_new and
// the shutdown sequence's free never overlap.
std::mutex &sslContextMutex() {
  static auto *m = new std::mutex; // never destroyed
  return *m;
}
SSL_CTX *sslContext = nullptr;

} // namespace

void initOpenSSLContext(int isServer, int waitMs) {
  initSharedTLS();
  SSL_CTX *context = newSSLContextWithCiphers();
  if (setSSLContextKeysAndVerify(context, isServer, waitMs) == 0) {
    SSL_CTX_free(context);
    exitConnector(-1);
  }
  if (getDebugMode() > 6)
    logConnectorErrorF(MSG_RUN_ACTION_TRACE, "initOpenSSLContext",
                       "Leaving initOpenSSLContext() with SSL_CTX=0x%x.",
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(context)));
  setSSLContext(context);
}

void setSSLContext(SSL_CTX *context) {
  std::lock_guard lock(sslContextMutex());
  sslContext = context;
}

SSL *newTunnelConnection() {
  SSL *ssl = nullptr;
  {
    std::lock_guard lock(sslContextMutex());
    if (sslContext != nullptr)
      ssl = SSL_new(sslContext);
  }
  if (ssl != nullptr) {
    // Each read of the socket takes in as many records as have arrived.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, kTunnelReadBufferSize);
  }
  return ssl;
}

void releaseSSLContextForExit() {
  std::lock_guard lock(sslContextMutex());
  if (sslContext == nullptr)
    return;
  // Live connections hold their own references; the context goes with the last.
  SSL_CTX_free(sslContext);
  checkShutdownEncryptionHardware();
  sslContext = nullptr;
}

int classifySSLFailure(SSL *ssl, int result, int *savedErrno) {
  int cls = SSL_get_error(ssl, result);
  unsigned long first = ERR_peek_error();
  if (cls == SSL_ERROR_SSL && ERR_GET_LIB(first) == ERR_LIB_SSL &&
      ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING &&
      ERR_peek_last_error() == first) {
    // A peer that closed without close-notify: the older library reported it
    // as a system-call error with errno 0, and the codes follow that.
    ERR_clear_error();
    cls = SSL_ERROR_SYSCALL;
    if (savedErrno != nullptr)
      *savedErrno = 0;
  }
  return cls;
}
