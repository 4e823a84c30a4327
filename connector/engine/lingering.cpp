// connector/engine/lingering.cpp — the keeper of closed circuits' sockets.
#include "connector/engine/lingering.h"

#include <algorithm>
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
// A socket's first second: what its kernel takes then is its own (a window's
// worth right after the close), not its application's reads.
constexpr int64_t kSettleMs = 1000;
// Where the application's reads cannot be seen, the least fall of what it has
// not taken that counts as its reads: more than its kernel takes by itself.
constexpr int64_t kProgressBytes = 16 * 1024;
// The window step assumed before one has been seen.
constexpr int64_t kFirstStepBytes = 128 * 1024;

enum class End { Stays, Closes, Resets };

struct Tail {
  uint64_t ticket = 0;
  uint64_t owner = 0; // the tunnel's tail owner
  int fd = -1;
  HoseRec owed;           // what the application has not been given yet
  bool decided = false;   // the stream's end is known
  bool cut = false;       // ... and it was cut: the application is told by a reset
  bool sendShut = false;  // shut down for sending (clean ends, once nothing is owed)
  bool peerEnded = false; // the application ended its side
  bool settled = false;   // past the first second (window-step rule)
  int peerHere = -1;      // the application's socket is on this machine: 1, 0, -1 unknown
  int64_t sinceMs = 0;
  int64_t progressMs = 0;
  int64_t boundMs = kLingerMs;
  uint64_t appRead = 0; // what the application has read (its kernel says)
  int64_t untaken = -1; // owed plus unacknowledged at the last progress (window-step rule)
  int64_t biggestStep = 0;
  int64_t nextLookMs = 0;
  int64_t lookStepMs = kFirstLookMs;
  int64_t writePausedUntilMs = 0;
};

struct Keeper {
  std::mutex mutex;
  std::condition_variable emptied;
  std::vector<Tail> tails; // the longest-lingering first
  uint64_t lastTicket = 0;
  int wakeFd = -1;
  bool started = false;
  bool failed = false;
  std::vector<std::byte> scratch;
  // Entries to write once the lock is released: a thread that holds another
  // lock may wait for this one (the descriptor relief), so nothing is logged
  // under it.
  std::vector<std::string> notes;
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

void release(Tail &tail, End how) {
  if (how == End::Resets)
    resetSocketRef(tail.fd);
  else
    closeCleanly(tail.fd);
  destroyHose(&tail.owed);
}

// How a socket goes when it is let go before its time: a reset unless its
// application has every byte of a clean end. A clean end queued behind bytes
// its application has not taken is no exception: left to the kernel, it would
// reach an application that does not read only minutes later, if at all.
End endOnLetGo(const Tail &tail) {
  if (tail.cut || !tail.decided || tail.owed.amount > 0)
    return End::Resets;
  if (tail.peerEnded)
    return End::Closes;
  return unacknowledgedBytes(tail.fd) > 0 ? End::Resets : End::Closes;
}

void letGoAt(Keeper &k, size_t index) {
  Tail &tail = k.tails[index];
  release(tail, endOnLetGo(tail));
  k.tails.erase(k.tails.begin() + static_cast<std::ptrdiff_t>(index));
  if (k.tails.empty())
    k.emptied.notify_all();
  // A socket closed while the keeper's wait holds it ends only when that
  // wait does: it is woken, so that the end reaches the application now.
  wake(k);
}

// The bound on taking nothing for |tail|: its own where the application's
// reads are seen, else long enough for the largest window step seen at the
// slowest reader's rate.
int64_t boundFor(const Tail &tail) {
  if (tail.peerHere == 1)
    return tail.boundMs;
  int64_t step = std::max(tail.biggestStep, kFirstStepBytes);
  return std::max(tail.boundMs, step * 1000 / kSlowestReaderRate);
}

// Notes what the application has taken since the last look.
void noteProgress(Tail &tail, int64_t now, int unacknowledged) {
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
      return;
    }
    if (tail.peerHere == -1)
      tail.peerHere = 0;
  }
  // Elsewhere the application's reads show only as its kernel takes bytes,
  // which it also does by itself right after the close: the count is taken
  // afresh until the close has settled, and from then on only a fall of a
  // good part of a window counts.
  int64_t untaken = static_cast<int64_t>(tail.owed.amount) + std::max(unacknowledged, 0);
  if (!tail.settled || tail.untaken < 0) {
    tail.untaken = untaken;
    tail.settled = now - tail.sinceMs >= kSettleMs;
    return;
  }
  int64_t fall = tail.untaken - untaken;
  if (fall >= std::min(kProgressBytes, tail.untaken / 4 + 1)) {
    tail.biggestStep = std::max(tail.biggestStep, fall);
    tail.untaken = untaken;
    tail.progressMs = now;
  }
}

