// connector/engine/lingering.cpp — the keeper of closed circuits' sockets.
#include "connector/engine/lingering.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <linux/sockios.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connector/base/connector_log.h"
#include "connector/base/process_state.h"
#include "connector/engine/hose.h"
#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/peer_queue.h"
#include "utils/common/sockets.h"
#include "utils/common/threads.h"

namespace {

// What the serving of one socket reads and drops at most.
constexpr size_t kReadSize = 16384;
constexpr int kReadsPerService = 16;
// Looks at a socket that the wait does not wake: soon after anything
// happened, then less often while nothing changes.
constexpr int64_t kFirstLookMs = 20;
constexpr int64_t kLongestLookMs = 250;
// Where the application's reads cannot be seen, its window may reopen only
// once it has read nearly all that its kernel holds: the bound serves a
// quarter more than the bytes its kernel is taken to hold.
constexpr int64_t kUnseenMarginPercent = 125;
// The kernel's default receive buffer when /proc does not say, and the
// largest it grows one to.
constexpr int64_t kDefaultReceiveBytes = 131072;
constexpr int64_t kLargestReceiveBytes = 6 * 1024 * 1024;
// The keeper's entries come at most this often, each with every reset since
// the last, so that the log's limits on repeated entries never hide one.
constexpr int64_t kEntrySpacingMs = 2000;

// How a lingering socket ends at a look.
enum class End {
  Stays, // served on
  Clean, // an orderly end after every byte
  Reset, // a reset: the stream was cut, or the application has not taken every byte
  Gone,  // the connection is gone: nothing more reaches the application
};

// Why a socket must go before its end: each reset one of them causes writes
// an entry.
enum class LetGo {
  None,
  Bound,        // its application took nothing for the bound
  NoAnswer,     // the far end left its close unanswered for the bound
  Relief,       // a descriptor short in the process
  Cap,          // its tunnel's cap on lingering sockets
  TunnelBytes,  // its tunnel's open circuits need the bytes it holds
  ProcessBytes, // the process's bound on lingering bytes
  Stop,         // the connector stops
  EndBound,     // the bound on an ended tunnel's tails
  NoKeeper,     // no keeper runs to serve it
};

struct Tail {
  uint64_t ticket = 0;
  uint64_t owner = 0; // the tunnel's tail owner
  int fd = -1;
  HoseRec owed;           // what the application has not been given yet
  bool decided = false;   // the stream's end is known
  bool cut = false;       // ... and it was cut: the application is told by a reset
  bool sendShut = false;  // shut down for sending (clean ends, once nothing is owed)
  bool peerEnded = false; // the application ended its side
  int peerHere = -1;      // the application's socket is on this machine: 1, 0, -1 unknown
  int64_t progressMs = 0;
  int64_t boundMs = kLingerMs;
  uint64_t appRead = 0;   // what the application has read (its kernel says)
  uint64_t appUnread = 0; // what its kernel holds for it unread (0 where not seen)
  // Elsewhere: the right edge of the window its kernel offers (acknowledged
  // plus window), the bytes acknowledged at its last step, and the most
  // bytes its kernel is taken to hold before its window reopens.
  bool edgeSeen = false;
  uint64_t edge = 0;
  uint64_t ackedAtStep = 0;
  int64_t unseenHeld = 0;
  int64_t nextLookMs = 0;
  int64_t lookStepMs = kFirstLookMs;
  int64_t writePausedUntilMs = 0;
};

// One reset a let-go caused, for the keeper's next entry.
struct Note {
  LetGo why = LetGo::None;
  bool seen = false;    // the application's reads are seen: |left| is what it has not taken
  long long left = 0;   // the bytes left (where not seen: those its kernel has not acknowledged)
  long long quietS = 0; // how long it took nothing (the bound's causes)
};

struct Keeper {
  std::mutex mutex;
  std::condition_variable emptied;
  std::vector<Tail> tails; // the longest-lingering first
  uint64_t lastTicket = 0;
  int wakeFd = -1;
  std::vector<std::byte> scratch;
  // Resets to write once the lock is released (a thread that holds another
  // lock may wait for this one: the descriptor relief), gathered into one
  // entry at most every kEntrySpacingMs.
  std::vector<Note> notes;
  uint64_t resets = 0; // the resets written in entries so far
  int64_t lastEntryMs = -kEntrySpacingMs;
  // Starting: its own lock, so that a start that fails is logged with
  // neither lock held, and a later hand-over tries again.
  std::mutex startMutex;
  std::atomic<bool> running{false};
  int64_t defaultReceive = kDefaultReceiveBytes;
  int64_t largestReceive = kLargestReceiveBytes;
};

Keeper &keeper() {
  static Keeper *k = new Keeper; // never destroyed: its thread runs to the exit
  return *k;
}

std::atomic<uint64_t> lastOwner{0};

uint64_t ownerOf(TunnelRec &tunnel) {
  if (tunnel.tailOwner == 0)
    tunnel.tailOwner = lastOwner.fetch_add(1) + 1;
  return tunnel.tailOwner;
}

void wake(Keeper &k) {
  uint64_t one = 1;
  if (k.wakeFd >= 0)
    (void)!::write(k.wakeFd, &one, sizeof one);
}

const char *causeText(LetGo why) {
  switch (why) {
  case LetGo::Relief:
    return "for a descriptor that the process needs";
  case LetGo::Cap:
    return "at its tunnel's cap on lingering sockets";
  case LetGo::TunnelBytes:
    return "for its tunnel's open circuits, at its tunnel's bound on held bytes";
  case LetGo::ProcessBytes:
    return "at the process's bound on lingering bytes";
  case LetGo::Stop:
    return "at the connector's stop";
  case LetGo::EndBound:
    return "at the bound on an ended tunnel's tails";
  case LetGo::NoKeeper:
    return "with no keeper to serve it";
  case LetGo::Bound:
  case LetGo::NoAnswer:
  case LetGo::None:
    break;
  }
  return "";
}

// One entry for every reset in |notes|, gathered by cause; |first| is the
// number of the first since the start, so that no two entries read alike.
void reportLingeringResets(const std::vector<Note> &notes, uint64_t first) {
  if (notes.empty())
    return;
  struct Group {
    LetGo why;
    bool seen;
    int count = 0;
    long long left = 0;
    long long quietS = 0; // the least of the group
  };
  std::vector<Group> groups;
  for (const Note &n : notes) {
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group &x) { return x.why == n.why && x.seen == n.seen; });
    if (g == groups.end())
      g = groups.insert(groups.end(), Group{n.why, n.seen, 0, 0, n.quietS});
    ++g->count;
    g->left += n.left;
    g->quietS = std::min(g->quietS, n.quietS);
  }
  char range[64];
  uint64_t last = first + notes.size() - 1;
  if (last == first)
    std::snprintf(range, sizeof range, "reset %llu", static_cast<unsigned long long>(first));
  else
    std::snprintf(range, sizeof range, "resets %llu to %llu",
                  static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
  std::string text =
      std::string("Closed circuits' sockets reset by the keeper (") + range + " since the start): ";
  for (const Group &g : groups) {
    char part[320];
    const char *least = g.count > 1 ? "at least " : "";
    int n = 0;
    if (g.why == LetGo::Bound && g.seen)
      n = std::snprintf(part, sizeof part, "%d whose application took nothing for %s%lld s",
                        g.count, least, g.quietS);
    else if (g.why == LetGo::Bound)
      n = std::snprintf(part, sizeof part,
                        "%d whose application's kernel, its reads not seen from here, reopened no "
                        "window for %s%lld s",
                        g.count, least, g.quietS);
    else if (g.why == LetGo::NoAnswer)
      n = std::snprintf(part, sizeof part,
                        "%d whose close the far end left unanswered for %s%lld s", g.count, least,
                        g.quietS);
    else
      n = std::snprintf(part, sizeof part, "%d let go %s", g.count, causeText(g.why));
    std::snprintf(part + n, sizeof part - static_cast<size_t>(n), ", with %lld bytes %s", g.left,
                  g.seen ? "not taken by the application"
                         : "not acknowledged by the application's kernel (beside what it holds "
                           "unread)");
    if (&g != &groups.front())
      text += "; ";
    text += part;
  }
  text += '.';
  logConnectorError(MSG_LINGERING_RESET, __func__, text.c_str());
}

