// utils/messaging/ipc_notices.h — notices handed off the calling thread.
//
// A thread that must not wait on another process (a tunnel's thread, the
// IPC thread) posts its notice here and goes on at once. Each daemon (target
// name) has its own line: its notices leave one at a time in the order they
// were posted, each through its own sender, whose bytes and failure entries
// stay as they are. The lines are served side by side by a small pool of
// sender threads, so a daemon that does not read delays and drops only its
// own notices, never another daemon's.
//
// A daemon that did not take a notice, or took it only once the whole IPC
// time-out had run out, is not tried again for kNoticeRetryPauseMs: its
// notices meanwhile are dropped, each with an entry. At most
// kMaxQueuedNotices wait for one daemon, and notices wait for at most
// kMaxNoticeLines daemons at once; a notice beyond either is dropped with an
// entry.
#pragma once

#include <cstddef>
#include <functional>

constexpr int kNoticeRetryPauseMs = 2000;
constexpr size_t kMaxQueuedNotices = 1024; // per daemon
// Lines at once: the daemon table holds 15 connections, so no more daemons
// than that are reached at once; a line per name of an unbounded set of names
// would hold unbounded notices.
constexpr size_t kMaxNoticeLines = 16;
// Sender threads at most, started as lines need them and kept. The product
// has eight daemon names, and the connector sends notices to three of them:
// even with all but one of them hung, a healthy daemon has a sender free.
constexpr size_t kMaxNoticeSenders = 8;

/// Queues a notice on the named daemon's line. |send| runs on a sender thread
/// and returns 1 when the notice was delivered. Never waits.
void postIPCNotice(const char *target, std::function<int()> send);
/// Waits at most timeoutMs until every notice posted so far, on every line,
/// has been handled. 1 when they all were, else 0.
int flushIPCNotices(int timeoutMs);
