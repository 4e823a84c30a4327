// Tests of settings sections: key composition, the getter and setter
// wrappers with first and fallback handles, and the feature word.
#include "utils/common/settings.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/config_fixture.h"
#include "utils/common/config_file.h"
#include "utils/common/identity.h"
#include "utils/common/paths.h"
#include "utils/common/system_log.h"

namespace {

// Each test writes its own config file into a temporary directory and loads it. TearDown also
// clears the agent-feature word, because AgentFeatures shows that word is read once and then kept,
// so it would otherwise carry over into the next test.
class SettingsTest : public ::testing::Test {
protected:
  // The ASSERT inside this void helper returns only from the helper on failure, so the calling
  // test goes on and fails at its own checks.
  void load(const std::string &content) {
    writeFileText(path_, content);
    ASSERT_EQ(loadConfigFile(path_.c_str(), 0), 0);
  }
  void TearDown() override {
    closeConfigFile();
    resetAgentFeaturesForTests();
  }
  TempDir dir_;
  // path_ depends on dir_, which works only because dir_ is declared first and so is built first.
  std::string path_ = dir_.file("Kestil.conf");
};

// The name of the first handle wins. A first handle without a name takes the fallback's name, and
// an empty or missing name gives the bare key. For example, "Connector_mg" and "k" compose
// "Connector_mg/k".
TEST(SettingsKeyTest, MakeSectionKey) {
  SettingsSectionPtr named(openSettingsSection(0, "Connector_mg", 25));
  SettingsSectionPtr other(openSettingsSection(0, "Processor_mg", 25));
  SettingsSectionPtr unnamed(openSettingsSection(0, nullptr, 25));
  SettingsSectionPtr empty(openSettingsSection(0, "", 25));
  struct Case {
    const SettingsSectionRec *first;
    const SettingsSectionRec *second;
    const char *key;
    const char *want;
  };
  const Case cases[] = {
      {named.get(), other.get(), "k", "Connector_mg/k"},   // first wins
      {unnamed.get(), other.get(), "k", "Processor_mg/k"}, // fallback lends its name
      {empty.get(), nullptr, "k", "k"},                    // no name: top level
      {nullptr, named.get(), "k", "Connector_mg/k"},       //
      {nullptr, nullptr, "k", "k"},                        //
      {named.get(), nullptr, "", ""},                      // empty key returned as it is
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    char buffer[kSectionKeySize];
    const char *got = makeSectionKey(c.first, c.second, c.key, buffer);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.want);
  }
  const char *key = "k";
  // With no buffer the key is not composed: the very pointer passed in comes back.
  EXPECT_EQ(makeSectionKey(named.get(), nullptr, key, nullptr), key);
  // A composed key that would not fit is refused rather than cut.
  std::string longName(600, 's');
  // The 600-character name plus "/k" cannot fit kSectionKeySize, so the result is null rather than
  // a cut key.
  SettingsSectionPtr huge(openSettingsSection(0, longName.c_str(), 25));
  char buffer[kSectionKeySize];
  EXPECT_EQ(makeSectionKey(huge.get(), nullptr, "k", buffer), nullptr);
}

TEST(SettingsKeyTest, ScopeResolution) {
  struct Case {
    int runMode, scope, want;
  };
  // Scope 0 follows the run mode: 1 under run mode 1 and 2 under run mode 0. Scope 1 stays 1, and
  // 2, 7 and -1 all give 2.
  const Case cases[] = {{1, 0, 1}, {0, 0, 2}, {0, 1, 1}, {1, 2, 2}, {1, 7, 2}, {0, -1, 2}};
  for (const auto &c : cases) {
    setRunMode(c.runMode);
    SettingsSectionPtr h(openSettingsSection(c.scope, "S", 63));
    EXPECT_EQ(h->scope, c.want) << "runMode " << c.runMode << " scope " << c.scope;
    // The access flags are stored exactly as passed.
    EXPECT_EQ(h->accessFlags, 63);
  }
  // The run mode goes back to 0 for later tests, and closing a null handle is exercised.
  setRunMode(0);
  closeSettingsSection(nullptr);
}

