// Running another program on the user's behalf (the command a cluster was
// made for), without a shell: found on PATH as a shell would find it (never
// in the current folder unless PATH names it), with a few variables added to
// or taken from our environment, in a process group of its own so that an
// interruption can be passed on to it and to everything it started, and
// ended as a whole when it outstays its grace. It inherits what we inherited
// (the standard streams and any descriptor or handle we were given), never
// anything we opened ourselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace quill::platform {

/// Why a program could not be started.
struct ChildStartError {
  enum class Kind {
    kNotFound,       ///< Nothing of that name on PATH: a shell's status 127.
    kNotExecutable,  ///< Found but not runnable: a shell's status 126.
    kSystem,         ///< The system refused to start a process.
  };
  Kind kind;
  int number;  ///< The operating system's error number.
};

/// How an interruption reached us, to be passed on as the same kind.
enum class Interruption {
  kInterrupt,    ///< Ctrl+C (SIGINT).
  kTerminate,    ///< SIGTERM; on Windows, Ctrl+Break.
  kHangup,       ///< SIGHUP (the terminal went away); on Windows, the console closed.
  kParentEnded,  ///< The process that started us ended: passed on as a hang-up.
};

/// A variable of the program's environment: set to a value (replacing ours
/// of that name), or taken away (nothing).
using EnvironmentChange = std::pair<std::string, std::optional<std::string>>;

/// One started program. Destroying it while the program runs ends the
/// program's whole group (or job) at once and reaps it.
class ChildProcess {
 public:
  /// The file `name` runs: `name` itself when it names a path, else the
  /// first runnable one on PATH (Windows: ".exe" added to a name without an
  /// extension); or why none can run.
  static base::Expected<std::string, ChildStartError> find(const std::string& name);

  /// Starts `argv[0]`, found as find() finds it, with the arguments
  /// `argv[1…]`, our environment changed by `environment`, our standard
  /// streams. `argv` is not empty. `before_running`, when given, is called
  /// with the program's process group (Windows: its id) once that exists and
  /// before any of the program's own code runs; should we die before it
  /// returns, the program never runs.
  static base::Expected<ChildProcess, ChildStartError> start(
      const std::vector<std::string>& argv, const std::vector<EnvironmentChange>& environment,
      const std::function<void(std::int64_t)>& before_running = {});

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  /// Blocks until the program ends and returns its status as a shell
  /// reports it: its exit code, or 128 + the signal that ended it. Safe to
  /// call from another thread than the one that signals it.
  int wait();

  /// The program's process id; on POSIX also its process group's.
  std::int64_t id() const;

  /// The name of the signal that ended the program ("SIGTERM"), once
  /// wait() has returned; nothing when it exited (always, on Windows).
  std::optional<std::string> ending_signal() const;

  /// Passes `kind` on to the program's process group (Windows: Ctrl+Break
  /// to its console process group). Does nothing once it has ended.
  void interrupt(Interruption kind);

  /// Ends the program and everything in its group (or job) at once.
  void kill();

  /// The program's process group id (Windows: its process id).
  std::int64_t group() const;

  class Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// A started program as a launcher hands it out (see ChildProcess for what
/// each member does). Destroying it while the program runs ends it.
class Program {
 public:
  virtual ~Program() = default;
  /// Blocks until the program ends; returns its status as a shell reports it.
  virtual int wait() = 0;
  /// The name of the signal that ended it, once wait() has returned.
  virtual std::optional<std::string> ending_signal() const = 0;
  /// Passes `kind` on to its process group.
  virtual void interrupt(Interruption kind) = 0;
  /// Ends it and everything in its group at once.
  virtual void kill() = 0;
  /// Its process group id (Windows: its process id).
  virtual std::int64_t group() const = 0;
};

/// Finds and starts the programs a command runs. Abstract so that tests can
/// run a command without starting a process.
class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;
  /// The file `name` runs, or why none can (ChildProcess::find()).
  virtual base::Expected<std::string, ChildStartError> find(const std::string& name) const = 0;
  /// Starts `argv` with our environment changed by `environment`, calling
  /// `before_running` before it runs (ChildProcess::start()).
  virtual base::Expected<std::unique_ptr<Program>, ChildStartError> start(
      const std::vector<std::string>& argv, const std::vector<EnvironmentChange>& environment,
      const std::function<void(std::int64_t)>& before_running = {}) = 0;
};

/// Returns the launcher of real child processes.
ProgramLauncher& child_process_launcher();

}  // namespace quill::platform
