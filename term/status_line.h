// A sign of life during long waits: one status line on a terminal's
// standard error saying what is awaited and for how long, rewritten every
// second and removed when the wait ends (also when the process ends from
// inside it). Nothing of it reaches a pipe or a file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace quill::base {
class Console;
}  // namespace quill::base

namespace quill::term {

/// Returns the status text "{what} ({elapsed})", elapsed as M:SS or H:MM:SS.
std::string status_text(const std::string& what, std::chrono::seconds elapsed);

class StatusLine {
 public:
  /// Shows "{what} (0:00)" as the status line of `console` (which must
  /// outlive the line) and keeps its time up to date on the calling
  /// coroutine's executor until the returned object is destroyed.
  static boost::asio::awaitable<std::unique_ptr<StatusLine>> start(base::Console& console,
                                                                   std::string what);

  /// Removes the line.
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  struct State;

 private:
  explicit StatusLine(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

/// While one exists, Ctrl+C (left to its default action) first removes the
/// status line, so the shell's next line does not start behind it. Only for
/// waits where nothing else handles the signal.
class ClearStatusOnInterrupt {
 public:
  ClearStatusOnInterrupt();
  ~ClearStatusOnInterrupt();
  ClearStatusOnInterrupt(const ClearStatusOnInterrupt&) = delete;
  ClearStatusOnInterrupt& operator=(const ClearStatusOnInterrupt&) = delete;

 private:
  bool installed_ = false;
};

}  // namespace quill::term
