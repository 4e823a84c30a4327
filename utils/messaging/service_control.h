// utils/messaging/service_control.h — daemons spoken of as services: whether
// one runs, stopping one, and one notification per IPC message. The rest of
// the program reaches stream IPC only through these.
//
// Every operation takes the daemon's name first and passes its arguments on
// unchanged, in the same order, to the sender of ipc_messages.h. Every
// NotifyService operation returns 0 whether or not the message went out: a
// failed delivery shows only in the error log. HaltService returns 0 when the
// stop went out or the daemon does not run (stopping a daemon that is not
// running counts as done), and a failure only when the daemon runs and could
// not be reached. The notices that tunnel threads and
// the IPC thread send (connection count, next session port, agent activity,
// reset error log) are handed to the notice sender (ipc_notices.h) and
// return at once; the others are sent on the calling thread.
#pragma once

#include <cstdint>

#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/ipc_messages.h"

/// 1 when the named daemon runs, else 0 (isDaemonRunning). The own name of a
/// listening process is 1 without touching any file.
int isServiceRunning(const char *name);
/// What can be told of whether the named daemon runs (getDaemonRunState);
/// *err holds the error number when it cannot be told.
DaemonRunState getServiceRunState(const char *name, int *err);
/// 1 when this process listens for stream IPC.
int isIPCServiceListening();

/// Sends the daemon the stop message. 0 when it went out or the daemon does
/// not run; MSG_SERVICE_NOT_STOPPED when the daemon runs and the message could
/// not be sent. Whether the daemon then goes is for the caller to see.
int HaltService(const char *name);
/// The local user's login name (at most 254 characters) with the value -1.
int NotifyServiceNewUser(const char *name);
int NotifyServiceConnCount(const char *name, int newCount, int oldCount);
int NotifyServiceNewSession(const char *name, const char *interfaceAddress,
                            const char *secondAddress, const char *thirdAddress, int command,
                            int proxy, int third, int fourth);
int NotifyServiceNextQEVSessionPort(const char *name, const char *interfaceAddress, int port);
int NotifyServiceReloadConfig(const char *name);
int NotifyServiceShowHelpDiag(const char *name);
int NotifyServiceAgentActivity(const char *name, const char *timeStamp, const char *secondText,
                               const char *thirdText, const char *fourthText, int activityType,
                               int commandPort);
int NotifyServiceQEVActivity(const char *name, const char *timeStamp, const QEVActivityTexts &texts,
                             int activityType, int second, int third);
int NotifyServiceAgentDBUpdate(const char *name, const char *firstText, const char *secondText,
                               const char *thirdText, int updateType, int session);
int NotifyServiceQEVInfo(const char *name, const char *text, int session);
int NotifyServiceRotateErrorLog(const char *name);
int NotifyServiceRotateActivityLog(const char *name);
/// Tells the daemon of that name to reopen the shared error log.
int NotifyServiceResetErrorLog(const char *name);
int NotifyServiceDataDump(const char *name, int typeOfData, int destType);
int NotifyServiceStartAutomation(const char *name);
