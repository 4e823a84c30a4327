// Tests of the service events (read back from a system log socket the test
// owns) and of the activity messages (read back from a controller stand-in),
// alone and from real circuits of a host/remote engine pair.
#include "connector/peers/service_events.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "connector/base/connector_settings.h"
#include "connector/engine/engine_callbacks.h"
#include "support/peer_fixtures.h"
#include "utils/common/identity.h"

namespace {

// Every mask setting gets a value of its own, so the mask that was used shows
// in the number of records.
struct MaskSetting {
  // The setter and getter of one mask setting, kept together so the fixture can save, set and
  // restore each one.
  void (*set)(int);
  int (*get)();
};
constexpr MaskSetting kMasks[] = {
    {setViewServiceSysLogMask, getViewServiceSysLogMask},
    {setControlServiceSysLogMask, getControlServiceSysLogMask},
    {setTelnetServiceSysLogMask, getTelnetServiceSysLogMask},
    {setFtpServiceSysLogMask, getFtpServiceSysLogMask},
    {setProxyServiceSysLogMask, getProxyServiceSysLogMask},
    {setChatServiceSysLogMask, getChatServiceSysLogMask},
    {setTermRCServiceSysLogMask, getTermRCServiceSysLogMask},
    {setTtyListServiceSysLogMask, getTtyListServiceSysLogMask},
    {setRdpServiceSysLogMask, getRdpServiceSysLogMask},
    {setSshServiceSysLogMask, getSshServiceSysLogMask},
    {setVimboServiceSysLogMask, getVimboServiceSysLogMask},
    {setEchoServiceSysLogMask, getEchoServiceSysLogMask},
    {setDynaServiceSysLogMask, getDynaServiceSysLogMask},
};

class ServiceEventsTest : public testing::Test {
protected:
  void SetUp() override {
    for (size_t i = 0; i < std::size(kMasks); ++i) {
      saved[i] = kMasks[i].get();
      // Values run from 0x100 (index 0) to 0xd00 (index 12), so the getter checked in
      // EventIdsAndMaskSettings must return its own setting's value.
      kMasks[i].set(static_cast<int>((i + 1) << 8)); // above bit 2: no record
    }
    // The lengths 6 count the five letters plus the terminating NUL.
    setLocalUserName("alice", 6);
    setLocalHostName("hostA", 6);
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kMasks); ++i)
      kMasks[i].set(saved[i]);
  }
  // The value each mask had before the test, indexed like kMasks and put back in TearDown.
  int saved[std::size(kMasks)] = {};
  LogSocket log;
  // The text that precedes each record's message. It carries this process's id, because the
  // records are written from this process.
  const std::string tag = " Orvanta[" + std::to_string(::getpid()) + "]: ";
};

// Type 2 gives view ids 401/402 unless PERM_CONTROL is set, which gives control ids 403/404. Types
// 20, 25 and 255 all fall to the Dyna ids 423/424. Types 0, 1, 5, 14 and 19 give id 0 and mask 0
// even with every permission bit. Type 11 gives 425/426, out of step with its neighbours.
TEST_F(ServiceEventsTest, EventIdsAndMaskSettings) {
  struct Case {
    int type;
    uint32_t perms;
    int opened, closed;
    int (*mask)();
  } cases[] = {
      {2, 0, 401, 402, getViewServiceSysLogMask},
      {2, PERM_VIEW, 401, 402, getViewServiceSysLogMask},
      {2, PERM_CONTROL, 403, 404, getControlServiceSysLogMask},
      {3, 0, 405, 406, getTelnetServiceSysLogMask},
      {4, 0, 407, 408, getFtpServiceSysLogMask},
      {6, 0, 409, 410, getProxyServiceSysLogMask},
      {7, 0, 411, 412, getChatServiceSysLogMask},
      {8, 0, 413, 414, getTermRCServiceSysLogMask},
      {9, 0, 415, 416, getTtyListServiceSysLogMask},
      {10, 0, 417, 418, getRdpServiceSysLogMask},
      {11, 0, 425, 426, getSshServiceSysLogMask},
      {12, 0, 419, 420, getVimboServiceSysLogMask},
      {13, 0, 421, 422, getEchoServiceSysLogMask},
      {20, 0, 423, 424, getDynaServiceSysLogMask},
      {25, PERM_CONTROL, 423, 424, getDynaServiceSysLogMask},
      {255, 0, 423, 424, getDynaServiceSysLogMask},
      {0, 0x3fff, 0, 0, nullptr},
      {1, 0x3fff, 0, 0, nullptr},
      {5, 0x3fff, 0, 0, nullptr},
      {14, 0x3fff, 0, 0, nullptr},
      {19, 0x3fff, 0, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " perms " << c.perms);
    int mask = -1;
    // mask is seeded with -1, so a written 0 is seen. The close call passes nullptr for mask,
    // which must be accepted.
    EXPECT_EQ(serviceEventId(c.type, c.perms, 1, &mask), c.opened);
    // The mask reported must be the current value of the expected setting, which is its distinct
    // fixture value.
    EXPECT_EQ(mask, c.mask != nullptr ? c.mask() : 0);
    EXPECT_EQ(serviceEventId(c.type, c.perms, 0, nullptr), c.closed);
  }
  EXPECT_STREQ(defaultServiceName(0), "Orvanta Kestil Connect");
  EXPECT_STREQ(defaultServiceName(11), "Orvanta Kestil SSH");
  EXPECT_STREQ(defaultServiceName(13), "Orvanta Kestil Echo");
  EXPECT_STREQ(defaultServiceName(14), "unknown");
  EXPECT_STREQ(defaultServiceName(-1), "unknown");
}

