// utils/common/errno_text.h — operating-system error numbers: access, texts
// and the errno logger that socket, packet and IPC code call after a failed
// system call.
//
// Owns: nothing. logErrnoText leaves errno as it found it.
#pragma once

void clearErrno();
int readErrno();
int getErrno();
/// The C library's text for the number (thread-safe; never null).
const char *errnoText(int number);
/// The short text of the errno table ("connection reset", ..., "default").
const char *errnoShortText(int number);
/// 1 when the number is a transient error that is logged only while
/// debugMode is not 0 (EINTR, EAGAIN, ECONNRESET, ...), else 0.
int isDebugOnlyErrno(int number);
/// Reads errno and writes "<text>, errno=<n> (<short> - <C library text>)."
/// under function and code, unless the error is transient and debugMode is 0.
void logErrnoText(const char *function, const char *text, int code);
