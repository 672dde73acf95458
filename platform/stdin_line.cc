#include "platform/stdin_line.h"

#include "base/std_streams.h"

namespace quill {
namespace {

class ProcessStandardInput : public StandardInput {
 public:
  bool is_terminal() const override { return stdin_is_terminal(); }
  Expected<std::string, StdinReadError> read_line(std::size_t limit) override {
    return read_stdin_line(limit);
  }
};

}  // namespace

StandardInput& standard_input() {
  static ProcessStandardInput input;
  return input;
}

}  // namespace quill
