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
// A notice waits in its line while its daemon takes bytes, however slowly
// (a send's wait on a daemon that drains counts from its last progress). A
// daemon that took nothing for the whole IPC time-out loses the notice that
// waited and every notice waiting behind it, in one entry that says how
// many, and is not tried again for kNoticeRetryPauseMs: its notices
// meanwhile are dropped, each with an entry. What waits for one daemon is
// bounded in bytes (kMaxQueuedNoticeBytes, each notice counted as what it
// carries plus kNoticeOverheadBytes), and so is what waits for all of them;
// notices wait for at most kMaxNoticeLines daemons at once. A notice beyond
// any bound is dropped with an entry.
#pragma once

#include <cstddef>
#include <functional>

constexpr int kNoticeRetryPauseMs = 2000;
// What notices may hold while they wait: a daemon that drains a long
// backlog slowly takes tens of seconds, in which a busy host posts tens of
// thousands of notices of a few hundred bytes.
constexpr size_t kMaxQueuedNoticeBytes = size_t(4) << 20;      // per daemon
constexpr size_t kMaxQueuedNoticeBytesInAll = size_t(8) << 20; // all daemons
// What a waiting notice costs besides the bytes it carries: its place in the
// line and its sender's closure.
constexpr size_t kNoticeOverheadBytes = 128;
// Lines at once: the daemon table holds 15 connections, so no more daemons
// than that are reached at once; a line per name of an unbounded set of names
// would hold unbounded notices.
constexpr size_t kMaxNoticeLines = 16;
// Sender threads at most, started as lines need them and kept. The product
// has eight daemon names, and the connector sends notices to three of them:
// even with all but one of them hung, a healthy daemon has a sender free.
constexpr size_t kMaxNoticeSenders = 8;

/// Queues a notice on the named daemon's line. |send| runs on a sender thread
/// and returns 1 when the notice was delivered; |bytes| is what it carries
/// (its texts), counted against the bounds. Never waits.
void postIPCNotice(const char *target, std::function<int()> send, size_t bytes = 0);
/// Waits at most timeoutMs until every notice posted so far, on every line,
/// has been handled. 1 when they all were, else 0.
int flushIPCNotices(int timeoutMs);
