#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/child_process.h"
#include "platform/process_start_posix.h"

extern char** environ;

namespace quill::platform {

namespace {

/// The file `name` names, looked up on PATH as execvp does, or why none can
/// run: a found file that cannot be executed wins over "not found" only when
/// nothing runnable comes later on PATH.
base::Expected<std::string, ChildStartError> find_program(const std::string& name) {
  using Kind = ChildStartError::Kind;
  if (name.empty()) return ChildStartError{Kind::kNotFound, ENOENT};
  if (name.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return ChildStartError{Kind::kNotFound, errno};
    if (S_ISDIR(st.st_mode) || ::access(name.c_str(), X_OK) != 0) {
      return ChildStartError{Kind::kNotExecutable, EACCES};
    }
    return name;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::optional<ChildStartError> denied;
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      denied = ChildStartError{Kind::kNotExecutable, EACCES};
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  if (denied) return *denied;
  return ChildStartError{Kind::kNotFound, ENOENT};
}

/// Our environment with `changes` made to it, as "NAME=value" strings.
std::vector<std::string> merged_environment(const std::vector<EnvironmentChange>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    bool changed = false;
    for (const auto& [changed_name, value] : changes)
      changed = changed || name == changed_name;
    if (!changed) out.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

/// The ranges of descriptors [first, last] that we opened ourselves: every
/// one from 3 on that was not open at start.
std::vector<std::pair<unsigned, unsigned>> own_descriptor_ranges() {
  std::vector<std::pair<unsigned, unsigned>> ranges;
  unsigned next = 3;
  for (int fd : inherited_descriptors()) {
    if (fd < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(fd) > next) ranges.emplace_back(next, fd - 1);
    next = static_cast<unsigned>(fd) + 1;
  }
  ranges.emplace_back(next, ~0U);
  return ranges;
}

/// In the child, before exec: closes on exec every descriptor of ours
/// (sockets, pipes and files the libraries opened without close-on-exec).
/// Only async-signal-safe calls. Where the system has no close_range,
/// descriptors up to `highest` are marked one by one.
void close_own_descriptors_on_exec(const std::vector<std::pair<unsigned, unsigned>>& ranges,
                                   int highest) {
  for (const auto& [first, last] : ranges) {
    if (::syscall(SYS_close_range, first, last, CLOSE_RANGE_CLOEXEC) == 0) continue;
    for (unsigned fd = first; fd <= last && static_cast<int>(fd) <= highest; ++fd) {
      int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

int signal_of(Interruption kind) {
  switch (kind) {
    case Interruption::kInterrupt:
      return SIGINT;
    case Interruption::kTerminate:
      return SIGTERM;
    case Interruption::kHangup:
    case Interruption::kParentEnded:
      return SIGHUP;
  }
  return SIGTERM;
}

/// True when standard input is a terminal whose foreground group is ours:
/// the program then gets the terminal, as a shell gives it to a job.
bool own_the_terminal() {
  return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

/// Makes `group` the terminal's foreground group. Done from the background
/// it would stop us with SIGTTOU, so that signal is blocked meanwhile.
void give_terminal_to(pid_t group) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  ::tcsetpgrp(STDIN_FILENO, group);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

class ChildProcess::Impl {
 public:
  Impl(pid_t pid, bool took_terminal) : pid_(pid), took_terminal_(took_terminal) {}

  int wait() {
    std::unique_lock lock(mutex_);
    if (status_) return *status_;
    lock.unlock();
    // Waited for without reaping, so the group id cannot be reused while
    // another thread may still signal it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    lock.lock();
    if (status_) return *status_;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) signal_ = WTERMSIG(raw);
    if (took_terminal_) give_terminal_to(::getpgrp());
    return *status_;
  }

  pid_t pid() const { return pid_; }

  std::optional<std::string> ending_signal() {
    std::lock_guard lock(mutex_);
    if (!signal_) return std::nullopt;
    if (const char* name = ::sigabbrev_np(*signal_)) return std::string("SIG") + name;
    return "signal " + std::to_string(*signal_);
  }

  void signal(int number) {
    std::lock_guard lock(mutex_);
    if (!status_) ::kill(-pid_, number);
  }

 private:
  std::mutex mutex_;
  pid_t pid_;
  bool took_terminal_;
  std::optional<int> status_;
  std::optional<int> signal_;
};

base::Expected<std::string, ChildStartError> ChildProcess::find(const std::string& name) {
  return find_program(name);
}

base::Expected<ChildProcess, ChildStartError> ChildProcess::start(
    const std::vector<std::string>& argv, const std::vector<EnvironmentChange>& environment,
    const std::function<void(std::int64_t)>& before_running) {
  using Kind = ChildStartError::Kind;
  auto found = find_program(argv.at(0));
  if (!found) return std::move(found).error();
  const std::string& file = *found;

  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls are allowed in a threaded process.
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  auto env_strings = merged_environment(environment);
  std::vector<char*> env;
  for (auto& entry : env_strings)
    env.push_back(entry.data());
  env.push_back(nullptr);
  bool terminal = own_the_terminal();
  const auto own_descriptors = own_descriptor_ranges();
  rlimit limit{};
  int highest = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
  }
  // What we were started ignoring, the program is started ignoring too
  // (nohup's SIGHUP); the rest gets its default action back.
  std::vector<int> defaults;
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTTOU, SIGTTIN, SIGCHLD}) {
    if (!ignored_at_start(number)) defaults.push_back(number);
  }

  // exec's failure reaches us through this pipe; success closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return ChildStartError{Kind::kSystem, errno};
  // The program waits on this one for our word that it may run.
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return ChildStartError{Kind::kSystem, error};
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    for (int fd : {report[0], report[1], go[0], go[1]})
      ::close(fd);
    return ChildStartError{Kind::kSystem, error};
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    if (terminal) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGTTOU, &ignore, nullptr);
      ::tcsetpgrp(STDIN_FILENO, ::getpid());
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int number : defaults) {
      ::sigaction(number, &fallback, nullptr);
    }
    close_own_descriptors_on_exec(own_descriptors, highest);
    // Our word, or nothing when we died first: then the program never runs.
    ::close(go[1]);
    char word = 0;
    ssize_t heard;
    while ((heard = ::read(go[0], &word, 1)) < 0 && errno == EINTR) {
    }
    if (heard != 1) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(file.c_str(), args.data(), env.data());
    int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  // The group is set on both sides, so signals sent right after start reach it.
  ::setpgid(pid, pid);
  if (terminal) give_terminal_to(pid);
  ::close(report[1]);
  ::close(go[0]);
  if (before_running) before_running(pid);
  const char word = 'g';
  (void)!::write(go[1], &word, 1);
  ::close(go[1]);
  int error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  auto impl = std::make_unique<Impl>(pid, terminal);
  if (got > 0) {
    impl->wait();
    return ChildStartError{error == ENOENT ? Kind::kNotFound : Kind::kNotExecutable, error};
  }
  return ChildProcess(std::move(impl));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  impl_->signal(SIGKILL);
  impl_->wait();
}

int ChildProcess::wait() {
  return impl_->wait();
}

std::int64_t ChildProcess::id() const {
  return impl_->pid();
}

std::optional<std::string> ChildProcess::ending_signal() const {
  return impl_->ending_signal();
}

void ChildProcess::interrupt(Interruption kind) {
  impl_->signal(signal_of(kind));
}

void ChildProcess::kill() {
  impl_->signal(SIGKILL);
}

std::int64_t ChildProcess::group() const {
  return impl_->pid();
}

}  // namespace quill::platform
