#include "term/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quill::term {
namespace {

// Puts a pseudo-terminal on standard input for one test, as a user's
// terminal would be, and plays the user's part on its master side.
class PseudoTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    saved_stdin_ = ::dup(STDIN_FILENO);
    ASSERT_GE(saved_stdin_, 0);
    ASSERT_EQ(::dup2(slave_, STDIN_FILENO), STDIN_FILENO);
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
  }

  void TearDown() override {
    ::dup2(saved_stdin_, STDIN_FILENO);
    ::close(saved_stdin_);
    ::close(slave_);
    ::close(master_);
  }

  // Reads what the prompt drew until `text` shows up (or a few seconds pass).
  std::string wait_for(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (screen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd = {master_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) == 1) {
        char buf[512];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) screen_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return screen_;
  }

  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Plays `steps` (text to wait for, keys to type) while the prompt runs.
  template <class F>
  auto with_user(std::vector<std::pair<std::string, std::string>> steps, F prompt) {
    std::thread user([&] {
      for (const auto& [await, keys] : steps) {
        wait_for(await);
        screen_.clear();
        type(keys);
      }
    });
    auto result = prompt();
    user.join();
    return result;
  }

  void expect_mode_restored() {
    termios after;
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
  }

  int master_ = -1;
  int slave_ = -1;
  int saved_stdin_ = -1;
  termios before_;
  std::string screen_;
};

const SelectPrompt kClusters = {
    .question = "Select a cluster to switch to:",
    .labels = {"  web (a1) [running]", "★ db (b2) [init]", "  old (c3) [-]"},
    .start = 1,
};

TEST_F(PseudoTerminalTest, SelectStartsOnTheGivenOptionAndAnswersWithItsLabel) {
  auto result = with_user({{"type to filter]", "\x1b[B"}, {"> ", "\r"}},
                          [] { return prompter().select(kClusters); });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "  old (c3) [-]");
  expect_mode_restored();
}

TEST_F(PseudoTerminalTest, SelectDrawsTheListWithTheCursorOnTheStart) {
  auto result = with_user({{"type to filter]", "\r"}}, [] { return prompter().select(kClusters); });
  EXPECT_EQ(result.value(), "★ db (b2) [init]");
}

TEST_F(PseudoTerminalTest, EscAndCtrlCGiveTheirReasons) {
  auto canceled =
      with_user({{"type to filter]", "\x1b"}}, [] { return prompter().select(kClusters); });
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message, "Operation was canceled by the user");
  expect_mode_restored();

  auto interrupted =
      with_user({{"(y/N)", "\x03"}}, [] { return prompter().confirm("Delete it?", false); });
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().message, "Operation was interrupted by the user");
  expect_mode_restored();
}

TEST_F(PseudoTerminalTest, ConfirmRefusesOtherAnswersAndAsksAgain) {
  auto result = with_user({{"(y/N)", "maybe\r"}, {"Please type y or n", "YES\r"}},
                          [] { return prompter().confirm("Delete it?", false); });
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);

  auto empty = with_user({{"(y/N)", "\r"}}, [] { return prompter().confirm("Delete it?", false); });
  EXPECT_FALSE(empty.value());
}

TEST_F(PseudoTerminalTest, ClosedTerminalIsAnIoError) {
  std::thread closer([this] {
    wait_for("type to filter]");
    ::close(master_);
    master_ = -1;
  });
  auto result = prompter().select(kClusters);
  closer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.rfind("IO error: ", 0), 0u) << result.error().message;
}

TEST(PromptTest, StandardInputThatIsNotATerminalFailsBeforeDrawing) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int saved = ::dup(STDIN_FILENO);
  ::dup2(pipe_fds[0], STDIN_FILENO);
  auto select = prompter().select(kClusters);
  auto confirm = prompter().confirm("Sure?", true);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_FALSE(select);
  EXPECT_EQ(select.error().message, "The input device is not a TTY");
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error().message, "The input device is not a TTY");
}

}  // namespace
}  // namespace quill::term
