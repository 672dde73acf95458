#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/guardian_process.h"
#include "platform/self_path.h"

namespace quill::platform {
namespace {

// The guardian's end of the channel, in the guardian.
constexpr int kChannelFd = 3;
// Where the guardian reports a failed exec to its starter (closed by exec).
constexpr int kReportFd = 4;
// Descriptors are moved at least this high before forking, so that putting
// them at 0 to 4 in the guardian never overwrites one of them.
constexpr int kHighFd = 10;

class SocketChannel : public GuardianChannel {
 public:
  explicit SocketChannel(int fd) : fd_(fd) {}
  ~SocketChannel() override { ::close(fd_); }
  bool send(std::string_view bytes) override {
    while (!bytes.empty()) {
      // A socket, not a pipe: MSG_NOSIGNAL keeps a gone guardian from
      // raising SIGPIPE, whatever its disposition.
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

 private:
  int fd_;
};

int move_high(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
  ::close(fd);
  return moved;
}

void close_from(int first) {
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = first; fd < (max > 0 ? max : 1024); ++fd)
    ::close(fd);
}

// In the guardian, between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_guardian(int channel, int report, int null, const char* file,
                                  char* const* argv, char* const* envp) {
  ::dup2(channel, kChannelFd);
  ::dup2(report, kReportFd);
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  close_from(kReportFd + 1);
  // It pins no folder of the job's (a mount a runner would unmount).
  (void)!::chdir("/");
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number)
    ::sigaction(number, &fallback, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(file, argv, envp);
  int error = errno;
  (void)!::write(kReportFd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

base::Expected<std::unique_ptr<GuardianChannel>, GuardianStartError> start_guardian_process(
    const std::vector<std::pair<std::string, std::string>>& environment, std::string_view first) {
  // Our own file as the system holds it open, so that the guardian starts
  // even when ours was replaced or removed meanwhile (an upgrade during
  // the job); its name as the process list shows it.
  std::string shown = running_executable().value_or("quillctl").string();
  std::string file = ::access("/proc/self/exe", X_OK) == 0 ? "/proc/self/exe" : shown;
  // Everything the guardian needs is made before fork: only async-signal-
  // safe calls are allowed between fork and exec in a threaded process.
  std::string mode(kGuardianMode);
  std::vector<char*> argv{shown.data(), mode.data(), nullptr};
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : environment)
    env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_strings)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    return GuardianStartError{"socketpair", errno};
  }
  auto ours = std::make_unique<SocketChannel>(channel[0]);
  if (!ours->send(first)) {
    int error = errno;
    ::close(channel[1]);
    return GuardianStartError{"send", error};
  }
  int theirs = move_high(channel[1]);
  int report[2] = {-1, -1};
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (::pipe2(report, O_CLOEXEC) != 0 || null < 0 || theirs < 0) {
    int error = errno;
    for (int fd : {theirs, report[0], report[1], null})
      if (fd >= 0) ::close(fd);
    return GuardianStartError{"pipe", error};
  }
  report[1] = move_high(report[1]);
  null = move_high(null);
  ::shutdown(theirs, SHUT_WR);

  // Forked twice: the guardian leads no session (so it can never gain a
  // controlling terminal) and is not our child (so nothing that ends our
  // process tree finds it); the one in between only starts a new session.
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    pid_t guardian = ::fork();
    if (guardian == 0)
      become_guardian(theirs, report[1], null, file.c_str(), argv.data(), envp.data());
    ::_exit(guardian < 0 ? 1 : 0);
  }
  int fork_error = errno;
  ::close(theirs);
  ::close(report[1]);
  ::close(null);
  if (middle < 0) {
    ::close(report[0]);
    return GuardianStartError{"fork", fork_error};
  }
  int raw = 0;
  while (::waitpid(middle, &raw, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  // Ends when the guardian's exec succeeded (closing its copy) or failed.
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) return GuardianStartError{"fork", EAGAIN};
  if (got > 0) return GuardianStartError{"exec", error};
  return std::unique_ptr<GuardianChannel>(std::move(ours));
}

base::Expected<void, GuardianStartError> relay_guardian_process() {
  // The double fork leaves no parent behind: no relay is started here.
  return GuardianStartError{"relay", ENOSYS};
}

std::vector<std::string_view> platform_variables() {
  return {};
}

bool read_guardian_channel(std::string& received, std::size_t limit) {
  struct stat st {};
  if (::fstat(kChannelFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  char buffer[4096];
  while (received.size() < limit) {
    ssize_t got = ::read(kChannelFd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(kChannelFd);
  return true;
}

std::string end_process_group(std::int64_t group, std::chrono::milliseconds grace) {
  // Never a group of ours, nor "every process" (-1) or "our group" (0).
  const auto id = static_cast<pid_t>(group);
  if (group <= 1 || id != group || id == ::getpgrp()) return "gone";
  if (::kill(-id, SIGTERM) != 0) return "gone";
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::kill(-id, 0) != 0 && errno == ESRCH) return "ended";
  }
  ::kill(-id, SIGKILL);
  return "killed";
}

std::int64_t own_process_id() {
  return ::getpid();
}

}  // namespace quill::platform
