/*
 * Serves the process's real standard input through the StandardInput interface, forwarding each
 * call to a free function.
 */
#include "platform/stdin_line.h"

#include "base/std_streams.h"

namespace quill::platform {
namespace {

class ProcessStandardInput : public StandardInput {
 public:
  bool is_terminal() const override { return base::stdin_is_terminal(); }
  base::Expected<std::string, StdinReadError> read_line(std::size_t limit) override {
    return read_stdin_line(limit);
  }
};

}  // namespace

// The object is built on the first call and shared by later ones.
StandardInput& standard_input() {
  static ProcessStandardInput input;
  return input;
}

}  // namespace quill::platform
