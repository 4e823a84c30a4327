// utils/common/tls_engine.h — the optional hardware encryption engine.
//
// Owns: the engine flag (1 while engines are loaded), read through
// getEngineFlag and set by checkSetupEncryptionHardware (sharedtls.h). The
// ENGINE interface is deprecated in OpenSSL 3, so tls_engine.cpp is the one
// file that uses it.
#pragma once

/// Releases every loaded engine and clears the engine flag.
void releaseEncryptionEngines();
