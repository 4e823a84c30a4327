// utils/common/os_utils.h — operating-system helpers of the runtime: regular
// expressions, terminal tests, file tests and ownership, the current user,
// daemonizing and starting programs, and fcntl lock files.
//
// Owns: the service account's ids (looked up until found) and the pid of the
// last runShellOnTty child.
//
// File modes: the daemon runs with umask 022, so files it creates without an
// explicit mode are 0644 and directories 0755; secrets are created 0600 by
// their owners.
//
// Lock-file hazard: fcntl locks belong to the process, and closing ANY
// descriptor of the locked file drops them all. Never open a lock file that
// this process holds a second time.
#pragma once

#include <cstddef>
#include <regex.h>
#include <sys/stat.h>
#include <sys/types.h>

/// Clears regexBuffer and compiles pattern (extended, no sub-matches). The
/// buffer, or NULL when it does not compile (the buffer then needs no free).
regex_t *compileRegex(regex_t *regexBuffer, const char *pattern);
/// 1 when text matches anywhere, else 0 (also for NULL).
int execRegex(const regex_t *regex, const char *text);
/// Compile, match, free: 0/1.
int regexMatches(const char *text, const char *pattern);
/// Whether name holds a BSD pseudo-terminal name "/tty[p-e][0-9a-f]".
int isPtyName(const char *name);

/// Opens path (5 s limit, never as controlling terminal) and asks isatty (2 s).
/// 0 with errno EBADF for NULL, ENOTTY for a device that is no terminal.
int isTtyPath(const char *path, int openFlags);
/// Opens path non-blocking (5 s) and reads its terminal attributes (3 s). 1/0.
int isTerminalDevice(const char *path);
/// The terminal's path for fd in a per-thread buffer, or "".
const char *getTtyName(int fd);

/// Inode number, or -1 for NULL, an empty path or a failed stat.
long long getFileInode(const char *path);
int fileExists(const char *path);
int isDirectory(const char *path);
int isSymlink(const char *path);
/// mkdir (an existing entry is accepted), then chown. 1 when chown succeeds.
int makeOwnedDir(const char *path, mode_t mode, uid_t uid, gid_t gid);
/// Called with the file's status; non-zero refuses the file.
using FileStatPredicate = int (*)(const struct stat *status);
/// -2 NULL/empty; -1 stat fails; -5 the predicate refuses; flags 1: -3 when the
/// owner is not uid; flags 2: -4 when the group is not gid; flags 4: -5 unless
/// every bit of modeBits is set; else 0.
int checkFileOwnerAndMode(const char *path, int flags, uid_t uid, gid_t gid, mode_t modeBits,
                          FileStatPredicate predicate);
/// Waits n tenths of a second (1 ms for n <= 0).
void sleepTenths(int n);

/// Detaches the process: fork (the parent leaves with status 0), a new
/// session, directory "/", umask 022, descriptors 0..2 on /dev/null; with
/// closeDescriptors every other descriptor is closed too. 0, or -1 when the
/// fork fails.
int daemonize(int closeDescriptors);
/// Runs "/bin/sh -c command" on the controlling terminal of standard input as
/// root or, with asRealUser, as the real user, and waits. The exit status
/// (0..255), or -1 on failure, when a signal ended it, or when SIGCHLD is
/// ignored (the kernel then reaps the child and no status exists).
int runShellOnTty(const char *programName, const char *command, int asRealUser,
                  int newProcessGroup);
int runShellOnTtyAsUser(const char *programName, const char *command);
/// Starts path with argv in its own session (directory "/", descriptors 0..2
/// on /dev/null, no others) without waiting. 0, or -1 on failure.
int spawnDetached(const char *path, char *const argv[]);

/// fcntl(fd, command, &lock) with a struct flock of the given fields.
int fcntlLock(int fd, int command, short type, off_t start, short whence, off_t length);
/// Opens (O_RDWR | O_CREAT, mode) and write-locks the whole file without
/// waiting. The descriptor, or -1 NULL/empty path, -2 open failed, -4
/// interrupted, -5 held by another process.
int openAndLock(const char *path, mode_t mode);
/// Releases the lock and closes. 0, -6 interrupted, -7 failed or fd < 0.
int unlockAndClose(int fd);
/// unlockAndClose, then removes path. -8 when path is NULL or removal fails.
int unlockCloseAndUnlink(int fd, const char *path);
