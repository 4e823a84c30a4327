// Tests of the identity values: stored-text rules, configuration path,
// program and scripts directories, host and user names, the yes/no parser.
#include "utils/common/identity.h"
#include "utils/common/runtime_settings.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "support/runtime_fixtures.h"

namespace {

class IdentityTest : public ::testing::Test {
protected:
  // Each test starts with empty fake settings read through the fake reader and an unset
  // configuration path; TearDown also undoes the resolver hook, the run mode and the kept host
  // name so no test sees values left by an earlier one.
  void SetUp() override {
    fakeSettings().clear();
    setSettingsTextReaderForTest(fakeSettingsReader);
    setConfigFilePath("", 1); // unset: the next get builds the default again
  }
  void TearDown() override {
    setSettingsTextReaderForTest(nullptr);
    setCanonicalNameResolverForTest(nullptr);
    setConfigFilePath("", 1);
    setRunMode(0);
    setLocalHostName("", 1);
  }
};

// The length given to setMatchList counts the terminator, and the stored text keeps at most 254
// characters, as the 400-character case read into a 300-byte buffer shows.
TEST_F(IdentityTest, StoredTextRules) {
  std::string longText(400, 'm');
  struct Case {
    const char *text;
    size_t length;
    size_t getSize;
    const char *want;
  } cases[] = {
      {"abc", 4, 255, "abc"},
      {"abc", 4, 2, "a"},
      {"abc", 4, 1, ""},
      {"abc", 2, 255, "a"},      // length counts the terminator
      {"abc", 1000, 255, "abc"}, // a length past the text's end is not trusted
      {"", 1, 255, ""},
      {longText.c_str(), longText.size() + 1, 300, nullptr}, // cut at 254
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " length " << c.length << " size " << c.getSize);
    setMatchList(c.text, c.length);
    char buf[300];
    // Filling with 'z' exposes any byte the getter leaves unwritten, so the check below proves it
    // writes a terminator at getSize - 1 itself, even when the text is shorter.
    std::memset(buf, 'z', sizeof buf);
    getMatchList(buf, c.getSize);
    if (c.want != nullptr) {
      EXPECT_STREQ(buf, c.want);
    } else {
      EXPECT_EQ(std::strlen(buf), 254u);
    }
    EXPECT_EQ(buf[c.getSize - 1], '\0');
  }
  getMatchList(nullptr, 10); // nothing to write into
}

TEST_F(IdentityTest, HostNameTakesTheCanonicalNameAndRefillsAfterReset) {
  setCanonicalNameResolverForTest([](const char *, char *out, size_t size) {
    std::strncpy(out, "host.example.test", size - 1);
    return 1;
  });
  // Empty text clears the kept name, so the next get asks the resolver again instead of returning
  // the name from an earlier step.
  setLocalHostName("", 1);
  char name[255];
  getLocalHostName(name, sizeof name);
  EXPECT_STREQ(name, "host.example.test");

  setCanonicalNameResolverForTest([](const char *, char *, size_t) { return 0; });
  setLocalHostName("", 1);
  getLocalHostName(nullptr, 0); // fills even without a buffer
  getLocalHostName(name, sizeof name);
  // gethostname gets one byte less than the zeroed buffer, so the expected name stays terminated
  // even when it fills the buffer.
  char shortName[256] = {};
  ::gethostname(shortName, sizeof shortName - 1);
  EXPECT_STREQ(name, shortName);
}

TEST_F(IdentityTest, LocalUserNameIsTheRealUsersLogin) {
  char name[255];
  getLocalUserName(name, sizeof name);
  // getuid gives the real user, not the effective one.
  struct passwd *pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(name, pw->pw_name);
}

TEST_F(IdentityTest, ConfigFilePathDefaults) {
  char path[512];
  {
    // Run mode 0 takes the system-wide path; run mode 1 takes HOME plus "/.Orvanta/Kestil.conf",
    // and both an unset HOME and "/" give a single leading slash.
    setRunMode(0);
    getConfigFilePath(path, sizeof path);
    EXPECT_STREQ(path, "/etc/Orvanta/Kestil.conf");
  }
  struct {
    const char *home;
    const char *want;
  } perUser[] = {
      {"/x", "/x/.Orvanta/Kestil.conf"},
      {nullptr, "/.Orvanta/Kestil.conf"},
      {"/", "/.Orvanta/Kestil.conf"},
  };
  for (const auto &c : perUser) {
    SCOPED_TRACE(c.home != nullptr ? c.home : "unset");
    EnvGuard home("HOME", c.home);
    // Clearing the path makes the next get build the default again under the HOME of this case.
    setConfigFilePath("", 1);
    setRunMode(1);
    getConfigFilePath(path, sizeof path);
    EXPECT_STREQ(path, c.want);
    setRunMode(0); // fixed once built
    getConfigFilePath(path, sizeof path);
    EXPECT_STREQ(path, c.want);
  }
}

