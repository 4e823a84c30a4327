// utils/common/runtime_provisional.h — stand-ins for runtime calls that the
// socket and stream IPC code needs before the runtime module provides them.
//
// Owns: nothing. Each function here does the minimum its real counterpart
// does; once the runtime's own errno logger, host name and data directory
// exist, callers switch to them and this file goes away.
#pragma once

#include <cstddef>

/// Errno logger: reads errno first and writes "%s, errno=%d (%s - %s)." under
/// the caller's function and code, leaving out the transient errors while
/// debugMode is 0. errno is unchanged afterwards.
void provisionalLogErrnoText(const char *function, const char *text, int code);

/// The host's name (gethostname), cleared and cut to size - 1.
void provisionalGetLocalHostName(char *buffer, size_t size);

/// The data directory with a trailing '/': $ORVANTA_DATADIR when set, else
/// $HOME/orvanta_data/. Cleared and cut to size - 1.
void provisionalGetDataDirectory(char *buffer, size_t size);