// Low mask bits give the record count: 1, 2 and 4 give one record, 7 gives three and 0 gives none.
// A null name becomes the default service name and a null user becomes "unknown". A null or empty
// reason adds no reason clause. The remote host never appears in the text, and a name holding %
// sequences is printed literally.
TEST_F(ServiceEventsTest, RecordsFollowTheMaskWithTheirTexts) {
  struct Case {
    int opened, type;
    uint32_t perms;
    int port;
    const char *name, *user, *host, *reason;
    void (*setMask)(int);
    int mask;
    size_t records;
    const char *text;
  } cases[] = {
      {1, 2, 0, 5900, "VNC", "bob", "peer1", nullptr, setViewServiceSysLogMask, 1, 1,
       "Remote service \"VNC\" (to port 5900) OPENED for remote user bob to host user alice on "
       "hostA."},
      // With control the control mask counts, and it is off here.
      {1, 2, PERM_CONTROL, 5900, "VNC", "bob", "peer1", nullptr, setViewServiceSysLogMask, 1, 0,
       ""},
      {1, 2, PERM_CONTROL, 5900, "VNC", "bob", "peer1", nullptr, setControlServiceSysLogMask, 7, 3,
       "Remote service \"VNC\" (to port 5900) OPENED for remote user bob to host user alice on "
       "hostA."},
      {0, 3, 0, 23, nullptr, nullptr, nullptr, "support call 12", setTelnetServiceSysLogMask, 2, 1,
       "Remote service \"Telnet\" (to port 23) CLOSED for remote user unknown with reason "
       "\"support call 12\" to host user alice on hostA."},
      {1, 11, 0, 22, "100%s %n", "User Authentication in Progress.", "h", "",
       setSshServiceSysLogMask, 4, 1,
       "Remote service \"100%s %n\" (to port 22) OPENED for remote user User Authentication in "
       "Progress. to host user alice on hostA."},
      {0, 13, 0, 7, nullptr, "bob", "h", nullptr, setEchoServiceSysLogMask, 0, 0, ""},
      {1, 5, 0x3fff, 20, nullptr, "bob", "h", nullptr, setFtpServiceSysLogMask, 7, 0, ""},
      {1, 1, 0x3fff, 6800, nullptr, "bob", "h", nullptr, setViewServiceSysLogMask, 7, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    c.setMask(c.mask);
    logServiceActivity(c.opened, c.type, c.perms, c.port, c.name, c.user, c.host, c.reason);
    // Asks for the expected number of records, and the size check fails on a shortfall.
    auto got = log.records(c.records);
    ASSERT_EQ(got.size(), c.records);
    for (const auto &r : got) {
      EXPECT_EQ(r.rfind("<29>", 0), 0u) << "daemon.notice: " << r;
      size_t at = r.find(tag);
      ASSERT_NE(at, std::string::npos) << r;
      EXPECT_EQ(r.substr(at + tag.size()), c.text);
    }
    // 0x100 has none of the low bits set, so the mask just used writes nothing in later cases.
    c.setMask(0x100);
  }
}

TEST_F(ServiceEventsTest, ActivityMessagesReachTheController) {
  DaemonStandin controller;
  ASSERT_TRUE(controller.ready());
  // Types without events send nothing: the first message to arrive is the
  // one after them.
  sendServiceActivityMessage(1, 1, 0x3fff, 6801, 6800, nullptr, "h", "s", nullptr);
  sendServiceActivityMessage(1, 5, 0x3fff, 6801, 20, nullptr, "h", "s", nullptr);
  struct Case {
    int opened, type;
    uint32_t perms;
    const char *name;
    const char *activity;
    std::string want; // after the time stamp
  } cases[] = {
      {1, 2, PERM_CONTROL, nullptr, nullptr, "|1a2b3c4d|CN=peer|agent_activity_open_VNC_port:5900"},
      {0, 2, 0, "Desk", nullptr, "|1a2b3c4d|CN=peer|agent_activity_close_Desk_port:5900"},
      {0, 3, 0, nullptr, "custom text", "|1a2b3c4d|CN=peer|custom text"},
  };
  // The expected event ids: type 2 opened with control gives 403, type 2 closed without control
  // gives 402, and type 3 closed gives 406.
  int ids[] = {403, 402, 406};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.want);
    // The mask settings are not consulted for the message: it goes out even
    // with every mask 0 (the first case).
    for (const auto &m : kMasks)
      m.set(i == 0 ? 0 : 0x100);
    // 6801 must show up as p2 and as the second int. 5900 shows up only in the default activity
    // text.
    sendServiceActivityMessage(c.opened, c.type, c.perms, 6801, 5900, c.name, "1a2b3c4d", "CN=peer",
                               c.activity);
    std::string got = controller.next();
    std::string id = std::to_string(ids[i]);
    EXPECT_NE(got.find("type=11 p1=" + id + " p2=6801 "), std::string::npos) << got;
    EXPECT_NE(got.find(" ints=" + id + ",6801 "), std::string::npos) << got;
    size_t strs = got.find(" strs=");
    ASSERT_NE(strs, std::string::npos) << got;
    // The 19-character stamp has the pattern YYYY-MM-DD HH:MM:SS, so a '-' sits at index 4 and a
    // ':' at index 13.
    std::string stamp = got.substr(strs + 6, 19);
    EXPECT_EQ(stamp.size(), 19u);
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[13], ':');
    // After the stamp come the id, the subject and the activity, separated by '|'. A given
    // activity text replaces the default "agent_activity_open_" or "agent_activity_close_" + name
    // + "_port:" + port form, and a null name for type 2 gives VNC.
    EXPECT_EQ(got.substr(strs + 6 + 19), c.want);
  }
}

