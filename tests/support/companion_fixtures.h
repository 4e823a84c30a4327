// tests/support/companion_fixtures.h — companion programs for tests: a
// program directory whose bin/scripts holds stand-in scripts under the
// product's file names, a FIFO the stand-ins record into, and bounded waits on
// the processes they become.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "support/runtime_fixtures.h"

/// A temporary program directory (Programdir of the fake settings, which it
/// installs as the settings reader) with an empty bin/scripts.
class CompanionDir {
public:
  CompanionDir();
  ~CompanionDir();
  CompanionDir(const CompanionDir &) = delete;
  CompanionDir &operator=(const CompanionDir &) = delete;
  const std::string &path() const { return tmp_.path(); }
  std::string file(const std::string &name) const { return tmp_.file(name); }
  /// Copies tests/support/companions/|script| to bin/scripts/|fileName| with
  /// |mode|. Returns the installed path.
  std::string install(const std::string &fileName, const std::string &script, int mode = 0755);

private:
  TempDir tmp_;
};

/// A FIFO that stand-ins append lines to (through $COMPANION_RECORD, which it
/// sets while it lives). A writer end is held open, so lines from several
/// short-lived writers queue up and no reader ever sees a premature end.
class RecordFifo {
public:
  explicit RecordFifo(const std::string &path);
  ~RecordFifo();
  RecordFifo(const RecordFifo &) = delete;
  RecordFifo &operator=(const RecordFifo &) = delete;
  /// The next |count| lines, each without its line feed; fewer when they do
  /// not arrive within |timeoutMs| in all.
  std::vector<std::string> lines(size_t count, int timeoutMs = 10000);
  /// Lines up to and including one equal to |last|.
  std::vector<std::string> linesUntil(const std::string &last, int timeoutMs = 10000);
  /// Whether any byte arrives within |timeoutMs|.
  bool anyWithin(int timeoutMs);

private:
  std::string path_, buffered_, oldRecord_;
  bool hadRecord_ = false;
  int readFd_ = -1, writeFd_ = -1;
};

/// Ends the process |pid| (a child of this test or not) with SIGKILL and
/// waits up to |timeoutMs| for it to be gone; reaps it when it is ours.
bool killAndWait(pid_t pid, int timeoutMs = 5000);
/// Waits up to |timeoutMs| for |pid| to end by itself (reaped when ours).
bool waitGone(pid_t pid, int timeoutMs);
/// Splits |text| at |separator|.
std::vector<std::string> splitText(const std::string &text, char separator);
