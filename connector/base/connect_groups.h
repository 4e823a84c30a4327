// connector/base/connect_groups.h — ConnectGroupRec, the server targets of the
// connecting transport role, and the process-wide connectGroups[16].
//
// Owns: the 16 group slots. Group 0 is the default group (built from the
// transport or central-server settings); groups 1 to 15 come from the
// configuration sections "Connector_mg/ConnectGroup<n>" and are made or
// updated in place on every load and reload. A group, once made, lives until
// the process ends, so a pointer to it stays valid.
// Contract:
//   - A reload replaces a group's configured part (name, lists, proxy
//     settings) under the group's own lock while its connect thread may be
//     walking the lists. A walker therefore works on a copy taken with
//     snapshotConnectGroup and never reads `config` without the lock.
//   - The run part (socket, thread, last-connected indexes, failed attempts,
//     retries, back-off) survives a reload untouched. It belongs to the
//     group's connect thread, except `socket`, which other threads may read
//     to shut the attempt down.
//   - Ports are stored by list position: a position whose item has no number
//     holds 0, and a walk stops at the first 0.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>

constexpr int kConnectGroupCount = 16;
constexpr int kConnectGroupMaxHosts = 16;
constexpr int kConnectGroupMaxPorts = 16;
/// Port of a group whose port list gives none (and qevServerPort is 0).
constexpr uint16_t kConnectGroupDefaultPort = 23800;
/// Port of the default group when transportPort is 0 outside central-server mode.
constexpr uint16_t kDefaultGroupDirectPort = 25800;
/// Proxy texts are kept cut to this many characters.
constexpr size_t kConnectGroupProxyTextMax = 255;

/// A group's SOCKS and HTTP-proxy settings. An empty text means none.
struct ConnectGroupProxyRec {
  int socksMode = 1;
  std::string socksHost;
  uint16_t socksPort = 1080;
  std::string socksUser;
  std::string socksPwd;
  int hProxyMode = 1;
  std::string hProxyHost;
  uint16_t hProxyPort = 8080;
  std::string hProxyUser;
  std::string hProxyPwd;
};

/// The part of a group that the configuration gives and a reload replaces.
struct ConnectGroupConfig {
  std::string groupName;    // the name used in messages
  std::string hostListText; // the host list as configured
  std::string portListText; // the port list as configured, or the default port
  uint32_t hostCount = 0;   // 0 to 16
  std::array<std::string, kConnectGroupMaxHosts> hosts;
  int portCount = 0; // how many positions held a number
  std::array<uint16_t, kConnectGroupMaxPorts> ports{};
  ConnectGroupProxyRec proxy;
};

struct ConnectGroupRec {
  mutable std::mutex lock;     // guards `config` (walk against reload)
  ConnectGroupConfig config;   // read through snapshotConnectGroup
  std::atomic<int> socket{-1}; // transport socket of the current attempt; -1 none
  pthread_t connectThread{};   // set when the group's connect thread starts
  int lastHostIndex = -1;      // host that answered last; -1 before any
  int lastPortIndex = -1;      // port that answered last; -1 before any
  int failedAttempts = 0;      // consecutive failed attempts
  int intervalRetries = 0;     // connectToQEVIntervalRetries when made
  int maxRetries = -1;         // connectToQEVMaxRetries when made; -1 unlimited
  uint32_t backoffDelay = 0;   // ms; connectToQEVCycleTime when made
  int groupIndex = 0;          // the group's slot, 0 to 15
};

/// Replaces the group's host and port lists from the texts (nothing when
/// hostList is null). Hosts are the comma-separated items without the blanks
/// around them, at most 16; ports are decimal numbers by position, stored
/// modulo 65536. With no port read, the single port is qevServerPort, or
/// 23800 when that is 0. Takes the group's lock. Returns the group.
ConnectGroupRec *parseConnectGroupLists(ConnectGroupRec *group, const char *hostList,
                                        const char *portList);

/// Makes a new group (group null) or updates it in place. Refuses (null) a
/// null name or host list. An update keeps the run part and re-parses the
/// lists only when they changed. The caller sets groupIndex.
ConnectGroupRec *createOrUpdateConnectGroup(ConnectGroupRec *group, const char *name,
                                            const char *hostList, const char *portList,
                                            const ConnectGroupProxyRec &proxy);
/// The same with the process-wide proxy settings.
ConnectGroupRec *createOrUpdateConnectGroupWithGlobalProxy(ConnectGroupRec *group, const char *name,
                                                           const char *hostList,
                                                           const char *portList);
/// The ten process-wide proxy settings, texts cut to 255 characters.
ConnectGroupProxyRec getGlobalProxySettings();

/// Frees a group that is in no slot (nothing for null). Returns 0.
int freeConnectGroup(ConnectGroupRec *group);

/// The group in slot index (null when none or out of range). Any thread.
ConnectGroupRec *getConnectGroup(int index);
/// Puts a group into its slot (the load and buildDefaultConnectGroup do).
void setConnectGroup(int index, ConnectGroupRec *group);
/// Empties all 16 slots and frees their groups. Only before any connect
/// thread runs (start-up, tests).
void resetConnectGroups();

/// A copy of the group's configured part, taken under its lock.
ConnectGroupConfig snapshotConnectGroup(const ConnectGroupRec &group);

/// Makes group 0 at start in the connecting transport role, from the
/// central-server or transport host and port; nothing when neither host is
/// set, or when the groups it would stand in for exist.
void buildDefaultConnectGroup();

/// 1 when the group at index must not get a connect thread: the check is on
/// only while customvnchostflag reads 0 both in "Connector_mg" and at the top
/// level, and a lower group shares a host (case ignored) and a port with it
/// (logged -1204). Else 0.
int checkConnectGroupDuplicate(int index);
