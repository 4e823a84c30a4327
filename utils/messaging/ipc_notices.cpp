// utils/messaging/ipc_notices.cpp — see ipc_notices.h.
#include "utils/messaging/ipc_notices.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"

namespace {

struct Notice {
  std::string target;
  std::function<int()> send;
};

// The queue's mutex is taken last and held for no call out: nothing is
// sent or logged under it.
struct NoticeQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Notice> waiting;
  uint64_t posted = 0;
  uint64_t handled = 0;
  bool senderStarted = false;
};

NoticeQueue &noticeQueue() {
  static auto *queue = new NoticeQueue; // never destroyed: the sender outlives exit
  return *queue;
}

void runNoticeSender() {
  NoticeQueue &q = noticeQueue();
  // Only this thread reads or writes the pauses.
  std::map<std::string, int64_t> pausedUntil;
  for (;;) {
    Notice notice;
    {
      std::unique_lock lock(q.mutex);
      q.changed.wait(lock, [&] { return !q.waiting.empty(); });
      notice = std::move(q.waiting.front());
      q.waiting.pop_front();
    }
    auto paused = pausedUntil.find(notice.target);
    if (paused != pausedUntil.end() && monotonicMs() < paused->second) {
      logMessage("postIPCNotice", MSG_IPC_PROTOCOL_FAILED,
                 "Stream IPC notice to %s dropped: the daemon did not take one less than %d ms "
                 "ago.",
                 notice.target.c_str(), kNoticeRetryPauseMs);
    } else if (notice.send() != 0) {
      pausedUntil.erase(notice.target);
    } else {
      pausedUntil[notice.target] = monotonicMs() + kNoticeRetryPauseMs;
    }
    std::lock_guard lock(q.mutex);
    ++q.handled;
    q.changed.notify_all();
  }
}

// Starts the sender with the first notice. It is not started through the
// thread launcher: the launcher's reseed looks up the host's name, which can
// take seconds where the name does not resolve, and the first notices would
// wait that long. A start that fails is logged and tried again with the next
// notice; what waits meanwhile stays queued.
void startNoticeSender(NoticeQueue &q) {
  {
    std::lock_guard lock(q.mutex);
    if (q.senderStarted)
      return;
    q.senderStarted = true;
  }
  try {
    std::thread(runNoticeSender).detach();
    return;
  } catch (const std::system_error &e) {
    logMessage("postIPCNotice", MSG_THREAD_CREATE_FAILED,
               "Could not start the stream IPC notice sender: %s.", e.what());
  }
  std::lock_guard lock(q.mutex);
  q.senderStarted = false;
}

} // namespace

void postIPCNotice(const char *target, std::function<int()> send) {
  if (target == nullptr || !send)
    return;
  NoticeQueue &q = noticeQueue();
  size_t queued = 0;
  {
    std::lock_guard lock(q.mutex);
    queued = q.waiting.size();
    if (queued < kMaxQueuedNotices) {
      q.waiting.push_back({target, std::move(send)});
      ++q.posted;
      q.changed.notify_all();
    }
  }
  if (queued < kMaxQueuedNotices) {
    startNoticeSender(q);
    return;
  }
  logMessage("postIPCNotice", MSG_IPC_PROTOCOL_FAILED,
             "Stream IPC notice to %s dropped: %d notices wait for their daemons.", target,
             int(queued));
}

int flushIPCNotices(int timeoutMs) {
  NoticeQueue &q = noticeQueue();
  std::unique_lock lock(q.mutex);
  const uint64_t target = q.posted;
  return q.changed.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                            [&] { return q.handled >= target; })
             ? 1
             : 0;
}
