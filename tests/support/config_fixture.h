// tests/support/config_fixture.h — file helpers of the configuration tests:
// atomic replacement, inode and mode (the directory and whole-file helpers
// are in files.h).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/files.h"

/// Replaces the file's content through a new file renamed into place, as an
/// editor that saves atomically does (the file gets a new inode).
inline void replaceFile(const std::string &path, const std::string &content) {
  std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::rename(temp, path);
}

inline ino_t inodeOf(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline mode_t modeOf(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
