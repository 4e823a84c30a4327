// utils/common/tls_engine.cpp — the ENGINE calls, with their deprecation
// warnings silenced here only. OpenSSL 3's built-in engine list holds little
// ("dynamic"), and the library picks CPU acceleration by itself, so this keeps
// the configuration's meaning rather than adding speed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "utils/common/tls_engine.h"

#include <atomic>
#include <openssl/engine.h>
#include <strings.h>

namespace {
std::atomic<int> engineFlag{0};
} // namespace

int getEngineFlag() { return engineFlag.load(); }

EngineSetupResult loadEncryptionEngine(const char *engineType) {
#ifndef OPENSSL_NO_ENGINE
  ENGINE_load_builtin_engines();
  engineFlag.store(1);
  if (engineType == nullptr || engineType[0] == '\0' || strncasecmp(engineType, "any", 3) == 0) {
    ENGINE_register_all_complete();
    return ENGINE_SETUP_OK;
  }
  ENGINE *engine = ENGINE_by_id(engineType);
  if (engine == nullptr)
    return ENGINE_SETUP_UNKNOWN;
  EngineSetupResult result = ENGINE_SETUP_OK;
  if (ENGINE_init(engine) == 0) {
    result = ENGINE_SETUP_INIT_FAILED;
  } else {
    if (ENGINE_set_default(engine, ENGINE_METHOD_ALL) == 0)
      result = ENGINE_SETUP_DEFAULT_FAILED;
    ENGINE_finish(engine);
  }
  ENGINE_free(engine);
  return result;
#else
  (void)engineType;
  return ENGINE_SETUP_OK;
#endif
}

void releaseEncryptionEngines() {
#ifndef OPENSSL_NO_ENGINE
  ENGINE_cleanup();
#endif
  engineFlag.store(0);
}
