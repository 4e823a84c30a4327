#include "connector/exit_path.h"

#include <atomic>
#include <unistd.h>

#include "utils/common/error_log.h"

namespace {
std::atomic<int> shutdownFlag{0};
std::atomic<int> exitStatus{0};
} // namespace

int getShutdownFlag() { return shutdownFlag.load(std::memory_order_relaxed); }
void setShutdownFlag(int value) { shutdownFlag.store(value, std::memory_order_relaxed); }
int getExitStatus() { return exitStatus.load(std::memory_order_relaxed); }
void setExitStatus(int status) { exitStatus.store(status, std::memory_order_relaxed); }

void cleanupForExit(int exitNow, int status) {
  setShutdownFlag(1);
  if (exitNow == 0)
    return;
  closeErrorLog();
  ::_exit(status);
}