// Takes the resets to write now, when |force| or when the last entry is
// kEntrySpacingMs old; under the keeper's lock.
bool takeDueNotes(Keeper &k, bool force, std::vector<Note> &out, uint64_t &first) {
  int64_t now = monotonicMs();
  if (k.notes.empty() || (!force && now - k.lastEntryMs < kEntrySpacingMs))
    return false;
  out.swap(k.notes);
  first = k.resets + 1;
  k.resets += out.size();
  k.lastEntryMs = now;
  return true;
}

// The keeper's lock, held by a thread that may log (a tunnel's, a stop's):
// the resets made under it are written once it is released, or, when an
// entry was written a moment ago, by the keeper's thread once one is due
// (|force|: now, as at a stop).
class Held {
public:
  explicit Held(Keeper &k, bool force = false) : k_(k), lock_(k.mutex), force_(force) {}
  ~Held() {
    std::vector<Note> notes;
    uint64_t first = 0;
    // Without a keeper's thread no one writes them later.
    bool due = takeDueNotes(k_, force_ || !k_.running.load(), notes, first);
    if (!due && !k_.notes.empty())
      wake(k_);
    lock_.unlock();
    if (due)
      reportLingeringResets(notes, first);
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;

private:
  Keeper &k_;
  std::unique_lock<std::mutex> lock_;
  bool force_;
};

int unacknowledgedBytes(int fd) {
  int unacknowledged = 0;
  return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 ? unacknowledged : -1;
}

// The TCP state of |fd|; -1 when the kernel does not say.
int tcpState(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < 1)
    return -1;
  return info.tcpi_state;
}

