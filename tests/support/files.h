// tests/support/files.h — a private temporary directory and whole-file reads
// and writes, for every test that touches files.
#pragma once

#include <string>

/// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
/// destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

/// Removes the directory with its contents when this test process ends
/// (normally: at exit), never in a child that it forked.
void removeAtExit(const std::string &dir);

/// The whole file, or "" when it cannot be read.
std::string readFileText(const std::string &path);
/// Writes text to path in place (created 0644, or truncated: the inode
/// stays). True on success.
bool writeFileText(const std::string &path, const std::string &text);
bool fileExists(const std::string &path);
/// How many descriptors this process has open (the entries of /proc/self/fd,
/// the reading's own included).
int openDescriptors();