TEST_F(SettingsTest, GettersWithDefaultsAndFallback) {
  load("Connector_mg/port=100\nProcessor_mg/port=200\nport=300\n"
       "Connector_mg/name=conn\nname=top\n");
  SettingsSectionPtr conn(openSettingsSection(0, "Connector_mg", 25));
  SettingsSectionPtr proc(openSettingsSection(0, "Processor_mg", 25));
  SettingsSectionPtr top(openSettingsSection(0, nullptr, 25));
  // Conn's own section has port=100, so the fallback is not consulted.
  EXPECT_EQ(getSettingsInt(conn.get(), proc.get(), "port", 7), 100);
  // The top handle has no name, so it borrows Processor_mg from the fallback and finds 200.
  EXPECT_EQ(getSettingsInt(top.get(), proc.get(), "port", 7), 200);
  EXPECT_EQ(getSettingsInt(nullptr, proc.get(), "port", 7), 200);
  EXPECT_EQ(getSettingsInt(top.get(), nullptr, "port", 7), 300);
  // With no handle at all nothing is looked up, so port=300 at top level is not seen and the
  // default 7 comes back.
  EXPECT_EQ(getSettingsInt(nullptr, nullptr, "port", 7), 7);
  // The fallback never causes a second lookup: absent in the first section
  // gives the default, not the fallback section's value.
  EXPECT_EQ(getSettingsInt(conn.get(), proc.get(), "absent", 7), 7);

  char buffer[16];
  std::memcpy(buffer, "default", 8);
  // When nothing is found, the result is null and the buffer keeps its earlier text.
  EXPECT_EQ(getSettingsStr(conn.get(), nullptr, "absent", buffer, sizeof buffer), nullptr);
  EXPECT_STREQ(buffer, "default");
  EXPECT_EQ(getSettingsStr(nullptr, nullptr, "name", buffer, sizeof buffer), nullptr);
  // Top level, then the section: the last one found stays.
  getSettingsStr(top.get(), nullptr, "name", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "top");
  // When the key is found, the value is written into the buffer and the buffer itself is returned.
  EXPECT_EQ(getSettingsStr(conn.get(), nullptr, "name", buffer, sizeof buffer), buffer);
  EXPECT_STREQ(buffer, "conn");

  // A section is named by text here, and null means top level. A missing key or a null key gives
  // -1.
  EXPECT_EQ(getSettingsIntByName("port", "Processor_mg"), 200);
  EXPECT_EQ(getSettingsIntByName("port", nullptr), 300);
  EXPECT_EQ(getSettingsIntByName("absent", "Connector_mg"), -1);
  EXPECT_EQ(getSettingsIntByName(nullptr, "Connector_mg"), -1);
}

// Each setter appends a "Section/key=value" line in call order, and a null handle returns 0 and
// writes nothing. The original "a=1" line stays first.
TEST_F(SettingsTest, SettersComposeWithTheHandleAlone) {
  load("a=1\n");
  SettingsSectionPtr conn(openSettingsSection(0, "Connector_mg", 31));
  SettingsSectionPtr top(openSettingsSection(0, nullptr, 31));
  EXPECT_EQ(setSettingsInt(conn.get(), "port", 21800), 1);
  EXPECT_EQ(setSettingsStr(conn.get(), "host", "example"), 1);
  EXPECT_EQ(setSettingsStr(top.get(), "b", "2"), 1);
  EXPECT_EQ(setSettingsInt(nullptr, "x", 1), 0);
  EXPECT_EQ(setSettingsStr(nullptr, "x", "1"), 0);
  EXPECT_EQ(readFileText(path_), "a=1\nConnector_mg/port=21800\nConnector_mg/host=example\nb=2\n");
  EXPECT_EQ(getSettingsIntByName("port", "Connector_mg"), 21800);
  EXPECT_EQ(getSettingsIntByName("customflag", "Connector_mg"), -1);
}

TEST_F(SettingsTest, AgentFeatures) {
  struct Case {
    const char *file;
    uint32_t word;
    int bit23, bit22, bit21;
  };
  // The word always has 0x40000000 set, ORed with Processor_mg/AgentFeatures. 8388608 is 0x800000,
  // bit 23, and 6291456 is 0x600000, bits 22 and 21. 2155872256 is 0x80800000, so the result is
  // 0xc0800000.
  const Case cases[] = {
      {"", 0x40000000u, 0, 0, 0},
      {"Processor_mg/AgentFeatures=0\n", 0x40000000u, 0, 0, 0},
      {"Processor_mg/AgentFeatures=8388608\n", 0x40800000u, 1, 0, 0},
      {"Processor_mg/AgentFeatures=6291456\n", 0x40600000u, 0, 1, 1},
      {"Processor_mg/AgentFeatures=2155872256\n", 0xc0800000u, 1, 0, 0}, // bit 31 set
      {"AgentFeatures=8388608\n", 0x40000000u, 0, 0, 0},                 // top level is not read
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    // The word is reset before each load; otherwise the first case's word would be reported for
    // every case.
    resetAgentFeaturesForTests();
    load(c.file);
    EXPECT_EQ(loadAgentFeatures(), c.word);
    EXPECT_EQ(hasAgentFeatureBit23(), c.bit23);
    EXPECT_EQ(hasAgentFeatureBit22(), c.bit22);
    EXPECT_EQ(hasAgentFeatureBit21(), c.bit21);
  }
  // Read once: a later change of the file is not seen.
  resetAgentFeaturesForTests();
  load("Processor_mg/AgentFeatures=6291456\n");
  EXPECT_EQ(loadAgentFeatures(), 0x40600000u);
  replaceFile(path_, "Processor_mg/AgentFeatures=1\n");
  // The file now says 1, yet the kept word is still 0x40600000.
  EXPECT_EQ(loadAgentFeatures(), 0x40600000u);
  // addAgentFeatures ORs into the kept word, here 0x40600000 | 1, and leaves the file unchanged.
  EXPECT_EQ(addAgentFeatures(1), 0x40600001u);
  EXPECT_EQ(loadAgentFeatures(), 0x40600001u);
  EXPECT_EQ(readFileText(path_), "Processor_mg/AgentFeatures=1\n");
}

} // namespace
