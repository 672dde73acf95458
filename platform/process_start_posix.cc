/*
 * Takes one snapshot of the parent's id, the open descriptors and the ignored signals, and answers
 * later questions from it. Every public function goes through start(), which fills the snapshot on
 * its first call. That call must come before the program opens descriptors or changes signal
 * actions, or those would pass for inherited ones.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/process_start.h"
#include "platform/process_start_posix.h"

namespace quill::platform {
namespace {

struct Start {
  pid_t parent = 0;
  std::vector<int> descriptors;
  sigset_t ignored;
};

// The signals whose "ignored" a started program inherits and that we
// may change meanwhile.
constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Lists /proc/self/fd, leaving out the descriptor that reads the directory; without /proc it
// probes each number.
std::vector<int> open_descriptors() {
  std::vector<int> out;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != own) out.push_back(fd);
    }
    ::closedir(dir);
  } else {
    rlimit limit{};
    int highest = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      // A limit of 256 probes 0 to 255; 1048576 is cut to 65536 to bound the loop.
      highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
    }
    for (int fd = 0; fd < highest; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) out.push_back(fd);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Start& start() {
  static Start recorded;
  static std::once_flag once;
  std::call_once(once, [] {
    recorded.parent = ::getppid();
    recorded.descriptors = open_descriptors();
    sigemptyset(&recorded.ignored);
    for (int number : kWatchedSignals) {
      struct sigaction current {};
      if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        sigaddset(&recorded.ignored, number);
      }
    }
  });
  return recorded;
}

}  // namespace

void record_process_start() {
  start();
}

bool hangups_ignored_at_start() {
  return ignored_at_start(SIGHUP);
}

bool parent_has_ended() {
  // An orphan is handed to another process, so getppid() changes, say from 4321 to 1.
  return ::getppid() != start().parent;
}

const std::vector<int>& inherited_descriptors() {
  return start().descriptors;
}

bool ignored_at_start(int signal) {
  // False for a signal outside kWatchedSignals, since only those are recorded.
  return sigismember(&start().ignored, signal) == 1;
}

}  // namespace quill::platform
