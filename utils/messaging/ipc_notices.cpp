// utils/messaging/ipc_notices.cpp — see ipc_notices.h.
//
// One line per daemon, a list of the lines that wait for a sender, and a pool
// of senders that each take the first such line, send its first notice and
// put the line back at the end of the list if more wait on it:
//
//   postIPCNotice ─┬─> "OrvantaRCController"  [n7 n9 n12]  in flight: n5 (sender A)
//                  ├─> "OrvantaRCConnector"   [n10 n11]    ─┐
//                  └─> "OrvantaRCTrack"       [n8]         ─┴─> ready: taken by B, C...
//
// A line has at most one notice in flight, so its notices leave in order; a
// sender stuck on a daemon that does not read holds only that daemon's line.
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
#include "utils/messaging/daemon_ctrl.h"

namespace {

struct Notice {
  uint64_t number = 0; // in the order posted, from 1
  std::function<int()> send;
};

struct NoticeLine {
  std::deque<Notice> waiting;
  uint64_t inFlight = 0;   // number of the notice a sender has taken, 0: none
  int64_t pausedUntil = 0; // monotonic ms; no send to the daemon before
};

using LineMap = std::map<std::string, NoticeLine>;

// The queue's mutex is taken last and held for no call out: nothing is
// sent or logged under it. A line is in |ready| exactly when notices wait on
// it and none is in flight; it is erased only when neither holds (by its
// sender once its pause has passed, or to make room for a new line), so a
// sender's iterator stays valid while it sends.
struct NoticeQueue {
  std::mutex mutex;
  std::condition_variable lineReady;
  std::condition_variable handled;
  LineMap lines;
  std::deque<LineMap::iterator> ready;
  uint64_t lastNumber = 0;
  size_t senders = 0;     // started, never ended
  size_t idleSenders = 0; // waiting for a ready line
};

NoticeQueue &noticeQueue() {
  static auto *queue = new NoticeQueue; // never destroyed: the senders outlive exit
  return *queue;
}

// Sends one notice unless its daemon is resting. Returns the daemon's new
// pause: 0 when it took the notice in time. A send that took the whole IPC
// time-out (counted from before any connect to its last byte), even if its
// last byte went through, rests the daemon like a failed one: otherwise a
// daemon that reads nothing but lets a little through now and then would cost
// a whole time-out per notice, for ever. The sender's own deadline is that
// time-out, so the elapsed time tells it without a word from the send path.
int64_t deliverNotice(const std::string &target, Notice &notice, int64_t pausedUntil) {
  const int64_t started = monotonicMs();
  if (started < pausedUntil) {
    logMessage("postIPCNotice", MSG_IPC_PROTOCOL_FAILED,
               "Stream IPC notice to %s dropped: the daemon did not take one less than %d ms "
               "ago.",
               target.c_str(), kNoticeRetryPauseMs);
    return pausedUntil;
  }
  const int delivered = notice.send();
  const int64_t ended = monotonicMs();
  const int timeoutMs = getIPCTimeoutMs();
  if (delivered == 0)
    return ended + kNoticeRetryPauseMs;
  if (ended - started < timeoutMs)
    return 0;
  logMessage("postIPCNotice", MSG_IPC_PROTOCOL_FAILED,
             "Stream IPC notice to %s took %d ms, the whole IPC time-out of %d ms: the daemon "
             "is not tried again for %d ms.",
             target.c_str(), int(ended - started), timeoutMs, kNoticeRetryPauseMs);
  return ended + kNoticeRetryPauseMs;
}

void runNoticeSender() {
  NoticeQueue &q = noticeQueue();
  std::unique_lock lock(q.mutex);
  for (;;) {
    ++q.idleSenders;
    q.lineReady.wait(lock, [&] { return !q.ready.empty(); });
    --q.idleSenders;
    const LineMap::iterator at = q.ready.front();
    q.ready.pop_front();
    NoticeLine &line = at->second;
    Notice notice = std::move(line.waiting.front());
    line.waiting.pop_front();
    line.inFlight = notice.number;
    const std::string target = at->first;
    const int64_t pausedUntil = line.pausedUntil;
    lock.unlock();
    const int64_t pause = deliverNotice(target, notice, pausedUntil);
    notice.send = nullptr; // what it holds goes outside the mutex
    lock.lock();
    line.pausedUntil = pause;
    line.inFlight = 0;
    if (!line.waiting.empty()) {
      q.ready.push_back(at);
      q.lineReady.notify_one();
    } else if (monotonicMs() >= line.pausedUntil) {
      q.lines.erase(at);
    }
    q.handled.notify_all();
  }
}

// Starts one more sender. It is not started through the thread launcher: the
// launcher's reseed looks up the host's name, which can take seconds where
// the name does not resolve, and the first notices would wait that long. A
// start that fails is logged and tried again with the next notice; what waits
// meanwhile stays queued.
void startNoticeSender(NoticeQueue &q) {
  try {
    std::thread(runNoticeSender).detach();
    return;
  } catch (const std::system_error &e) {
    logMessage("postIPCNotice", MSG_THREAD_CREATE_FAILED,
               "Could not start the stream IPC notice sender: %s.", e.what());
  }
  std::lock_guard lock(q.mutex);
  --q.senders;
}

// Under the queue's mutex: the line of the target, made when there is room.
// When the lines are all taken, those that hold no notice give way, even one
// whose daemon rests: a new daemon's notices come before the memory of a
// rest, which costs at most one more attempt on that daemon.
NoticeLine *lineFor(NoticeQueue &q, const char *target, LineMap::iterator *at) {
  if (auto found = q.lines.find(target); found != q.lines.end()) {
    *at = found;
    return &found->second;
  }
  if (q.lines.size() >= kMaxNoticeLines) {
    for (auto it = q.lines.begin(); it != q.lines.end();) {
      if (it->second.waiting.empty() && it->second.inFlight == 0)
        it = q.lines.erase(it);
      else
        ++it;
    }
    if (q.lines.size() >= kMaxNoticeLines)
      return nullptr;
  }
  *at = q.lines.try_emplace(target).first;
  return &(*at)->second;
}

} // namespace