void closeCleanly(int &fd) {
  setResettingClose(fd, false);
  closeSocketRef(fd);
}

// What a look found, beside the tail's own state.
struct Look {
  bool gone = false;       // the connection can carry nothing more
  int unacknowledged = 0;  // what its kernel holds unacknowledged (-1: not known)
  LetGo why = LetGo::None; // it must go now
};

struct Verdict {
  End end = End::Stays;
  LetGo why = LetGo::None; // set when the let-go made it a reset
};

// The one place that decides how a lingering socket ends. A decided end
// whose application's kernel has every byte ends as decided: cleanly, or
// with a reset for a cut stream; a clean end whose application ended its
// side is left to the kernel, which delivers the rest and then the end.
// Anything else stays, or, let go before its time, is reset: an end not
// decided may be a cut, and a short stream must never look complete.
Verdict verdictOf(const Tail &tail, const Look &look) {
  if (look.gone)
    return {End::Gone};
  if (tail.decided && tail.owed.amount == 0) {
    if (look.unacknowledged <= 0)
      return {tail.cut ? End::Reset : End::Clean};
    if (tail.peerEnded && !tail.cut)
      return {End::Clean};
  }
  if (look.why == LetGo::None)
    return {End::Stays};
  return {End::Reset, look.why};
}

// Whether |fd| has queued the end of its sending side (it counts as a byte in
// the kernel's queues until it is acknowledged).
bool endQueued(int fd) {
  int state = tcpState(fd);
  return state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2 || state == TCP_CLOSING ||
         state == TCP_LAST_ACK || state == TCP_TIME_WAIT;
}

