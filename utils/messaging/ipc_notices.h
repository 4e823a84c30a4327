// utils/messaging/ipc_notices.h — notices handed off the calling thread.
//
// A thread that must not wait on another process (a tunnel's thread, the
// IPC thread) posts its notice here and goes on at once. One sender thread
// delivers the notices in the order they were posted, each through its own
// sender, whose bytes and failure entries stay as they are. A daemon that
// did not take a notice is not tried again for kNoticeRetryPauseMs: the
// notices for it meanwhile are dropped, each with an entry. At most
// kMaxQueuedNotices wait; a notice beyond is dropped with an entry.
#pragma once

#include <cstddef>
#include <functional>

constexpr int kNoticeRetryPauseMs = 2000;
constexpr size_t kMaxQueuedNotices = 1024;

/// Queues a notice for the named daemon. |send| runs on the sender thread
/// and returns 1 when the notice was delivered. Never waits.
void postIPCNotice(const char *target, std::function<int()> send);
/// Waits at most timeoutMs until every notice posted so far has been
/// handled. 1 when they all were, else 0.
int flushIPCNotices(int timeoutMs);