// One service of a lingering socket: reads and drops what the application
// still sends, writes what it is owed as far as the socket takes it, shuts a
// decided clean end down for sending once nothing is owed, and gives the
// verdict. |woke|: what the wait saw of it.
End serve(Keeper &k, Tail &tail, int64_t now, short woke) {
  bool moved = false;
  for (int reads = 0; reads < kReadsPerService && !tail.peerEnded; ++reads) {
    ssize_t n = ::recv(tail.fd, k.scratch.data(), k.scratch.size(), MSG_DONTWAIT);
    if (n == 0) {
      tail.peerEnded = true;
      moved = true;
    } else if (n > 0) {
      moved = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      return End::Closes; // the connection is gone: the application knows
    }
  }
  // A connection that can carry nothing more goes at once: after a reset the
  // kernel goes on reporting the bytes it never got acknowledged.
  if (tcpState(tail.fd) == TCP_CLOSE)
    return End::Closes;
  SysResult failure{};
  size_t owedBefore = tail.owed.amount;
  Pour poured = pourHose(tail.fd, tail.owed, failure);
  if (poured == Pour::Failed)
    return End::Resets; // the application went away without its bytes
  if (tail.owed.amount != owedBefore)
    moved = true;
  else if (poured == Pour::SocketFull && (woke & POLLOUT) != 0)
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
  int unacknowledged = unacknowledgedBytes(tail.fd);
  noteProgress(tail, now, unacknowledged);
  // Looked at again soon after it moved bytes; a reader that only reads on
  // needs no closer look than the longest.
  tail.lookStepMs = moved ? kFirstLookMs : std::min(tail.lookStepMs * 2, kLongestLookMs);
  if (tail.decided && tail.owed.amount == 0) {
    if (unacknowledged <= 0) // the application's kernel has every byte
      return tail.cut ? End::Resets : End::Closes;
    if (tail.peerEnded && !tail.cut)
      return End::Closes; // the kernel delivers the rest, then the end
  }
  if (now - tail.progressMs < boundFor(tail))
    return End::Stays;
  char text[256];
  std::snprintf(text, sizeof text,
                "The application of a closed circuit took nothing for %lld s: its connection "
                "is reset with %lld bytes it has not taken.",
                static_cast<long long>((now - tail.progressMs) / 1000),
                static_cast<long long>(tail.owed.amount) + std::max<long long>(unacknowledged, 0));
  k.notes.emplace_back(text);
  return End::Resets;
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
  if (!tail.settled && tail.peerHere != 1)
    tail.nextLookMs = std::min(tail.nextLookMs, tail.sinceMs + kSettleMs);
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
    int timeout =
        nextLook < 0 ? -1 : static_cast<int>(std::clamp<int64_t>(nextLook - now, 0, 1000));
    std::vector<std::string> notes;
    notes.swap(k.notes);
    lock.unlock();
    for (const std::string &note : notes)
      logConnectorError(MSG_LOCAL_WRITE_FAILED, "lingerSocket", note.c_str());
    (void)::poll(fds.data(), fds.size(), timeout);
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      (void)!::read(k.wakeFd, &count, sizeof count);
    }
    lock.lock();
    if (getShutdownFlag() != 0) {
      // The connector stops: every socket goes now, a cut one with a reset.
      while (!k.tails.empty())
        letGoAt(k, k.tails.size() - 1);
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
      End how = End::Stays;
      if (woke != 0 || now >= tail.nextLookMs) {
        how = serve(k, tail, now, woke);
        schedule(tail, now);
      }
      if (how != End::Stays) {
        release(tail, how);
        continue;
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

// Starts the keeper's thread on first use; false when it cannot run.
bool startKeeper(Keeper &k) {
  if (k.started)
    return !k.failed;
  k.started = true;
  k.scratch.resize(kReadSize);
  k.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  (void)preparePeerQueue();
  if (k.wakeFd < 0 || internalThreadLaunch(keeperThread, nullptr, 0) == -1) {
    k.failed = true;
    return false;
  }
  // Any socket the process makes while descriptors are short takes one of
  // the lingering sockets' first.
  setDescriptorRelief(letGoLingeringAnywhere);
  return true;
}

} // namespace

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
  tail.sinceMs = now;
  tail.progressMs = now;
  tail.nextLookMs = now;
  if (decided && !cut && tail.owed.amount == 0 && unacknowledgedBytes(fd) == 0) {
    // A clean end whose application has every byte and sent nothing unread
    // (a close with bytes unread would reset it) goes at once.
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0) {
      closeCleanly(tail.fd);
      return 0;
    }
  }
  std::lock_guard<std::mutex> lock(k.mutex);
  if (!startKeeper(k)) {
    // No thread to serve it: it goes now, with a reset unless it is a clean
    // end with nothing owed.
    release(tail, endOnLetGo(tail));
    return 0;
  }
  // At a tunnel's cap its longest-lingering socket gives way; the bytes of
  // the longest-lingering of all give way to the process's bound.
  size_t mine = 0;
  size_t oldestMine = k.tails.size();
  for (size_t i = 0; i < k.tails.size(); ++i)
    if (k.tails[i].owner == tail.owner && mine++ == 0)
      oldestMine = i;
  if (mine >= kMaxLingering)
    letGoAt(k, oldestMine);
  size_t held = tail.owed.buffer.size();
  for (const Tail &other : k.tails)
    held += other.owed.buffer.size();
  for (size_t i = 0; i < k.tails.size() && held > kLingeringBytesBound;)
    if (!k.tails[i].owed.buffer.empty()) {
      held -= k.tails[i].owed.buffer.size();
      letGoAt(k, i);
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

bool letGoLingeringAnywhere(int below) {
  Keeper &k = keeper();
  std::lock_guard<std::mutex> lock(k.mutex);
  for (size_t i = 0; i < k.tails.size(); ++i)
    if (k.tails[i].fd < below) {
      letGoAt(k, i);
      return true;
    }
  return false;
}

bool letGoLingeringBytes(const TunnelRec &tunnel) {
  if (tunnel.tailOwner == 0)
    return false;
  Keeper &k = keeper();
  std::lock_guard<std::mutex> lock(k.mutex);
  for (size_t i = 0; i < k.tails.size(); ++i)
    if (k.tails[i].owner == tunnel.tailOwner && !k.tails[i].owed.buffer.empty()) {
      letGoAt(k, i);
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

size_t lingeringCount(const TunnelRec *tunnel) {
  Keeper &k = keeper();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (tunnel == nullptr)
    return k.tails.size();
  if (tunnel->tailOwner == 0)
    return 0;
  return static_cast<size_t>(std::count_if(
      k.tails.begin(), k.tails.end(), [&](const Tail &t) { return t.owner == tunnel->tailOwner; }));
}

void letGoAllLingering() {
  Keeper &k = keeper();
  std::lock_guard<std::mutex> lock(k.mutex);
  while (!k.tails.empty())
    letGoAt(k, k.tails.size() - 1);
}

bool waitLingeringEnded(int64_t untilMs) {
  Keeper &k = keeper();
  std::unique_lock<std::mutex> lock(k.mutex);
  for (;;) {
    if (k.tails.empty())
      return true;
    int64_t now = monotonicMs();
    if (getShutdownFlag() != 0 || now >= untilMs)
      return false;
    // The stop is seen within a tenth of a second.
    k.emptied.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(untilMs - now, 100)));
  }
}