// The reset of |tail| that a let-go caused, with the bytes left: where the
// application's reads are seen, what it has not taken (what the hose holds,
// and what our kernel was given less what it has read); elsewhere what its
// kernel has not acknowledged. The end of the stream is no byte.
Note noteOf(const Tail &tail, LetGo why, int64_t now) {
  Note note;
  note.why = why;
  note.quietS = (now - tail.progressMs) / 1000;
  note.left = static_cast<long long>(tail.owed.amount);
  PeerQueueRec peer; // a let-go may come before the first look
  note.seen = tail.peerHere != 0 && peerQueueOf(tail.fd, peer);
  PeerWindowRec window;
  int queued = 0; // not sent yet (seen), or not acknowledged yet
  if ((note.seen && !peerWindowOf(tail.fd, window)) ||
      ::ioctl(tail.fd, note.seen ? SIOCOUTQNSD : SIOCOUTQ, &queued) != 0 || queued < 0)
    queued = 0;
  if (queued > 0 && endQueued(tail.fd))
    --queued;
  if (note.seen) {
    uint64_t given = window.sent + static_cast<uint64_t>(queued);
    note.left += static_cast<long long>(given - std::min(given, peer.read));
  } else {
    note.left += queued;
  }
  return note;
}

// Ends |tail| as |verdict| says; a reset that a let-go caused is noted for
// the keeper's next entry.
void finish(Keeper &k, Tail &tail, Verdict verdict, int64_t now) {
  if (verdict.end == End::Reset && verdict.why != LetGo::None)
    k.notes.push_back(noteOf(tail, verdict.why, now));
  if (verdict.end == End::Clean)
    closeCleanly(tail.fd);
  else
    resetSocketRef(tail.fd); // a connection gone takes no harm from it
  destroyHose(&tail.owed);
}

// Lets |tail| go now, for |why|: cleanly only when its application has every
// byte of a clean end.
void letGo(Keeper &k, Tail &tail, LetGo why) {
  Look look;
  look.unacknowledged = unacknowledgedBytes(tail.fd);
  look.why = why;
  finish(k, tail, verdictOf(tail, look), monotonicMs());
}

void letGoAt(Keeper &k, size_t index, LetGo why) {
  letGo(k, k.tails[index], why);
  k.tails.erase(k.tails.begin() + static_cast<std::ptrdiff_t>(index));
  if (k.tails.empty())
    k.emptied.notify_all();
  // A socket closed while the keeper's wait holds it ends only when that
  // wait does: it is woken, so that the end reaches the application now.
  wake(k);
}

// The bound on taking nothing for |tail|: its own where the application's
// reads are seen; else long enough for the slowest reader to read what its
// kernel may hold before its window reopens.
int64_t boundFor(const Tail &tail) {
  if (tail.peerHere == 1)
    return tail.boundMs;
  int64_t held = tail.unseenHeld * kUnseenMarginPercent / 100;
  return std::max(tail.boundMs, held * 1000 / kSlowestReaderRate);
}

// Notes what the application has taken since the last look.
void noteProgress(Tail &tail, int64_t now, int64_t largestReceive) {
  if (tail.peerHere != 0) {
    PeerQueueRec peer;
    if (peerQueueOf(tail.fd, peer)) {
      uint64_t read = peer.read;
      bool first = tail.peerHere != 1;
      tail.peerHere = 1;
      if (!first && read > tail.appRead) {
        tail.appRead = read;
        tail.progressMs = now;
      }
      tail.appRead = std::max(tail.appRead, read);
      tail.appUnread = peer.unread;
      return;
    }
    if (tail.peerHere == -1)
      tail.peerHere = 0;
  }
  // Elsewhere the application's reads show only as its kernel frees room:
  // the right edge of its window moves. Until then it may have to read all
  // that its kernel holds. That kernel may have been full at the close
  // already, its window shut, holding as much as its largest receive buffer;
  // but never more than it acknowledged over the connection's whole life. So
  // the most it is taken to hold is the most of: a default receive buffer,
  // the window it offers, what it took since the last step (the bytes
  // acknowledged since), and what it acknowledged in all, up to the largest
  // receive buffer.
  PeerWindowRec window;
  if (!peerWindowOf(tail.fd, window))
    return;
  uint64_t edge = window.acknowledged + window.window;
  if (!tail.edgeSeen) {
    tail.edgeSeen = true;
    tail.edge = edge;
    tail.ackedAtStep = window.acknowledged;
  } else if (edge > tail.edge) {
    tail.edge = edge;
    tail.ackedAtStep = window.acknowledged;
    tail.progressMs = now;
  }
  int64_t sinceStep = static_cast<int64_t>(window.acknowledged - tail.ackedAtStep);
  int64_t taken = std::min(static_cast<int64_t>(window.acknowledged), largestReceive);
  tail.unseenHeld =
      std::max({tail.unseenHeld, sinceStep, static_cast<int64_t>(window.window), taken});
}

