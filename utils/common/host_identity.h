// utils/common/host_identity.h — the machine this program runs on, as the
// discovery packets describe it: six identity words and five texts, the
// processor count, and a ten-word status record (memory, disk, load).
//
// Owns: one process-wide identity cache behind its own mutex (never
// destroyed). The identity is worked out once (uname, processor count, the
// host's canonical name, the vnchostname / vnchostdesc / customvnchostflag
// settings) and kept until refreshHostIdentity, which a configuration reload
// calls. So answering a query never scans the configuration file or waits on
// a resolver. Any thread may call anything here.
//
// Identity words, in order: 2, 15, kernel code, word size, processor kind,
// online processors. Kernel code from the first three characters of the
// release ("2.0" 1002 ... "3.6" 1010 in steps of 0.2), processor kind from the
// first four of the machine ("i386" 1004 ... "i886" 1009), both without regard
// to case; anything else (x86_64, 6.1) is -1, and the word size is 32 only
// when the processor kind is known.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <sys/utsname.h>

/// Size of each identity text buffer (at most 255 characters and the NUL).
constexpr size_t kHostIdentityTextSize = 256;

struct HostIdentityRec {
  std::array<int32_t, 6> words{};
};

/// The five identity texts, each NUL-terminated within its buffer.
struct HostIdentityTextsRec {
  char hostIdentifier[kHostIdentityTextSize] = {};
  char description[kHostIdentityTextSize] = {};
  char systemName[kHostIdentityTextSize] = {};
  char release[kHostIdentityTextSize] = {}; // "release.version" of the kernel
  char version[kHostIdentityTextSize] = {}; // "%d.%1.1d.%2.2d: %s" of the caller's numbers
};

/// Fills record and texts from the cached identity (worked out on first use).
/// With customvnchostflag set the host identifier ends in "_<id>" of the
/// calling thread (within 255 characters). A null suffix is empty. Nothing
/// for a null record or texts.
void getHostIdentity(HostIdentityRec *record, HostIdentityTextsRec *texts, int major, int minor,
                     int patch, const char *suffix);
/// Works the identity out again now (a reload: the settings or the host name
/// may have changed). The old identity stays in use until the new one is made.
void refreshHostIdentity();

/// Word 0 := first, words 1 to 5 := -1. Nothing for null.
void initHostIdentity(HostIdentityRec *record, int32_t first);
/// Word 1 := 15; words 2, 3 and 4 from the release and machine names as the
/// file header says. A release or machine that matches no row leaves its
/// words as they were. Nothing for null.
void setOSAndCPUCodes(HostIdentityRec *record, const struct utsname &info);

/// Online processors (sysconf), or -1 when the query fails. With report set
/// and a reporter given, the reporter receives "GetNumCpus : function call
/// used = [sysconf( _SC_NPROCESSORS_ONLN )] function return value = %d errno
/// = %d.".
int GetNumCpus(int report, void (*reporter)(const char *text));

/// Ten words: first, second, transport port, total and free memory (MiB),
/// total and available disk of "/" (MiB), the three load averages as the
/// kernel gives them (65536 = 1.0). Words 3 to 9 stay -1 when their call fails.
struct HostStatusRec {
  std::array<int32_t, 10> words{};
};

/// Fills the status record, and the host name, IP address list and user name
/// into buffers of `size` bytes each (any of them may be null). The transport
/// port is the integer "transportPort" of section "connector_rc" (-1 when
/// absent, 0 read as 21800).
void getHostStatus(HostStatusRec *record, char *hostName, char *ipList, char *userName, size_t size,
                   int32_t first, int32_t second);
/// Words 3, 4 and 7 to 9 from sysinfo (memory in MiB, the memory unit
/// applied); nothing when sysinfo fails.
void getMemoryStatus(HostStatusRec *record);
/// Total and unprivileged-available space of the file system at path ("/"
/// for null) in MiB, or -1 when statvfs fails.
int32_t getDiskTotalMB(const char *path);
int32_t getDiskAvailMB(const char *path);
/// Words 5 and 6 from the two above.
void getDiskStatus(HostStatusRec *record, const char *path);

/// Test seams: the kernel names, gethostname and the canonical-name lookup
/// the identity is made from. A null member keeps the system call. Setting
/// them forgets the cached identity.
struct HostIdentitySourcesRec {
  int (*uname)(struct utsname *info) = nullptr;
  int (*hostName)(char *buffer, size_t size) = nullptr;
  /// 1 and out filled when name has a canonical form, else 0.
  int (*canonicalName)(const char *name, char *out, size_t size) = nullptr;
};
void setHostIdentitySourcesForTest(const HostIdentitySourcesRec &sources);
