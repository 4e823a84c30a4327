// tests/support/ipc_fixtures.h — small fixtures for socket and stream IPC tests.
//
// A private temporary directory per test that also receives the error log,
// reading that log back, loopback listeners on free ports, and a bounded wait
// for a child process.
#pragma once

#include <string>
#include <sys/types.h>

/// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
/// destruction.
class IpcTempDir {
public:
  IpcTempDir();
  ~IpcTempDir();
  IpcTempDir(const IpcTempDir &) = delete;
  IpcTempDir &operator=(const IpcTempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

/// Points the error log at dir/Tolvasen.log (closing any stream open before).
void logToDir(const IpcTempDir &dir);
/// The whole text of the error log in dir ("" when absent); flushes first.
std::string readLog(const IpcTempDir &dir);
/// Whole file text, or "" when it cannot be read.
std::string readFileText(const std::string &path);
/// Writes text to path (mode 0644); returns true on success.
bool writeFileText(const std::string &path, const std::string &text);
bool fileExists(const std::string &path);

/// A TCP listener on 127.0.0.1 on a port the kernel picked; returns the
/// socket and stores the port. -1 on failure.
int listenOnLoopback(unsigned short *port);
/// A blocking TCP connection to 127.0.0.1:port, or -1.
int connectToLoopback(unsigned short port);

/// Waits at most timeoutMs for the child to end; returns its wait status, or
/// -1 on time-out (the child is then killed and reaped).
int waitChild(pid_t pid, int timeoutMs);