// One service of a lingering socket: reads and drops what the application
// still sends (that makes its end a cut, decided or not: the application is
// told its bytes went nowhere), writes what it is owed as far
// as the socket takes it, shuts a decided clean end down for sending once
// nothing is owed, and asks for the verdict. |woke|: what the wait saw of it.
End serve(Keeper &k, Tail &tail, int64_t now, short woke) {
  bool moved = false;
  Look look;
  for (int reads = 0; reads < kReadsPerService && !tail.peerEnded; ++reads) {
    ssize_t n = ::recv(tail.fd, k.scratch.data(), k.scratch.size(), MSG_DONTWAIT);
    if (n == 0) {
      tail.peerEnded = true;
      moved = true;
    } else if (n > 0) {
      // Bytes the application sends now go nowhere, before its end is
      // decided as after a clean one: it is told by a reset.
      moved = true;
      tail.cut = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      look.gone = true; // the application knows
      break;
    }
  }
  // A connection that can carry nothing more goes at once: after a reset the
  // kernel goes on reporting the bytes it never got acknowledged.
  if (!look.gone && tcpState(tail.fd) == TCP_CLOSE)
    look.gone = true;
  SysResult failure{};
  size_t owedBefore = tail.owed.amount;
  if (!look.gone && pourHose(tail.fd, tail.owed, failure) == Pour::Failed)
    look.gone = true; // the application went away without its bytes
  if (look.gone) {
    Verdict verdict = verdictOf(tail, look);
    finish(k, tail, verdict, now);
    return verdict.end;
  }
  if (tail.owed.amount != owedBefore)
    moved = true;
  else if (tail.owed.amount > 0 && (woke & POLLOUT) != 0)
    // Refused although the wait said it takes bytes: the kernel is short of
    // memory, and the wait would wake at once again.
    tail.writePausedUntilMs = now + kFirstLookMs;
  if (tail.owed.amount == 0 && !tail.owed.buffer.empty())
    destroyHose(&tail.owed); // the memory goes back with the last byte
  if (tail.decided && !tail.cut && tail.owed.amount == 0 && !tail.sendShut) {
    // The clean end is decided: the end follows the last byte.
    setResettingClose(tail.fd, false);
    (void)::shutdown(tail.fd, SHUT_WR);
    tail.sendShut = true;
  }
  look.unacknowledged = unacknowledgedBytes(tail.fd);
  noteProgress(tail, now, k.largestReceive);
  // Looked at again soon after it moved bytes; a reader that only reads on
  // needs no closer look than the longest.
  tail.lookStepMs = moved ? kFirstLookMs : std::min(tail.lookStepMs * 2, kLongestLookMs);
  if (now - tail.progressMs >= boundFor(tail)) {
    // An application that has every byte we know of waits only for the far
    // end to say how the stream ended.
    bool hasAll = tail.owed.amount == 0 && look.unacknowledged == 0 && tail.appUnread == 0;
    look.why = !tail.decided && hasAll ? LetGo::NoAnswer : LetGo::Bound;
  }
  Verdict verdict = verdictOf(tail, look);
  if (verdict.end != End::Stays)
    finish(k, tail, verdict, now);
  return verdict.end;
}

