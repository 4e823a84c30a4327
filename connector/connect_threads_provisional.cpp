// connector/connect_threads_provisional.cpp — stand-ins for
// connect_threads_pending.h until the run action's module lands: sslContext
// as a plain atomic pointer, and the failure classification of the listening
// transport.
//
// XXX: delete each stand-in as its module's definition arrives.
#include "connector/connect_threads_pending.h"

#include <atomic>
#include <openssl/err.h>

namespace {
std::atomic<SSL_CTX *> sslContext{nullptr};
} // namespace

SSL *newTunnelConnection() {
  SSL_CTX *context = sslContext.load(std::memory_order_acquire);
  return context != nullptr ? SSL_new(context) : nullptr;
}

void setSSLContext(SSL_CTX *context) { sslContext.store(context, std::memory_order_release); }

int classifySSLFailure(SSL *ssl, int result, int *savedErrno) {
  int cls = SSL_get_error(ssl, result);
  unsigned long first = ERR_peek_error();
  if (cls == SSL_ERROR_SSL && ERR_GET_LIB(first) == ERR_LIB_SSL &&
      ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING &&
      ERR_peek_last_error() == first) {
    // A peer that closed without close-notify: the older library reported it
    // as a system-call error with errno 0, and the texts follow that.
    ERR_clear_error();
    cls = SSL_ERROR_SYSCALL;
    if (savedErrno != nullptr)
      *savedErrno = 0;
  }
  return cls;
}
