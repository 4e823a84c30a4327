// utils/common/paths.h — file tests, product directories, the companion
// programs' paths by program id, and files in the data directory.
//
// Owns: nothing; the data directory value lives in identity (setDataDir).
// Directories made here get mode 0755 whatever the umask, and are given to
// the product's service account when it exists.
#pragma once

#include <cstddef>

/// 1 when the file can be opened for reading, else 0.
int isFileReadable(const char *path);
/// 1 when the program id has a path and that file is readable.
int programFileExists(unsigned id);
/// 1 when path is non-empty and the process may write it (access W_OK).
int IsWriteable(const char *path);
/// Creates the directory (mode 0755; an existing one is left alone) and gives
/// it to the service account. Failures show later, when a file in it fails.
void makeProductDir(const char *path);

/// The companion program's file name for an id ("ftpd" for 1103), or NULL
/// when the id has none. Id 0 is the running program and has no file name.
const char *getProgramFileName(unsigned id);
/// Clears size bytes of buffer and writes the path of the program: id 0 the
/// program's own path (the scripts directory while none is set), other ids the
/// scripts directory, '/' and the file name, the directory cut so the whole
/// fits in size - 1 characters. An id without a file, or a name that cannot
/// fit, leaves the buffer empty. Returns buffer.
char *getProgramPath(unsigned id, char *buffer, size_t size);

/// Size of the blocks generateDatadirFilename returns.
constexpr size_t kDatadirPathSize = 513;
/// New 513-byte block (free with connFree) holding the path of name in
/// directory, or in the data directory, resolved on first use: Connector_mg's
/// DataDir, the top-level DataDir, $ORVANTA_DATADIR (each only when writable),
/// else <base>/orvanta_data/ with base the home directory (per user) or the
/// program directory (per machine), then the program directory, $TEMP/$TMP,
/// and /usr/lib/Orvanta/Kestil. The directories are created.
char *generateDatadirFilename(const char *name, const char *directory);
/// The same path of name in the data directory, copied into buffer (cleared
/// over size bytes, at most size - 1 characters; empty when unresolvable).
void generateDatadirFilename(const char *name, char *buffer, size_t size);
