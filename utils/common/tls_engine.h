// utils/common/tls_engine.h — the optional hardware encryption engine.
//
// Owns: the engine flag (1 while engines are loaded). The ENGINE interface is
// deprecated in OpenSSL 3, so tls_engine.cpp is the one file that uses it. It
// reads no setting and logs nothing: checkSetupEncryptionHardware
// (sharedtls.h) decides and reports.
#pragma once

enum EngineSetupResult : int {
  ENGINE_SETUP_OK = 0,
  ENGINE_SETUP_UNKNOWN,        // the library knows no engine of that name
  ENGINE_SETUP_INIT_FAILED,    // the engine would not initialise
  ENGINE_SETUP_DEFAULT_FAILED, // it could not be made the default
};

/// Loads the built-in engines and makes engineType the default for every
/// method (null, empty or "any": all of them). Sets the engine flag.
EngineSetupResult loadEncryptionEngine(const char *engineType);
/// 1 while engines are loaded.
int getEngineFlag();
/// Releases every loaded engine and clears the engine flag.
void releaseEncryptionEngines();
