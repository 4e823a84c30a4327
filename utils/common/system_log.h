// utils/common/system_log.h — event records for the system log.
//
// Owns: syslogMutex (innermost: nothing else is taken while it is held, and
// no entry is written to the error log under it) and the log socket path.
// A record goes to the local log socket in the system-log wire format
//   <PRI>Mmm dd hh:mm:ss Orvanta[pid]: message
// one datagram per set destination bit 1, 2 and 4 of the mask. The ident is
// always "Orvanta": each record is built whole under the mutex, so no other
// thread's open or close can change its tag.
#pragma once

/// Writes message (taken as plain text, never as a format) once per set bit
/// 1, 2, 4 of mask. kind gives the priority: 1 emergency, 2 alert, 3 critical
/// (those three also go to the console when the log cannot take them), 4
/// error, 5 warning, 7/9/11 notice in the authpriv facility, 8 info, 10 debug,
/// anything else notice; the facility is daemon except for 7, 9 and 11.
/// source, eventId, eventData, text1, text2, host and user describe the event
/// and do not reach the record. Returns the number of records delivered.
int WriteEventToSystemLog(const char *source, int mask, int kind, int eventId, const char *message,
                          int eventData, const char *text1, const char *text2, const char *host,
                          const char *user);
/// WriteEventToSystemLog with the local host and user names.
int ReportEventToSystemLog(const char *source, int mask, int kind, int eventId, const char *message,
                           int eventData, const char *text1, const char *text2);
/// The priority value (facility | level) a kind is written with.
int systemLogPriorityForKind(int kind);
/// Points records at another log socket and console (tests only); NULL
/// restores "/dev/log" and "/dev/console".
void setSystemLogPathsForTest(const char *socketPath, const char *consolePath);
