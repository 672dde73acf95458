#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/testing/scoped_variable.h"
#include "platform/child_process.h"
#include "platform/process_start.h"

namespace quill::platform {
namespace {

int run(const std::vector<std::string>& argv, const std::vector<EnvironmentChange>& env = {}) {
  auto started = ChildProcess::start(argv, env);
  if (!started) {
    ADD_FAILURE() << "start failed: " << started.error().number;
    return -1;
  }
  return started->wait();
}

TEST(ChildProcess, StatusIsTheExitCodeOr128PlusTheSignal) {
  EXPECT_EQ(run({"sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(run({"true"}), 0);
  EXPECT_EQ(run({"sh", "-c", "kill -TERM $$"}), 128 + SIGTERM);
}

TEST(ChildProcess, NothingOfTheProgramRunsBeforeItsGroupIsHandedOn) {
  const std::string mark =
      (std::filesystem::temp_directory_path() / ("quill-ran-" + std::to_string(::getpid())))
          .string();
  std::filesystem::remove(mark);
  std::optional<std::int64_t> handed;
  bool ran_before = false;
  auto started =
      ChildProcess::start({"sh", "-c", "echo > \"$0\"", mark}, {}, [&](std::int64_t group) {
        handed = group;
        // Time enough for a program let run at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ran_before = std::filesystem::exists(mark);
      });
  ASSERT_TRUE(started);
  EXPECT_EQ(started->wait(), 0);
  EXPECT_EQ(handed, started->group());
  EXPECT_FALSE(ran_before);
  EXPECT_TRUE(std::filesystem::exists(mark));
  std::filesystem::remove(mark);
}

TEST(ChildProcess, AddedVariablesReplaceOursRemovedOnesGoAndTheRestIsInherited) {
  // Our own environment, changed for real: a real program inherits it.
  base::ScopedVariable kept("QUILL_CHILD_KEPT", "kept");
  base::ScopedVariable replaced("QUILL_CHILD_REPLACED", "old");
  base::ScopedVariable removed("QUILL_CHILD_REMOVED", "secret");
  EXPECT_EQ(
      run({"sh", "-c",
           "test \"$QUILL_CHILD_KEPT\" = kept && test \"$QUILL_CHILD_REPLACED\" = new && "
           "test \"$QUILL_CHILD_ADDED\" = 'a b=c' && test -z \"${QUILL_CHILD_REMOVED+set}\" && "
           "! env | grep -q QUILL_CHILD_REMOVED"},
          {{"QUILL_CHILD_REPLACED", "new"},
           {"QUILL_CHILD_ADDED", "a b=c"},
           {"QUILL_CHILD_REMOVED", std::nullopt}}),
      0);
}

TEST(ChildProcess, NoDescriptorOfOursReachesTheProgram) {
  // Opened after the start, without close-on-exec, as libraries open
  // sockets: the program gets none of them, only the standard streams.
  record_process_start();
  int file = ::open("/dev/null", O_RDONLY);
  int sockets[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets));
  ASSERT_GE(file, 3);
  std::string check;
  for (int fd : {file, sockets[0], sockets[1]}) {
    check += "test ! -e /proc/self/fd/" + std::to_string(fd) + " && ";
  }
  EXPECT_EQ(run({"sh", "-c", check + "test -e /proc/self/fd/2"}), 0);
  for (int fd : {file, sockets[0], sockets[1]})
    ::close(fd);
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  EXPECT_EQ(run({"sh", "-c", "test \"$1\" = '$HOME; *' && test $# = 1", "sh", "$HOME; *"}), 0);
}

TEST(ChildProcess, WhatCannotStartSaysWhyAsAShellWould) {
  char folder[] = "/tmp/quill-child-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::string plain = std::string(folder) + "/plain";
  std::ofstream(plain) << "not a program\n";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string name;
    ChildStartError::Kind kind;
  } cases[] = {
      {"quill-no-such-program-anywhere", ChildStartError::Kind::kNotFound},
      {std::string(folder) + "/missing", ChildStartError::Kind::kNotFound},
      {plain, ChildStartError::Kind::kNotExecutable},
      {folder, ChildStartError::Kind::kNotExecutable},
  };
  for (const auto& c : cases) {
    auto started = ChildProcess::start({c.name}, {});
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().kind, c.kind) << c.name;
  }
  std::remove(plain.c_str());
  ::rmdir(folder);
}

TEST(ChildProcess, AnInterruptionReachesTheWholeGroup) {
  // The shell waits on a child of its own; both end on the passed-on signal,
  // and we are not in that group (this test goes on).
  auto started = ChildProcess::start({"sh", "-c", "sleep 30 & wait"}, {});
  ChildProcess& child = *started;
  child.interrupt(Interruption::kTerminate);
  EXPECT_EQ(child.wait(), 128 + SIGTERM);
}

TEST(ChildProcess, KillEndsAProgramThatIgnoresInterruptions) {
  char folder[] = "/tmp/quill-child-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::string ready = std::string(folder) + "/ready";
  auto started = ChildProcess::start(
      {"sh", "-c", "trap '' INT TERM HUP; : > \"$1\"; sleep 30", "sh", ready}, {});
  ChildProcess& child = *started;
  while (::access(ready.c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child.interrupt(Interruption::kInterrupt);
  child.kill();
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  // Signals after the end are ignored, whatever has the id now.
  child.interrupt(Interruption::kHangup);
  child.kill();
  std::remove(ready.c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace quill::platform