// What the wait asks of a socket: nothing for one whose application ended
// its side and is owed nothing (only looks serve it, so that a socket that
// reports a hang-up for ever never makes the wait wake with nothing to do).
short eventsOf(const Tail &tail, int64_t now) {
  short events = tail.peerEnded ? 0 : POLLIN;
  if (tail.owed.amount > 0 && now >= tail.writePausedUntilMs)
    events |= POLLOUT;
  return events;
}

void schedule(Tail &tail, int64_t now) {
  tail.nextLookMs = std::min(now + tail.lookStepMs, tail.progressMs + boundFor(tail));
}

void keeperThread(void *) {
  Keeper &k = keeper();
  std::vector<pollfd> fds;
  std::vector<uint64_t> tickets;
  std::unique_lock<std::mutex> lock(k.mutex);
  for (;;) {
    int64_t now = monotonicMs();
    fds.assign(1, pollfd{k.wakeFd, POLLIN, 0});
    tickets.assign(1, 0);
    int64_t nextLook = -1;
    for (const Tail &tail : k.tails) {
      if (short events = eventsOf(tail, now); events != 0) {
        fds.push_back({tail.fd, events, 0});
        tickets.push_back(tail.ticket);
      }
      if (nextLook < 0 || tail.nextLookMs < nextLook)
        nextLook = tail.nextLookMs;
    }
    std::vector<Note> notes;
    uint64_t first = 0;
    bool due = takeDueNotes(k, getShutdownFlag() != 0, notes, first);
    if (!k.notes.empty()) // an entry was written a moment ago: the next comes when due
      nextLook = std::min(nextLook < 0 ? INT64_MAX : nextLook, k.lastEntryMs + kEntrySpacingMs);
    int timeout =
        nextLook < 0 ? -1 : static_cast<int>(std::clamp<int64_t>(nextLook - now, 0, 1000));
    lock.unlock();
    if (due)
      reportLingeringResets(notes, first);
    (void)::poll(fds.data(), fds.size(), timeout);
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      (void)!::read(k.wakeFd, &count, sizeof count);
    }
    lock.lock();
    if (getShutdownFlag() != 0) {
      // The connector stops: every socket goes now, a cut one with a reset.
      while (!k.tails.empty())
        letGoAt(k, k.tails.size() - 1, LetGo::Stop);
      continue;
    }
    now = monotonicMs();
    size_t kept = 0;
    size_t next = 1; // in |tickets|: sockets may have gone meanwhile, none moved
    for (size_t i = 0; i < k.tails.size(); ++i) {
      Tail &tail = k.tails[i];
      short woke = 0;
      while (next < tickets.size() && tickets[next] < tail.ticket)
        ++next;
      if (next < tickets.size() && tickets[next] == tail.ticket)
        woke = fds[next].revents;
      if (woke != 0 || now >= tail.nextLookMs) {
        if (serve(k, tail, now, woke) != End::Stays)
          continue; // ended: its socket and bytes are gone
        schedule(tail, now);
      }
      if (kept != i)
        k.tails[kept] = std::move(tail);
      ++kept;
    }
    k.tails.resize(kept);
    if (k.tails.empty())
      k.emptied.notify_all();
  }
}

// The kernel's receive buffers, for a reader whose reads cannot be seen: the
// default, and the largest one grows to, by itself (tcp_rmem's largest) or
// set by its application (twice net.core.rmem_max); the system's own stand
// for those of the machines it talks to.
struct ReceiveBuffers {
  int64_t usual = kDefaultReceiveBytes;
  int64_t largest = kLargestReceiveBytes;
};