void postIPCNotice(const char *target, std::function<int()> send) {
  if (target == nullptr || !send)
    return;
  NoticeQueue &q = noticeQueue();
  size_t queued = 0;
  bool noLine = false;
  bool startSender = false;
  {
    std::lock_guard lock(q.mutex);
    LineMap::iterator at;
    NoticeLine *line = lineFor(q, target, &at);
    noLine = line == nullptr;
    queued = line != nullptr ? line->waiting.size() : 0;
    if (line != nullptr && queued < kMaxQueuedNotices) {
      const bool wasReady = !line->waiting.empty() || line->inFlight != 0;
      line->waiting.push_back({++q.lastNumber, std::move(send)});
      if (!wasReady) {
        q.ready.push_back(at);
        q.lineReady.notify_one();
      }
      if (q.ready.size() > q.idleSenders && q.senders < kMaxNoticeSenders) {
        ++q.senders;
        startSender = true;
      }
    }
  }
  if (startSender)
    startNoticeSender(q);
  if (noLine)
    logMessage("postIPCNotice", MSG_IPC_PROTOCOL_FAILED,
               "Stream IPC notice to %s dropped: notices wait for %d other daemons.", target,
               int(kMaxNoticeLines));
  else if (queued >= kMaxQueuedNotices)
    logMessage("postIPCNotice", MSG_IPC_PROTOCOL_FAILED,
               "Stream IPC notice to %s dropped: %d notices wait for that daemon.", target,
               int(queued));
}

int flushIPCNotices(int timeoutMs) {
  NoticeQueue &q = noticeQueue();
  std::unique_lock lock(q.mutex);
  const uint64_t upTo = q.lastNumber;
  // Lines keep their notices in order, so only the first of each counts.
  auto allHandled = [&] {
    for (const auto &entry : q.lines) {
      const NoticeLine &line = entry.second;
      if (line.inFlight != 0 && line.inFlight <= upTo)
        return false;
      if (!line.waiting.empty() && line.waiting.front().number <= upTo)
        return false;
    }
    return true;
  };
  return q.handled.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), allHandled)
             ? 1
             : 0;
}
