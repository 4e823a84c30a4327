// Tests of program paths, the data directory and product directories.
#include "utils/common/error_log.h"
#include "utils/common/paths.h"
#include "utils/common/runtime_settings.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>

#include "support/runtime_fixtures.h"
#include "utils/common/identity.h"
#include "utils/common/memory.h"

namespace {

class PathsTest : public ::testing::Test {
protected:
  // Settings reads go to the fakeSettings map, and the stored data directory is cleared so each
  // test resolves it afresh.
  void SetUp() override {
    fakeSettings().clear();
    setSettingsTextReaderForTest(fakeSettingsReader);
    setDataDir("", 1);
  }
  // Restores the real settings reader, the data directory, the run mode and the program name so
  // later tests start from defaults.
  void TearDown() override {
    setSettingsTextReaderForTest(nullptr);
    setDataDir("", 1);
    setRunMode(0);
    setProgramName(nullptr);
  }
  // The data-directory file for name, as a string (the block is freed).
  static std::string dataFile(const char *name) {
    // The returned block is allocated; its text is copied before connFree releases it.
    char *block = generateDatadirFilename(name, nullptr);
    std::string path = block;
    connFree(block);
    return path;
  }
  TempDir tmp;
};

TEST_F(PathsTest, ProgramPathTable) {
  fakeSettings()["Programdir"] = "/usr/lib/Orvanta/Kestil";
  char path[256];
  EXPECT_STREQ(getProgramPath(1103, path, sizeof path), "/usr/lib/Orvanta/Kestil/bin/scripts/ftpd");
  EXPECT_STREQ(getProgramPath(1106, path, sizeof path), "");
  EXPECT_STREQ(getProgramPath(4, path, sizeof path),
               "/usr/lib/Orvanta/Kestil/bin/scripts/connector_rc");
  // Size 20: "/usr/lib/Orvan" (14) plus "/ftpd" (5) plus the terminator fills it exactly, so only
  // the directory part is cut.
  EXPECT_STREQ(getProgramPath(1103, path, 20), "/usr/lib/Orvan/ftpd")
      << "directory cut, name whole";
  EXPECT_STREQ(getProgramPath(1203, path, 10), "") << "name cannot fit";
  static const char kSelf[] = "/opt/bin/connector";
  setProgramName(kSelf);
  EXPECT_STREQ(getProgramPath(0, path, sizeof path), kSelf);
  // Id 0 gives the name set with setProgramName, cut to size - 1 characters: size 5 keeps "/opt".
  EXPECT_STREQ(getProgramPath(0, path, 5), "/opt") << "terminated within size";
}

TEST_F(PathsTest, ProgramFileExistsNeedsAReadableFile) {
  fakeSettings()["Programdir"] = tmp.path();
  ASSERT_EQ(::mkdir(tmp.file("bin").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.file("bin/scripts").c_str(), 0755), 0);
  // 1204 stays 0 until its file exists under bin/scripts; 1106 has no program name, so it is never
  // found.
  EXPECT_EQ(programFileExists(1204), 0);
  ASSERT_TRUE(writeFileText(tmp.file("bin/scripts/x11vnc"), "#!/bin/sh\n"));
  EXPECT_EQ(programFileExists(1204), 1);
  EXPECT_EQ(programFileExists(1106), 0);
}

TEST_F(PathsTest, PerUserDataDirectoryIsUnderHome) {
  EnvGuard home("HOME", tmp.path().c_str());
  EnvGuard env("ORVANTA_DATADIR", nullptr);
  setRunMode(1);
  // With umask 0, a directory mode of 0755 shows the mode is set by the code and not left to the
  // umask.
  mode_t old = ::umask(0);
  std::string keys = dataFile("keys.pem");
  ::umask(old);
  EXPECT_EQ(keys, tmp.path() + "/orvanta_data/keys.pem");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/orvanta_data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "not world-writable even under umask 0";
  EXPECT_EQ(dataFile("root.pem"), tmp.path() + "/orvanta_data//root.pem")
      << "stored directory, '/', name";
}

// A data directory setting that names a missing directory is passed over for ORVANTA_DATADIR; a
// missing ORVANTA_DATADIR falls back to HOME under run mode 1. setDataDir("", 1) between blocks
// forces the next call to choose again.
TEST_F(PathsTest, DataDirectoryCandidatesThatCannotBeWrittenAreSkipped) {
  std::string missing = tmp.file("no/such/dir");
  std::string usable = tmp.file("usable");
  ASSERT_EQ(::mkdir(usable.c_str(), 0755), 0);
  {
    fakeSettings()["Connector_mg/DataDir"] = missing;
    EnvGuard env("ORVANTA_DATADIR", usable.c_str());
    EXPECT_EQ(dataFile("random.dat"), usable + "/random.dat");
  }
  setDataDir("", 1);
  {
    fakeSettings()["Connector_mg/DataDir"] = usable;
    EXPECT_EQ(dataFile("a"), usable + "/a");
  }
  setDataDir("", 1);
  fakeSettings().clear();
  {
    EnvGuard env("ORVANTA_DATADIR", missing.c_str());
    EnvGuard home("HOME", tmp.path().c_str());
    setRunMode(1);
    EXPECT_EQ(dataFile("b"), tmp.path() + "/orvanta_data/b");
  }
  // With a null name and an explicit directory the result is that directory followed by "/".
  char *explicitDir = generateDatadirFilename(nullptr, usable.c_str());
  EXPECT_EQ(std::string(explicitDir), usable + "/");
  connFree(explicitDir);
}

TEST_F(PathsTest, TooLongDataDirectoryGivesNoPath) {
  std::string deep = tmp.path();
  while (deep.size() < 500)
    deep += "/dddddddddddddddddddd";
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  EnvGuard env("ORVANTA_DATADIR", deep.c_str());
  // A directory over 500 characters plus a 40-character name yields an empty string, not a
  // shortened path.
  EXPECT_EQ(dataFile(std::string(40, 'f').c_str()), "");
}

TEST(FileTests, WriteableAndReadable) {
  TempDir tmp;
  // A null or empty path gives 0, as does a path that does not exist.
  EXPECT_EQ(IsWriteable(nullptr), 0);
  EXPECT_EQ(IsWriteable(""), 0);
  EXPECT_EQ(IsWriteable(tmp.path().c_str()), 1);
  EXPECT_EQ(IsWriteable(tmp.file("missing").c_str()), 0);
  EXPECT_EQ(isFileReadable(tmp.file("missing").c_str()), 0);
  ASSERT_TRUE(writeFileText(tmp.file("f"), "x"));
  EXPECT_EQ(isFileReadable(tmp.file("f").c_str()), 1);
}

} // namespace