TEST_F(IdentityTest, ConfigFilePathSetExplicitly) {
  char path[512];
  setConfigFilePath("/etc/custom.conf", sizeof "/etc/custom.conf");
  getConfigFilePath(path, sizeof path);
  EXPECT_STREQ(path, "/etc/custom.conf");

  // A relative path keeps naming the same file after the daemon's chdir("/").
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative path is made absolute against the working directory when it is set.
  setConfigFilePath("rel/k.conf", sizeof "rel/k.conf");
  getConfigFilePath(path, sizeof path);
  EXPECT_EQ(std::string(path), std::string(cwd) + "/rel/k.conf");

  std::string tooLong = "/" + std::string(600, 'c');
  // A 601-character path is not stored in cut form; the previous path stays in place.
  setConfigFilePath(tooLong.c_str(), tooLong.size() + 1);
  getConfigFilePath(path, sizeof path);
  EXPECT_EQ(std::string(path), std::string(cwd) + "/rel/k.conf") << "refused, not cut";
}

TEST_F(IdentityTest, ScriptsDirectory) {
  char dir[64];
  EXPECT_STREQ(getScriptsDir(dir, sizeof dir), "/usr/lib/Orvanta/Kestil/bin/scripts");
  // Trailing slashes are dropped before "/bin/scripts" is added, and the Connector_mg key
  // overrides the top-level one.
  fakeSettings()["Programdir"] = "/opt/orv///";
  EXPECT_STREQ(getScriptsDir(dir, sizeof dir), "/opt/orv/bin/scripts");
  fakeSettings()["Connector_mg/Programdir"] = "/srv/conn";
  EXPECT_STREQ(getScriptsDir(dir, sizeof dir), "/srv/conn/bin/scripts");
  EXPECT_STREQ(getProgramDir(dir, sizeof dir), "/srv/conn");
  // 56 characters plus the 12 of "/bin/scripts" make 68, more than the 63 a 64-byte buffer holds,
  // so the result is empty.
  fakeSettings()["Connector_mg/Programdir"] = "/" + std::string(55, 'p');
  EXPECT_STREQ(getScriptsDir(dir, sizeof dir), "") << "a cut path would be wrong";
  EXPECT_EQ(getScriptsDir(nullptr, 10), nullptr);
  char tiny[8];
  // With no settings the default program directory applies, and an 8-byte buffer keeps its first 7
  // characters plus a terminator.
  fakeSettings().clear();
  EXPECT_STREQ(getProgramDirRaw(tiny, sizeof tiny), "/usr/li") << "terminated within size";
}

TEST_F(IdentityTest, ParseBoolStr) {
  // Each expected value is the opposite of the default passed, so a default return cannot pass; a
  // leading space is not skipped, a lone "t" is not enough though "TRUE" is, and 2 and -1 count as
  // yes.
  for (const char *yes : {"Yes", "y", "TRUE", "yesterday", "2", "-1"})
    EXPECT_EQ(parseBoolStr(yes, 0), 1) << yes;
  for (const char *no : {"no", "N", "False", "0", "abc", "t", " yes"})
    EXPECT_EQ(parseBoolStr(no, 1), 0) << no;
  EXPECT_EQ(parseBoolStr("", 7), 7);
  EXPECT_EQ(parseBoolStr(nullptr, 7), 7);
}

// A HOME of "/" reads as no home directory; the date text has 19 characters with '-' at index 4
// and a space at index 10.
TEST_F(IdentityTest, HomeDateAndScope) {
  char buf[32];
  {
    EnvGuard home("HOME", "/");
    getHomeDir(buf, sizeof buf);
    EXPECT_STREQ(buf, "");
  }
  {
    EnvGuard home("HOME", "/home/u");
    getHomeDir(buf, sizeof buf);
    EXPECT_STREQ(buf, "/home/u");
  }
  getLocalDateTimeStr(buf, sizeof buf);
  EXPECT_EQ(std::strlen(buf), 19u);
  EXPECT_EQ(buf[4], '-');
  EXPECT_EQ(buf[10], ' ');
  setRunMode(0);
  // Run mode 0 gives settings scope 2 and run mode 1 gives scope 1.
  EXPECT_EQ(getSettingsScope(), 2);
  setRunMode(1);
  EXPECT_EQ(getSettingsScope(), 1);
}

} // namespace
