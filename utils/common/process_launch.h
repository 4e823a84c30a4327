// utils/common/process_launch.h — starting companion programs by program id,
// and reading the port lines a companion prints on its standard output.
//
// Owns: nothing global. A child is started with posix_spawn (nothing but exec
// runs in it, so no lock another thread held at the time can stall it), with
// every descriptor above 2 closed, every signal at its default disposition
// and an empty signal mask; it keeps the environment. The starter never
// waits for it.
//
// Port lines: "<service name> <port>\n". The name may follow other text on
// the line; the word read is the text from the name to the next blank, the
// number follows it.
#pragma once

#include <cstdint>
#include <cstdio>

/// Starts the program of |id| (paths.h) with |argv|, a NULL-terminated vector
/// whose first element stands for the program's path (a private copy gets the
/// path; the caller's vector is not changed; NULL runs it with no arguments).
/// Returns 0 when the program was started, -1 when not: no program file (no
/// entry written), or the system could not start it (-10006 entry).
int launchProcess(unsigned id, const char *const *argv);

/// Reads port lines from |stream| (a child's standard output) until a port
/// was found for each of the |count| names, the stream ends, or |timeoutMs|
/// has passed since the call (-10010 entry). ports[i] holds name i's default
/// on entry and the port found on return; a name reported twice keeps the
/// later port and counts once. Reads through the stream and stops after the
/// line that completes the scan, so nothing read is lost between scans of one
/// stream: the lines after it, and a line not yet ended at the deadline, are
/// there for the next scan; a line that the stream or its descriptor already
/// holds is taken whatever the time limit (0 or less waits for nothing more).
/// Returns 1 when every name was found, else 0.
int scanServicePorts(FILE *stream, const char *const *names, uint16_t *ports, uint32_t count,
                     int32_t timeoutMs);
/// The port of the one name found within 10 s, else defaultPort.
uint16_t scanServicePort(FILE *stream, const char *name, uint16_t defaultPort);
