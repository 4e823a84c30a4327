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
  size_t cost = 0; // counted against the bounds while it waits
};

struct NoticeLine {
  std::deque<Notice> waiting;
  size_t bytes = 0; // the cost of what waits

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
  size_t bytes = 0;       // the cost of what waits on every line
  size_t senders = 0;     // started, never ended
  size_t idleSenders = 0; // waiting for a ready line
};

NoticeQueue &noticeQueue() {
  static auto *queue = new NoticeQueue; // never destroyed: the senders outlive exit
  return *queue;
}

// What became of one notice.
struct Delivery {
  int64_t pausedUntil = 0; // the daemon's new rest: 0 when it took the notice
  bool refused = false;    // tried, and the daemon took nothing in time
};

// Sends one notice unless its daemon is resting. A notice that went out,
// however long its daemon took while it made progress, leaves the daemon
// free for the next one: a daemon that drains a backlog slowly is not made
// to lose what follows. A send fails only once the daemon has taken nothing
// for the whole IPC time-out (the send path counts it from the daemon's last
// progress); the daemon then rests.
Delivery deliverNotice(const std::string &target, Notice &notice, int64_t pausedUntil) {
  if (monotonicMs() < pausedUntil) {
    logMessage("postIPCNotice", MSG_IPC_PROTOCOL_FAILED,
               "Stream IPC notice to %s dropped: the daemon did not take one less than %d ms "
               "ago.",
               target.c_str(), kNoticeRetryPauseMs);
    return {pausedUntil, false};
  }
  if (notice.send() != 0)
    return {0, false};
  return {monotonicMs() + kNoticeRetryPauseMs, true};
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
    line.bytes -= notice.cost;
    q.bytes -= notice.cost;
    line.inFlight = notice.number;
    const std::string target = at->first;
    const int64_t pausedUntil = line.pausedUntil;
    lock.unlock();
    const Delivery delivery = deliverNotice(target, notice, pausedUntil);
    notice.send = nullptr; // what it holds goes outside the mutex
    std::deque<Notice> dropped;
    lock.lock();
    line.pausedUntil = delivery.pausedUntil;
    if (delivery.refused) {
      // Everything that waited behind it waited while the daemon took
      // nothing for the whole time-out: it goes too, in one entry. The
      // notice stays in flight until the entry is written, so that a flush
      // never returns before it (and the line stays).
      dropped.swap(line.waiting);
      q.bytes -= line.bytes;
      line.bytes = 0;
      lock.unlock();
      logMessage("postIPCNotice", MSG_IPC_PROTOCOL_FAILED,
                 "Stream IPC notices to %s dropped: %d, the daemon having taken nothing for the "
                 "IPC time-out of %d ms; it is not tried again for %d ms.",
                 target.c_str(), int(dropped.size()) + 1, getIPCTimeoutMs(), kNoticeRetryPauseMs);
      dropped.clear(); // what they hold goes outside the mutex
      lock.lock();
    }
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

void postIPCNotice(const char *target, std::function<int()> send, size_t bytes) {
  if (target == nullptr || !send)
    return;
  NoticeQueue &q = noticeQueue();
  const size_t cost = bytes + kNoticeOverheadBytes;
  size_t lineBytes = 0;
  size_t allBytes = 0;
  bool noLine = false;
  bool queued = false;
  bool startSender = false;
  {
    std::lock_guard lock(q.mutex);
    LineMap::iterator at;
    NoticeLine *line = lineFor(q, target, &at);
    noLine = line == nullptr;
    lineBytes = line != nullptr ? line->bytes : 0;
    allBytes = q.bytes;
    if (line != nullptr && lineBytes + cost <= kMaxQueuedNoticeBytes &&
        allBytes + cost <= kMaxQueuedNoticeBytesInAll) {
      const bool wasReady = !line->waiting.empty() || line->inFlight != 0;
      line->waiting.push_back({++q.lastNumber, std::move(send), cost});
      line->bytes += cost;
      q.bytes += cost;
      queued = true;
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
  else if (!queued && lineBytes + cost > kMaxQueuedNoticeBytes)
    logMessage("postIPCNotice", MSG_IPC_PROTOCOL_FAILED,
               "Stream IPC notice to %s dropped: notices of %zu bytes wait for that daemon.",
               target, lineBytes);
  else if (!queued)
    logMessage("postIPCNotice", MSG_IPC_PROTOCOL_FAILED,
               "Stream IPC notice to %s dropped: notices of %zu bytes wait for all daemons.",
               target, allBytes);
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