// A peer's certificate subject can be far longer than one IPC packet holds:
// it is cut, and the message still goes out whole and well-formed.
TEST_F(ServiceEventsTest, LongCertificateSubjectIsCutToFitThePacket) {
  DaemonStandin controller;
  ASSERT_TRUE(controller.ready());
  std::string subject = "CN=" + std::string(3000, 'x');
  sendServiceActivityMessage(1, 13, 0, 6801, 7, nullptr, "1a2b3c4d", subject.c_str(), nullptr);
  std::string got = controller.next();
  ASSERT_NE(got.find("type=11 p1=421"), std::string::npos) << got.substr(0, 200);
  size_t len = got.find(" len=");
  ASSERT_NE(len, std::string::npos);
  // For this subject, the reported packet length must be exactly 1234.
  EXPECT_EQ(std::stoi(got.substr(len + 5)), 1234);
  EXPECT_NE(got.find("|CN=xxx"), std::string::npos);
  // The cut falls inside the subject: x's run right up to the '|', and the activity suffix after
  // it arrives whole.
  std::string tail = std::string(7, 'x') + "|agent_activity_open_Orvanta Kestil Echo_port:7";
  ASSERT_GT(got.size(), tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
}

// Real circuits of a host/remote pair: one record and one message when the
// host's echo circuit opens, one of each when it closes.
TEST_F(ServiceEventsTest, OpenedAndClosedCircuitsAreRecordedOnce) {
  DaemonStandin controller;
  ASSERT_TRUE(controller.ready());
  // Mask 1 has one low bit, so each echo event writes exactly one record.
  setEchoServiceSysLogMask(1);
  resetEngineCallbacks();
  // Hooks the engine's circuits to the service-activity reporter, so real opens and closes produce
  // records and messages.
  engineCallbacks().reportServiceActivity = reportServiceActivity;
  EchoServer echo;
  {
    EnginePair pair;
    pair.hostTable[13].port = static_cast<uint16_t>(echo.port());
    pair.hostTable[1].port = static_cast<uint16_t>(echo.port());
    // listen(13) gives the local port whose connections open echo circuits. Entry 1 also points at
    // the echo server, but type 1 has no events.
    int port = pair.listen(13);
    pair.listen(1);
    pair.hostRemoteUser = "bob";
    ASSERT_TRUE(pair.start());
    int fd = connectLocal(port);
    ASSERT_GE(fd, 0);
    // The echo round trip shows the circuit is open before the OPENED record is read.
    ASSERT_TRUE(writeAllFd(fd, "hello", 5));
    char back[5];
    ASSERT_TRUE(readExactFd(fd, back, 5));
    std::string opened = "Remote service \"Orvanta Kestil Echo\" (to port " +
                         std::to_string(echo.port()) +
                         ") OPENED for remote user bob to host user alice on hostA.";
    auto got = log.records(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(got[0].find(tag) + tag.size()), opened);
    std::string message = controller.next();
    EXPECT_NE(message.find("type=11 p1=421"), std::string::npos) << message;
    EXPECT_NE(message.find("|agent_activity_open_Orvanta Kestil Echo_port:" +
                           std::to_string(echo.port())),
              std::string::npos)
        << message;
    ::close(fd);
    // Closing the client must end the host thread within the 10000 limit before the close record
    // is read.
    EXPECT_TRUE(pair.hostThread->waitEnded(10000));
    got = log.records(1);
    ASSERT_EQ(got.size(), 1u) << "one record for the close, none for the command circuit";
    std::string closed = opened;
    // The close text is the open text with OPENED swapped for CLOSED.
    closed.replace(closed.find("OPENED"), 6, "CLOSED");
    EXPECT_EQ(got[0].substr(got[0].find(tag) + tag.size()), closed);
    message = controller.next();
    EXPECT_NE(message.find("type=11 p1=422"), std::string::npos) << message;
    // next(300) returns an empty string when no message arrives within 300, so an empty result
    // means no further message was sent.
    EXPECT_EQ(controller.next(300), "") << "nothing more";
  }
  {
    // An open that the host refuses (no permission for the service): no
    // OPENED, but its close is recorded and reported once.
    EnginePair pair;
    // With no permissions the host refuses the echo service, so the open must produce only the
    // CLOSED record and the 422 message.
    pair.hostPermissions = 0;
    pair.hostTable[13].port = static_cast<uint16_t>(echo.port());
    pair.hostTable[1].port = static_cast<uint16_t>(echo.port());
    int port = pair.listen(13);
    pair.listen(1);
    pair.hostRemoteUser = "bob";
    ASSERT_TRUE(pair.start());
    int fd = connectLocal(port);
    ASSERT_GE(fd, 0);
    auto got = log.records(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(got[0].find(tag) + tag.size()),
              "Remote service \"Orvanta Kestil Echo\" (to port " + std::to_string(echo.port()) +
                  ") CLOSED for remote user bob to host user alice on hostA.");
    std::string message = controller.next();
    EXPECT_NE(message.find("type=11 p1=422"), std::string::npos) << message;
    EXPECT_NE(message.find("|agent_activity_close_Orvanta Kestil Echo_port:" +
                           std::to_string(echo.port())),
              std::string::npos)
        << message;
    EXPECT_EQ(controller.next(300), "") << "nothing more";
    ::close(fd);
  }
  // Drops the hook so later tests start with the default engine callbacks.
  resetEngineCallbacks();
}

} // namespace
