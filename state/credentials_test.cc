#include "state/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/testing/capturing_console.h"
#include "base/testing/fake_environment.h"
#include "base/testing/fake_files.h"

namespace quill::state {
namespace {

namespace fs = std::filesystem;

// The reader against files in memory, whose home is /home/me.
class CredentialStore : public ::testing::Test {
 protected:
  void write(std::string_view content) { files_.add_file(path_, content); }

  // Runs the reader; returns its token or "exit 1: {why}".
  std::string run() {
    base::CapturingConsole captured;
    base::ScopedConsole scope(captured);
    auto token = get_token_from_file_storage(files_);
    EXPECT_EQ(captured.out_text(), "");
    if (token) return *token;
    return "exit 1: " + token.error().message + "\n";
  }

  fs::path home_ = "/home/me";
  fs::path path_ = home_ / ".tamber-guild" / "auth.json";
  base::FakeFiles files_{home_};
};

TEST_F(CredentialStore, ReadsTheTokenOrSaysWhy) {
  static const struct {
    const char* content;
    const char* result;
  } cases[] = {
      {R"({"API_TOKEN":"tok"})", "tok"},
      {R"({"other":1,"API_TOKEN":"  spaced  "})", "  spaced  "},
      {R"({"API_TOKEN":""})", ""},
      {"", "exit 1: Failed to parse auth.json as JSON. Exiting.\n"},
      {"{", "exit 1: Failed to parse auth.json as JSON. Exiting.\n"},
      {R"({"API_TOKEN":5})", "exit 1: API_TOKEN not found in auth.json. Exiting.\n"},
      {R"(["API_TOKEN"])", "exit 1: API_TOKEN not found in auth.json. Exiting.\n"},
      {"{}", "exit 1: API_TOKEN not found in auth.json. Exiting.\n"},
      {"{\"API_TOKEN\":\"\xff\"}", "exit 1: Failed to read the auth.json file. Exiting.\n"},
  };
  for (const auto& c : cases) {
    write(c.content);
    EXPECT_EQ(run(), c.result) << c.content;
  }
}

TEST_F(CredentialStore, MissingFile) {
  EXPECT_EQ(run(), "exit 1: Failed to open " + path_.string() + ". Exiting.\n");
}

TEST_F(CredentialStore, UnreadableFile) {
  // A directory opens but cannot be read.
  files_.add_directory(path_);
  EXPECT_EQ(run(), "exit 1: Failed to read the auth.json file. Exiting.\n");
}

TEST(CredentialStoreTest, NoHomeDirectory) {
  base::FakeFiles homeless(std::nullopt);
  auto token = get_token_from_file_storage(homeless);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "Failed to locate home directory. Exiting.");
}

TEST(SelectSessionTokenTest, TheVariableExactlyAsSetElseTheStore) {
  static const struct {
    const char* variable;  // QUILLCTL_SESSION_TOKEN; null: unset.
    const char* stored;    // auth.json; null: none.
    const char* token;     // null: an error.
    bool from_environment;
  } cases[] = {
      {"from-env", R"({"API_TOKEN":"stored"})", "from-env", true},
      {"", R"({"API_TOKEN":"stored"})", "", true},
      {"from-env", nullptr, "from-env", true},
      {nullptr, R"({"API_TOKEN":"stored"})", "stored", false},
      {nullptr, nullptr, nullptr, false},
      {nullptr, "{}", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable ? c.variable : "(unset)");
    base::FakeEnvironment environment;
    if (c.variable) environment.set("QUILLCTL_SESSION_TOKEN", c.variable);
    base::FakeFiles files("/home/me");
    if (c.stored) files.add_file("/home/me/.tamber-guild/auth.json", c.stored);
    auto selected = select_session_token(environment, files);
    if (!c.token) {
      EXPECT_FALSE(selected);
      continue;
    }
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->value, c.token);
    EXPECT_EQ(selected->from_environment, c.from_environment);
  }
}

}  // namespace
}  // namespace quill::state
