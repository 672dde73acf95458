/*
 * Puts real child processes behind the abstract launcher interface, so callers can hold a program
 * without knowing ChildProcess. The launcher starts a process and moves it into a wrapper, whose
 * calls then go straight to it. One stateless launcher serves every caller.
 */
#include "platform/child_process.h"

#include <utility>

namespace quill::platform {
namespace {

class ChildProgram : public Program {
 public:
  explicit ChildProgram(ChildProcess child) : child_(std::move(child)) {}
  int wait() override { return child_.wait(); }
  std::optional<std::string> ending_signal() const override { return child_.ending_signal(); }
  void interrupt(Interruption kind) override { child_.interrupt(kind); }
  void kill() override { child_.kill(); }
  std::int64_t group() const override { return child_.group(); }

 private:
  // Owned by value: destroying the wrapper destroys this too, which ends a program still running.
  ChildProcess child_;
};

class ChildProcessLauncher : public ProgramLauncher {
 public:
  base::Expected<std::string, ChildStartError> find(const std::string& name) const override {
    return ChildProcess::find(name);
  }
  base::Expected<std::unique_ptr<Program>, ChildStartError> start(
      const std::vector<std::string>& argv, const std::vector<EnvironmentChange>& environment,
      const std::function<void(std::int64_t)>& before_running) override {
    auto started = ChildProcess::start(argv, environment, before_running);
    if (!started) return started.error();
    // ChildProcess can be moved but not copied, so ownership passes from the result into the heap
    // object.
    return std::unique_ptr<Program>(std::make_unique<ChildProgram>(std::move(*started)));
  }
};

}  // namespace

ProgramLauncher& child_process_launcher() {
  static ChildProcessLauncher launcher;
  return launcher;
}

}  // namespace quill::platform