ReceiveBuffers receiveBuffers() {
  ReceiveBuffers b;
  if (FILE *f = std::fopen("/proc/sys/net/ipv4/tcp_rmem", "re")) {
    long long least = 0, usual = 0, most = 0;
    if (std::fscanf(f, "%lld %lld %lld", &least, &usual, &most) == 3 && usual > 0 && most > 0) {
      b.usual = usual;
      b.largest = most;
    }
    std::fclose(f);
  }
  if (FILE *f = std::fopen("/proc/sys/net/core/rmem_max", "re")) {
    long long most = 0;
    if (std::fscanf(f, "%lld", &most) == 1 && most > 0)
      b.largest = std::max<int64_t>(b.largest, 2 * most);
    std::fclose(f);
  }
  b.largest = std::max(b.largest, b.usual);
  return b;
}

// Starts the keeper's thread when it does not run yet, with neither of its
// locks held while a failure is logged; false when it cannot run now (the
// next hand-over tries again).
bool startKeeper(Keeper &k) {
  if (k.running.load(std::memory_order_acquire))
    return true;
  std::unique_lock<std::mutex> starting(k.startMutex);
  if (k.running.load(std::memory_order_acquire))
    return true;
  ReceiveBuffers receive = receiveBuffers();
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int err = errno;
  const char *what = "eventfd()";
  if (fd >= 0) {
    {
      std::lock_guard<std::mutex> lock(k.mutex);
      k.wakeFd = fd;
      k.scratch.resize(kReadSize);
      k.defaultReceive = receive.usual;
      k.largestReceive = receive.largest;
    }
    (void)preparePeerQueue();
    if (internalThreadLaunch(keeperThread, nullptr, 0) != -1) {
      k.running.store(true, std::memory_order_release);
      // Any socket the process makes while descriptors are short takes one
      // of the lingering sockets' first.
      setDescriptorRelief(letGoLingeringBelow);
      return true;
    }
    err = errno;
    what = "the thread";
    std::lock_guard<std::mutex> lock(k.mutex);
    k.wakeFd = -1;
    ::close(fd);
  }
  starting.unlock();
  logConnectorErrorF(MSG_THREAD_LAUNCH_FAILED, "startLingeringKeeper",
                     "The keeper of closed circuits' sockets could not start (%s: %s): a closed "
                     "circuit's socket goes at once until it starts.",
                     what, std::strerror(err));
  return false;
}

} // namespace

bool startLingeringKeeper() { return startKeeper(keeper()); }

uint64_t lingerSocket(int fd, HoseRec &owed, bool decided, bool cut, TunnelRec &tunnel) {
  Keeper &k = keeper();
  Tail tail;
  tail.fd = fd;
  tail.decided = decided;
  tail.cut = cut;
  tail.owner = ownerOf(tunnel);
  tail.boundMs = tunnel.lingerMs;
  if (owed.amount > 0) {
    // The bytes leave with the socket; the circuit keeps a small empty hose
    // for whatever still arrives for it until it is freed.
    tail.owed.buffer.swap(owed.buffer);
    tail.owed.head = owed.head;
    tail.owed.amount = owed.amount;
    owed.head = 0;
    owed.amount = 0;
    (void)sizeHoseBuffer(owed, kHoseInitialSize);
  }
  int64_t now = monotonicMs();
  tail.progressMs = now;
  tail.nextLookMs = now;
  // An end already decided whose application's kernel has every byte goes
  // at once: a cut one with its reset; a clean one once nothing it sent
  // waits unread (a close would reset it: the keeper reads it first).
  Look look;
  look.unacknowledged = unacknowledgedBytes(fd);
  Verdict verdict = verdictOf(tail, look);
  int unread = 0;
  if (verdict.end == End::Reset ||
      (verdict.end == End::Clean && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0)) {
    finish(k, tail, verdict, now);
    return 0;
  }
  bool running = startKeeper(k);
  Held held(k);
  if (!running) {
    // No thread to serve it: it goes now.
    letGo(k, tail, LetGo::NoKeeper);
    return 0;
  }
  tail.unseenHeld = k.defaultReceive;
  // At a tunnel's cap its longest-lingering socket gives way; the bytes of
  // the longest-lingering of all give way to the process's bound.
  size_t mine = 0;
  size_t oldestMine = k.tails.size();
  for (size_t i = 0; i < k.tails.size(); ++i)
    if (k.tails[i].owner == tail.owner && mine++ == 0)
      oldestMine = i;
  if (mine >= kMaxLingering)
    letGoAt(k, oldestMine, LetGo::Cap);
  size_t bytes = tail.owed.buffer.size();
  for (const Tail &other : k.tails)
    bytes += other.owed.buffer.size();
  for (size_t i = 0; i < k.tails.size() && bytes > kLingeringBytesBound;)
    if (!k.tails[i].owed.buffer.empty()) {
      bytes -= k.tails[i].owed.buffer.size();
      letGoAt(k, i, LetGo::ProcessBytes);
    } else {
      ++i;
    }
  tail.ticket = ++k.lastTicket;
  uint64_t ticket = tail.ticket;
  k.tails.push_back(std::move(tail));
  wake(k);
  return ticket;
}

