// utils/messaging/service_control.h — daemons spoken of as services: whether
// one runs, stopping one, and one notification per IPC message. The rest of
// the program reaches stream IPC only through these.
//
// Every operation takes the daemon's name first. HaltService and every
// NotifyService operation return 0 whether or not the message went out; a
// failed delivery shows only in the error log.
#pragma once

/// Stops the daemon of that name.
int HaltService(const char *name);
/// Tells the daemon of that name to reopen the shared error log.
int NotifyServiceResetErrorLog(const char *name);
