/*
 * Runs a callable in a forked child whose stdout and stderr are two pipes, drains both pipes in
 * the parent until each reaches end of file, then reaps the child and turns its wait status into a
 * ChildResult. A single deadline, computed once from timeoutMs, bounds both the draining and the
 * reaping. Passing it in either phase sends SIGKILL and marks the result timed out.
 */
#include "support/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

ChildResult runChildBody(const std::function<int()> &body, int timeoutMs) {
  ChildResult result;
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0)
    return result;
  // Buffered stdio output of the parent is flushed before fork so the child does not inherit it
  // and write it a second time.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  // The pipes' write ends become fds 1 and 2 and all four original descriptors are closed, so the
  // parent sees end of file only once the child's copies of 1 and 2 are closed.
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    int status = body();
    // _exit skips stdio flushing, so without this flush anything the body printed and left
    // buffered would never reach the pipes.
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  // Counts the pipes still being drained; a finished pipe's entry gets fd -1, which poll ignores.
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR)
      continue;
    // A time-out or poll error just loops, and the deadline check at the top then ends the loop.
    if (n <= 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      // A read of 0 (end of file) or an error retires that pipe; hang-up is reported through
      // revents, so it also reaches this read.
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto &fd : fds)
    if (fd.fd >= 0)
      ::close(fd.fd);
  // The child may close its streams well before it ends: wait with a bound.
  int wstatus = 0;
  for (;;) {
    // After a time-out the child has already been killed, so a blocking wait is used. Otherwise
    // WNOHANG is polled every 10 ms until the shared deadline, which kills the child; the next
    // pass then blocks.
    pid_t done = ::waitpid(pid, &wstatus, result.timedOut ? 0 : WNOHANG);
    if (done == pid || (done == -1 && errno != EINTR))
      break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      continue;
    }
    ::poll(nullptr, 0, 10);
  }
  if (WIFEXITED(wstatus)) {
    result.exited = true;
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}