void decideLingering(uint64_t ticket, bool cut) {
  if (ticket == 0)
    return;
  Keeper &k = keeper();
  std::lock_guard<std::mutex> lock(k.mutex);
  auto it = std::lower_bound(k.tails.begin(), k.tails.end(), ticket,
                             [](const Tail &t, uint64_t v) { return t.ticket < v; });
  if (it == k.tails.end() || it->ticket != ticket || it->decided)
    return;
  it->decided = true;
  it->cut = it->cut || cut;
  it->nextLookMs = monotonicMs();
  it->lookStepMs = kFirstLookMs;
  wake(k);
}

bool letGoLingeringBelow(int descriptor) {
  // Called while a socket is made, under whatever lock its maker holds: the
  // entry is the keeper's to write.
  Keeper &k = keeper();
  std::lock_guard<std::mutex> lock(k.mutex);
  for (size_t i = 0; i < k.tails.size(); ++i)
    if (k.tails[i].fd < descriptor) {
      letGoAt(k, i, LetGo::Relief);
      return true;
    }
  return false;
}

bool letGoLingeringBytes(const TunnelRec &tunnel) {
  if (tunnel.tailOwner == 0)
    return false;
  Keeper &k = keeper();
  Held held(k);
  for (size_t i = 0; i < k.tails.size(); ++i)
    if (k.tails[i].owner == tunnel.tailOwner && !k.tails[i].owed.buffer.empty()) {
      letGoAt(k, i, LetGo::TunnelBytes);
      return true;
    }
  return false;
}

size_t lingeringHeld(const TunnelRec &tunnel) {
  if (tunnel.tailOwner == 0)
    return 0;
  Keeper &k = keeper();
  std::lock_guard<std::mutex> lock(k.mutex);
  size_t held = 0;
  for (const Tail &tail : k.tails)
    if (tail.owner == tunnel.tailOwner)
      held += tail.owed.buffer.size();
  return held;
}

size_t lingeringCountInProcess() {
  Keeper &k = keeper();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.tails.size();
}

void letGoAllLingering() {
  Keeper &k = keeper();
  Held held(k, true);
  while (!k.tails.empty())
    letGoAt(k, k.tails.size() - 1, LetGo::Stop);
}

bool serveLingeringUntil(int64_t untilMs) {
  Keeper &k = keeper();
  {
    std::unique_lock<std::mutex> lock(k.mutex);
    for (;;) {
      if (k.tails.empty())
        return true;
      int64_t now = monotonicMs();
      if (getShutdownFlag() != 0)
        return false; // the stop lets them go
      if (now >= untilMs)
        break;
      // The stop is seen within a tenth of a second.
      k.emptied.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(untilMs - now, 100)));
    }
  }
  Held held(k, true);
  while (!k.tails.empty())
    letGoAt(k, k.tails.size() - 1, LetGo::EndBound);
  return false;
}
