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
#include <utility>
#include <vector>

#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/stream_ipc.h"

namespace {

struct Notice {
  uint64_t number = 0; // in the order posted, from 1
  std::function<int()> send;
  size_t cost = 0;      // counted against the bounds while it waits
  int64_t postedAt = 0; // monotonic ms
};

// Why notices were dropped.
enum DropKind {
  DROP_LINE_FULL,     // as posted: the daemon's line was full
  DROP_ROOM_FULL,     // as posted: the room of all lines was full
  DROP_STALLED,       // the daemon took nothing for the IPC time-out
  DROP_NOT_LISTENING, // it could not be reached for the IPC time-out
  DROP_SEND_FAILED,   // its send failed otherwise (its sender's entry says how)
  kDropKinds
};

struct NoticeLine {
  std::deque<Notice> waiting;
  size_t bytes = 0; // the cost of what waits

  uint64_t inFlight = 0;        // number of the notice a sender has taken, 0: none
  bool inFlightCounted = false; // a stop has counted it lost already
  int64_t pausedUntil = 0;      // monotonic ms; no send to the daemon before
  // The daemon could not be reached at the last try: the next notice waits
  // for a connection before its sender runs, so that no sender writes its
  // own failure entry per notice.
  bool unreached = false;
  int64_t nextTryAt = 0; // monotonic ms; no try to reach it before
  // Notices dropped, not yet written in an entry, and when such an entry
  // was last written (monotonic ms).
  size_t drops[kDropKinds] = {};
  int64_t dropEntryAt = 0;
  bool hasDrops() const {
    for (size_t n : drops)
      if (n > 0)
        return true;
    return false;
  }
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
  std::condition_variable ended; // a sender's wait for a daemon ends early
  LineMap lines;
  std::deque<LineMap::iterator> ready;
  uint64_t lastNumber = 0;
  size_t bytes = 0;       // the cost of what waits on every line
  size_t sharedBytes = 0; // what lines hold beyond their own shares
  uint64_t ends = 0;      // stops that dropped what was not delivered
  // Notices dropped for want of a line, not yet written in an entry, and
  // when such an entry was last written (monotonic ms).
  size_t noLineDrops = 0;
  int64_t noLineEntryAt = 0;
  size_t senders = 0;     // started, never ended
  size_t idleSenders = 0; // waiting for a ready line
};

NoticeQueue &noticeQueue() {
  static auto *queue = new NoticeQueue; // never destroyed: the senders outlive exit
  return *queue;
}

constexpr size_t kSharedNoticeBytes =
    kMaxQueuedNoticeBytesInAll - kMaxNoticeLines * kNoticeShareBytes;

size_t beyondShare(size_t bytes) {
  return bytes > kNoticeShareBytes ? bytes - kNoticeShareBytes : 0;
}

// Under the queue's mutex: the line now holds |bytes|.
void setLineBytes(NoticeQueue &q, NoticeLine &line, size_t bytes) {
  q.sharedBytes = q.sharedBytes - beyondShare(line.bytes) + beyondShare(bytes);
  q.bytes = q.bytes - line.bytes + bytes;
  line.bytes = bytes;
}

// The drops of a line taken for an entry, with what waited then.
struct DropEntry {
  size_t drops[kDropKinds] = {};
  size_t lineBytes = 0;
  size_t allBytes = 0;
  size_t total() const {
    size_t sum = 0;
    for (size_t n : drops)
      sum += n;
    return sum;
  }
  bool any() const { return total() > 0; }
};

// Under the queue's mutex: takes the line's drops for an entry when one is
// due (|force|: whenever there are any). One entry a line at most every
// kNoticeDropEntryMs, whatever the drops, so that the entries' own rate is
// bounded and each is written (logDrops).
DropEntry takeDrops(NoticeQueue &q, NoticeLine &line, bool force) {
  DropEntry entry;
  const int64_t now = monotonicMs();
  if (!line.hasDrops() || (!force && now - line.dropEntryAt < kNoticeDropEntryMs))
    return entry;
  for (int i = 0; i < kDropKinds; ++i) {
    entry.drops[i] = line.drops[i];
    line.drops[i] = 0;
  }
  entry.lineBytes = line.bytes;
  entry.allBytes = q.bytes;
  line.dropEntryAt = now;
  return entry;
}

// One entry with the sum of a line's drops and why. It is never left out by
// the log's limits on repeated entries: takeDrops bounds how often it comes.
void logDrops(const std::string &target, const DropEntry &entry) {
  const size_t total = entry.total();
  if (total == 0)
    return;
  char why[kDropKinds][200];
  std::snprintf(why[DROP_LINE_FULL], sizeof why[0],
                "its line full (notices of %zu bytes wait for that daemon)", entry.lineBytes);
  std::snprintf(why[DROP_ROOM_FULL], sizeof why[0],
                "its line full (notices of %zu bytes wait for all daemons, beyond each daemon's "
                "own share)",
                entry.allBytes);
  std::snprintf(why[DROP_STALLED], sizeof why[0],
                "the daemon having taken nothing for the IPC time-out of %d ms; it is not tried "
                "again for %d ms",
                getIPCTimeoutMs(), kNoticeRetryPauseMs);
  std::snprintf(why[DROP_NOT_LISTENING], sizeof why[0],
                "the daemon not listening for the IPC time-out of %d ms", getIPCTimeoutMs());
  std::snprintf(why[DROP_SEND_FAILED], sizeof why[0], "its send failed");
  // One cause: "dropped: N, cause."; several: "dropped: N in all: n1,
  // cause1; n2, cause2." The sum always follows "dropped: ".
  std::string text;
  int kinds = 0;
  for (int i = 0; i < kDropKinds; ++i) {
    if (entry.drops[i] == 0)
      continue;
    text += kinds++ == 0 ? "" : "; ";
    text += std::to_string(entry.drops[i]) + ", " + why[i];
  }
  if (kinds == 1)
    text = text.substr(text.find(", ") + 2);
  logMessageUnlimited("postIPCNotice", MSG_IPC_PROTOCOL_FAILED,
                      "Stream IPC notices to %s dropped: %zu%s%s.", target.c_str(), total,
                      kinds == 1 ? ", " : " in all: ", text.c_str());
}

// Under the queue's mutex: the drops for want of a line, taken for an entry
// as takeDrops takes a line's.
size_t takeNoLineDrops(NoticeQueue &q, bool force) {
  const int64_t now = monotonicMs();
  if (q.noLineDrops == 0 || (!force && now - q.noLineEntryAt < kNoticeDropEntryMs))
    return 0;
  q.noLineEntryAt = now;
  return std::exchange(q.noLineDrops, 0);
}

void logNoLineDrops(const char *lastTarget, size_t count) {
  if (count > 0)
    logMessageUnlimited("postIPCNotice", MSG_IPC_PROTOCOL_FAILED,
                        "Stream IPC notices dropped: %zu, notices waiting for %d other daemons "
                        "(the last to %s).",
                        count, int(kMaxNoticeLines), lastTarget);
}

// Under the queue's mutex: the due entries of the lines that no sender
// holds, and the lines that hold nothing more (no notice, no drop to write,
// no rest) let go.
std::vector<std::pair<std::string, DropEntry>> takeDueDrops(NoticeQueue &q);

// What became of one notice.
struct Delivery {
  bool delivered = false;
  IPCSendFailure why = IPC_SEND_BROKEN;
  bool ended = false; // a stop counted it meanwhile
};

// Sends one notice. A notice that went out, however long its daemon took
// while it made progress, leaves the daemon free for the next one. A daemon
// that cannot be reached (nothing listens, or what listens does not answer
// its ident) is tried again once every kNoticeReconnectMs (|nextTryAt|, the
// line's, across its notices) until the notice has waited the IPC time-out,
// without a sender's entry per try; with |reachFirst| (its last try failed)
// the sender runs only once it is reached.
Delivery deliverNotice(NoticeQueue &q, const std::string &target, Notice &notice, uint64_t epoch,
                       bool reachFirst, int64_t &nextTryAt) {
  Delivery d;
  d.why = IPC_SEND_NOT_LISTENING;
  const int64_t deadline = notice.postedAt + getIPCTimeoutMs();
  for (bool reached = !reachFirst;;) {
    if (reached) {
      noteIPCSendFailure(IPC_SEND_BROKEN);
      if (notice.send() != 0) {
        d.delivered = true;
        return d;
      }
      d.why = lastIPCSendFailure();
      if (d.why != IPC_SEND_NOT_LISTENING)
        return d;
      nextTryAt = monotonicMs() + kNoticeReconnectMs;
      reached = false;
    }
    {
      std::unique_lock lock(q.mutex);
      const int64_t wait = std::min(nextTryAt, deadline) - monotonicMs();
      if (wait > 0)
        q.ended.wait_for(lock, std::chrono::milliseconds(wait), [&] { return q.ends != epoch; });
      if (q.ends != epoch) {
        d.ended = true;
        return d;
      }
    }
    if (monotonicMs() >= deadline)
      return d;
    nextTryAt = monotonicMs() + kNoticeReconnectMs;
    reached = reachIPCDaemon(target.c_str()) == IPC_SEND_OK;
  }
}

std::vector<std::pair<std::string, DropEntry>> takeDueDrops(NoticeQueue &q) {
  std::vector<std::pair<std::string, DropEntry>> due;
  const int64_t now = monotonicMs();
  for (auto it = q.lines.begin(); it != q.lines.end();) {
    NoticeLine &line = it->second;
    if (line.inFlight != 0) {
      ++it; // its sender writes them
      continue;
    }
    if (DropEntry entry = takeDrops(q, line, false); entry.any())
      due.emplace_back(it->first, entry);
    if (line.waiting.empty() && !line.hasDrops() && now >= line.pausedUntil)
      it = q.lines.erase(it);
    else
      ++it;
  }
  return due;
}

void runNoticeSender() {
  NoticeQueue &q = noticeQueue();
  std::unique_lock lock(q.mutex);
  for (;;) {
    ++q.idleSenders;
    // An idle sender writes the drops that were not due when they came.
    while (q.ready.empty()) {
      if (q.lineReady.wait_for(lock, std::chrono::milliseconds(kNoticeDropEntryMs)) !=
          std::cv_status::timeout)
        continue;
      auto due = takeDueDrops(q);
      if (due.empty())
        continue;
      lock.unlock();
      for (const auto &[target, entry] : due)
        logDrops(target, entry);
      lock.lock();
    }
    --q.idleSenders;
    const LineMap::iterator at = q.ready.front();
    q.ready.pop_front();
    NoticeLine &line = at->second;
    Notice notice = std::move(line.waiting.front());
    line.waiting.pop_front();
    setLineBytes(q, line, line.bytes - notice.cost);
    line.inFlight = notice.number;
    line.inFlightCounted = false;
    const std::string target = at->first;
    const uint64_t epoch = q.ends;
    // A daemon that took nothing for the time-out rests; its notices wait.
    q.ended.wait_for(
        lock, std::chrono::milliseconds(std::max<int64_t>(line.pausedUntil - monotonicMs(), 0)),
        [&] { return q.ends != epoch; });
    Delivery delivery;
    if (q.ends != epoch) {
      delivery.ended = true;
    } else {
      const bool reachFirst = line.unreached;
      lock.unlock();
      // Only the sender that holds the line in flight touches its next try.
      delivery = deliverNotice(q, target, notice, epoch, reachFirst, line.nextTryAt);
      lock.lock();
    }
    notice.send = nullptr; // what it holds goes outside the mutex
    delivery.ended = delivery.ended || q.ends != epoch;
    std::deque<Notice> dropped;
    if (delivery.delivered) {
      line.unreached = false;
    } else if (!delivery.ended) {
      if (delivery.why == IPC_SEND_STALLED) {
        // Everything that waited behind it waited while the daemon took
        // nothing for the whole time-out: it goes too.
        dropped.swap(line.waiting);
        line.pausedUntil = monotonicMs() + kNoticeRetryPauseMs;
        line.drops[DROP_STALLED] += dropped.size() + 1;
      } else if (delivery.why == IPC_SEND_NOT_LISTENING) {
        // What has waited the time-out for a daemon that cannot be reached.
        const int64_t oldest = monotonicMs() - getIPCTimeoutMs();
        while (!line.waiting.empty() && line.waiting.front().postedAt <= oldest) {
          dropped.push_back(std::move(line.waiting.front()));
          line.waiting.pop_front();
        }
        line.unreached = true;
        line.drops[DROP_NOT_LISTENING] += dropped.size() + 1;
      } else {
        // The notice alone is lost; its sender's entry says how, the line's
        // entry counts it with the others.
        ++line.drops[DROP_SEND_FAILED];
      }
      size_t freed = 0;
      for (const Notice &n : dropped)
        freed += n.cost;
      setLineBytes(q, line, line.bytes - freed);
      line.inFlightCounted = true; // a stop meanwhile does not count it again
    }
    // The notice stays in flight until its drop is written (when an entry
    // is due), so that a flush never returns before it, and the line stays.
    DropEntry drops = takeDrops(q, line, false);
    if (drops.any() || !dropped.empty()) {
      lock.unlock();
      logDrops(target, drops);
      dropped.clear(); // what they hold goes outside the mutex
      lock.lock();
    }
    line.inFlight = 0;
    line.inFlightCounted = false;
    if (!line.waiting.empty()) {
      q.ready.push_back(at);
      q.lineReady.notify_one();
    } else if (!line.hasDrops() && monotonicMs() >= line.pausedUntil) {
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
// When the lines are all taken, those that hold no notice (nor drops still to
// be written) give way, even one whose daemon rests: a new daemon's notices
// come before the memory of a rest, which costs at most one more attempt on
// that daemon.
NoticeLine *lineFor(NoticeQueue &q, const char *target, LineMap::iterator *at) {
  if (auto found = q.lines.find(target); found != q.lines.end()) {
    *at = found;
    return &found->second;
  }
  if (q.lines.size() >= kMaxNoticeLines) {
    for (auto it = q.lines.begin(); it != q.lines.end();) {
      const NoticeLine &l = it->second;
      if (l.waiting.empty() && l.inFlight == 0 && !l.hasDrops())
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

size_t noticeTextBytes(std::string_view text) {
  // A string keeps up to 15 characters in itself; a longer one takes a heap
  // block of its length and NUL, rounded up by the allocator, which adds
  // its own word.
  if (text.size() <= 15)
    return 0;
  return (text.size() + 1 + sizeof(size_t) + 15) / 16 * 16;
}

void postIPCNotice(const char *target, std::function<int()> send, size_t bytes) {
  if (target == nullptr || !send)
    return;
  NoticeQueue &q = noticeQueue();
  const size_t cost = bytes + kNoticeOverheadBytes;
  size_t noLine = 0;
  bool startSender = false;
  DropEntry drops;
  {
    std::lock_guard lock(q.mutex);
    LineMap::iterator at;
    NoticeLine *line = lineFor(q, target, &at);
    if (line == nullptr) {
      ++q.noLineDrops;
      noLine = takeNoLineDrops(q, false);
    } else {
      const size_t lineBytes = line->bytes + cost;
      const size_t shared = q.sharedBytes - beyondShare(line->bytes) + beyondShare(lineBytes);
      if (lineBytes > kMaxQueuedNoticeBytes) {
        ++line->drops[DROP_LINE_FULL];
      } else if (shared > kSharedNoticeBytes) {
        ++line->drops[DROP_ROOM_FULL];
      } else {
        const bool wasReady = !line->waiting.empty() || line->inFlight != 0;
        line->waiting.push_back({++q.lastNumber, std::move(send), cost, monotonicMs()});
        setLineBytes(q, *line, lineBytes);
        if (!wasReady) {
          q.ready.push_back(at);
          q.lineReady.notify_one();
        }
        if (q.ready.size() > q.idleSenders && q.senders < kMaxNoticeSenders) {
          ++q.senders;
          startSender = true;
        }
      }
      drops = takeDrops(q, *line, false);
    }
  }
  if (startSender)
    startNoticeSender(q);
  logNoLineDrops(target, noLine);
  if (drops.any())
    logDrops(target, drops);
}

int flushIPCNotices(int timeoutMs) {
  NoticeQueue &q = noticeQueue();
  std::unique_lock lock(q.mutex);
  const uint64_t upTo = q.lastNumber;
  // Lines keep their notices in order, so only the first of each counts.
  auto allHandled = [&] {
    for (const auto &entry : q.lines) {
      const NoticeLine &line = entry.second;
      if (line.inFlight != 0 && line.inFlight <= upTo && !line.inFlightCounted)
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

size_t endIPCNotices(int timeoutMs) {
  (void)flushIPCNotices(timeoutMs);
  NoticeQueue &q = noticeQueue();
  struct Lost {
    std::string target;
    size_t count = 0;
    DropEntry drops;
  };
  std::vector<Lost> lost;
  std::deque<Notice> dropped;
  size_t total = 0;
  size_t noLine = 0;
  {
    std::lock_guard lock(q.mutex);
    noLine = takeNoLineDrops(q, true);
    ++q.ends; // senders that wait for a daemon give their notices up
    q.ended.notify_all();
    q.ready.clear(); // every line is emptied
    for (auto &[target, line] : q.lines) {
      const bool inFlight = line.inFlight != 0 && !line.inFlightCounted;
      line.inFlightCounted = line.inFlight != 0;
      Lost l{target, line.waiting.size() + (inFlight ? 1 : 0), takeDrops(q, line, true)};
      for (Notice &n : line.waiting)
        dropped.push_back(std::move(n));
      line.waiting.clear();
      setLineBytes(q, line, 0);
      total += l.count;
      if (l.count > 0 || l.drops.any())
        lost.push_back(std::move(l));
    }
    std::erase_if(q.lines, [](const auto &entry) { return entry.second.inFlight == 0; });
  }
  dropped.clear(); // what they hold goes outside the mutex
  // Written whatever the log's limits have seen: the stop's account is the
  // last word on what its daemons did not get.
  logNoLineDrops("any daemon", noLine);
  for (const Lost &l : lost) {
    logDrops(l.target, l.drops);
    if (l.count > 0)
      logMessageUnlimited("postIPCNotice", MSG_IPC_PROTOCOL_FAILED,
                          "Stream IPC notices to %s dropped: %zu, not delivered before the stop.",
                          l.target.c_str(), l.count);
  }
  return total;
}
