// connector/base/service_rec.h — ServiceRec, one local service entry.
//
// Owns: nothing at run time; types and constants only. An entry listens for
// local clients (SERVICE_MODE_LISTEN, the support side) or connects to a
// local server (SERVICE_MODE_CONNECT, the supported host); mode 0 is empty.
#pragma once

#include <cstdint>
#include <string>

struct FilterRuleSetRec;

enum ServiceMode : int {
  SERVICE_MODE_NONE = 0,
  SERVICE_MODE_CONNECT = 1,
  SERVICE_MODE_LISTEN = 2,
};

/// The service types: the built-in services 0 to 13 (their table index on
/// both ends) and the dynamic services from 20 up.
enum ServiceType : uint8_t {
  SERVICE_CONNECT = 0,
  SERVICE_COMMAND = 1,
  SERVICE_RFB = 2,
  SERVICE_TELNET = 3,
  SERVICE_FTP_CONTROL = 4,
  SERVICE_FTP_DATA = 5,
  SERVICE_PROXY = 6,
  SERVICE_CHAT = 7,
  SERVICE_TERM_RC = 8,
  SERVICE_TTY_LIST = 9,
  SERVICE_RDP = 10,
  SERVICE_SSH = 11,
  SERVICE_VIMBO = 12,
  SERVICE_ECHO = 13,
  SERVICE_LAST_BUILT_IN = SERVICE_ECHO,
  SERVICE_FIRST_DYNAMIC = 20,
};

constexpr int kServiceTableSize = 256;
constexpr int kBuiltInServiceCount = 14;

struct ServiceRec {
  int mode = SERVICE_MODE_NONE;
  uint32_t priority = 0;               // lower first; 10 or more is never scheduled
  int listenSocket = -1;               // local listener of a listening service
  int programId = -1;                  // companion program; 0 or -1 none
  uint32_t connectDelay = 0;           // ms between local connect attempts
  int wellKnownPort = 0;               // 21 attaches the FTP filter, 80 the HTML filter
  int ownerId = 0;                     // owner of a dynamic entry
  const char *displayName = nullptr;   // constant label, not owned
  std::string name;                    // name given by a dynamic registration
  uint32_t ipAddress = 0;              // host order
  uint16_t port = 0;                   // host order
  uint8_t serviceType = 0;             // 0..13 built in, 20..255 dynamic
  FilterRuleSetRec *ruleSet = nullptr; // owned substitution rules, or null
  uint8_t mainIndex = 0;               // a dynamic subsidiary: its service's index; else 0
};
