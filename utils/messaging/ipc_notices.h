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
// (a send's wait counts from the daemon's last progress). A daemon that took
// nothing for the whole IPC time-out loses the notice that waited and every
// notice waiting behind it, and is not tried again for kNoticeRetryPauseMs:
// its notices meanwhile wait. A daemon that cannot be reached (its connect
// fails, or what listens there does not answer its ident) is tried again
// every kNoticeReconnectMs, so a restarted daemon gets its notices as soon as
// it listens; its next notice's sender runs only once it is reached, so
// that no sender writes its failure entry per notice. What waits for it
// meanwhile is dropped once it has waited the IPC time-out.
//
// What waits is bounded in bytes, each notice counted as what it really
// holds (its texts, its sender's closure, kNoticeOverheadBytes besides): at
// most kMaxQueuedNoticeBytes for one daemon and kMaxQueuedNoticeBytesInAll
// for all of them. Of the latter, each line has kNoticeShareBytes of its own
// that no other line can take; only the rest is shared, so daemons that
// drain slowly never starve another daemon. Notices wait for at most
// kMaxNoticeLines daemons at once. A notice beyond a bound is dropped.
//
// Every drop is counted in an entry that is written: the drops of a line,
// whatever their cause, are gathered into one entry with their sum and
// causes at most every kNoticeDropEntryMs (the first at once), so the
// entries' rate is bounded here and the log's limits on repeated entries
// never leave one out. The end (endIPCNotices) writes what is gathered and
// counts what it did not deliver in one entry per daemon, always.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

constexpr int kNoticeRetryPauseMs = 2000;
// How long a stop waits for the notices still queued before it counts them
// lost.
constexpr int kNoticeFlushAtStopMs = 200;
// What notices may hold while they wait: a daemon that drains a long
// backlog slowly takes tens of seconds, in which a busy host posts tens of
// thousands of notices of a few hundred bytes.
constexpr size_t kMaxQueuedNoticeBytes = size_t(4) << 20;      // per daemon
constexpr size_t kMaxQueuedNoticeBytesInAll = size_t(8) << 20; // all daemons
// What a waiting notice costs besides its texts and its sender's closure:
// its place in the line (the line's record of it, its block in the line's
// storage) and the allocator's own words for the closure.
constexpr size_t kNoticeOverheadBytes = 128;
// How often a daemon that does not listen is tried again.
constexpr int kNoticeReconnectMs = 100;
// How often the drops of a line are written, at most.
constexpr int kNoticeDropEntryMs = 5000;
// Lines at once: the daemon table holds 15 connections, so no more daemons
// than that are reached at once; a line per name of an unbounded set of names
// would hold unbounded notices.
constexpr size_t kMaxNoticeLines = 16;
// A line's own share of kMaxQueuedNoticeBytesInAll: half of that bound is
// shared out so, the other half is shared by all lines.
constexpr size_t kNoticeShareBytes = kMaxQueuedNoticeBytesInAll / 2 / kMaxNoticeLines;
// Sender threads at most, started as lines need them and kept. The product
// has eight daemon names, and the connector sends notices to three of them:
// even with all but one of them hung, a healthy daemon has a sender free.
constexpr size_t kMaxNoticeSenders = 8;

/// What a text held by a notice's closure takes of the heap: nothing for a
/// short one (kept inside the string), else its block and the allocator's
/// words.
size_t noticeTextBytes(std::string_view text);

/// Queues a notice on the named daemon's line. |send| runs on a sender thread
/// and returns 1 when the notice was delivered (else lastIPCSendFailure()
/// says why); |bytes| is what it holds besides kNoticeOverheadBytes (its
/// closure and the texts in it), counted against the bounds. Never waits.
void postIPCNotice(const char *target, std::function<int()> send, size_t bytes = 0);
/// The same, counting the closure of |send| and the heap of |texts|.
template <class Send>
void postIPCNoticeHolding(const char *target, Send &&send,
                          std::initializer_list<std::string_view> texts) {
  size_t bytes = sizeof(std::decay_t<Send>);
  for (std::string_view text : texts)
    bytes += noticeTextBytes(text);
  postIPCNotice(target, std::function<int()>(std::forward<Send>(send)), bytes);
}
/// Waits at most timeoutMs until every notice posted so far, on every line,
/// has been handled. 1 when they all were, else 0.
int flushIPCNotices(int timeoutMs);
/// The stop's flush: waits at most timeoutMs as flushIPCNotices does, then
/// drops what is still not delivered (waiting, or in a send that did not end)
/// and counts it in one entry per daemon. Returns the number dropped.
size_t endIPCNotices(int timeoutMs);
