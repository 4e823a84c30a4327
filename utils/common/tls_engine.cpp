// utils/common/tls_engine.cpp — the ENGINE calls, with their deprecation
// warnings silenced here only. OpenSSL 3's built-in engine list holds little
// ("dynamic"), and the library picks CPU acceleration by itself, so this keeps
// the configuration's meaning and its log texts rather than adding speed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "utils/common/tls_engine.h"

#include <atomic>
#include <cstdio>
#include <openssl/engine.h>
#include <strings.h>

#include "utils/common/msg_codes.h"
#include "utils/common/sharedtls.h"

namespace {
std::atomic<int> engineFlag{0};

// The texts name the engine; written at 10009, so in debug mode only.
#define LOG_ENGINE_TEXT(format, engineType)                                                        \
  do {                                                                                             \
    char text_[kTLSTextSize + 160];                                                                \
    std::snprintf(text_, sizeof text_, format, engineType);                                        \
    logSSLError(MSG_SSL_SETUP_TRACE, "checkSetupEncryptionHardware", text_);                       \
  } while (0)
} // namespace

int getEngineFlag() { return engineFlag.load(); }

void checkSetupEncryptionHardware() {
  char engineType[kTLSTextSize];
  getSSLEngineType(engineType, sizeof engineType);
  if (getEnableHardwareEncryption() == 0)
    return;
#ifndef OPENSSL_NO_ENGINE
  ENGINE_load_builtin_engines();
  engineFlag.store(1);
  if (engineType[0] == '\0' || strncasecmp(engineType, "any", 3) == 0) {
    ENGINE_register_all_complete();
    return;
  }
  ENGINE *engine = ENGINE_by_id(engineType);
  if (engine == nullptr) {
    LOG_ENGINE_TEXT("The specified SSL hardware encryption engine (%s) is unknown to the OpenSSL "
                    "library.  Using default software encryption engine.",
                    engineType);
    return;
  }
  if (ENGINE_init(engine) == 0) {
    LOG_ENGINE_TEXT("The SSL hardware encryption engine (%s) failed to initialize.  Likely the "
                    "required hardware is not installed.",
                    engineType);
  } else {
    if (ENGINE_set_default(engine, ENGINE_METHOD_ALL) == 0)
      LOG_ENGINE_TEXT("Could not set SSL hardware encryption engine (%s) as default.", engineType);
    ENGINE_finish(engine);
  }
  ENGINE_free(engine);
#endif
}

void releaseEncryptionEngines() {
#ifndef OPENSSL_NO_ENGINE
  ENGINE_cleanup();
#endif
  engineFlag.store(0);
}
