/*
 * Runs token-login through execute() against a fake context, whose console, standard input, files
 * and HTTP exchange are scripted before the run and inspected after it. The table test follows the
 * token from its source to the request body and on to the stored file, or to the message that
 * stops it. The second test covers failures from the exchange onwards, first a refusal by the
 * service, then a missing home directory.
 */
#include "commands/token_login.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/env.h"
#include "base/exit.h"
#include "commands/testing/fake_context.h"

namespace quill::commands {
namespace {

constexpr const char* kAuthFile = "/home/me/.tamber-guild/auth.json";

// The command as the entry runs it: the token from its argument or from
// standard input ("-"), exchanged for a session token that is stored.
TEST(TokenLoginTest, TheTokenFromTheArgumentOrStandardInput) {
  static const struct {
    const char* name;
    const char* argument;
    // Holds either a line or a read error. The "argument" row carries an error on purpose: the run
    // succeeds only because standard input is left alone.
    base::Expected<std::string, platform::StdinReadError> input;  // What standard input holds.
    bool terminal;
    int status;
    const char* sent;  // The api_token sent; null: nothing sent.
    // Null in the "unreadable" row, because that message contains the system's own text for EIO
    // and is put together in the loop.
    const char* out;
    const char* err;
  } cases[] = {
      {"argument", "api-1", platform::StdinReadError{0}, false, base::kSuccessStatus, "api-1",
       "API session token saved\n", ""},
      {"piped, blanks trimmed", "-", std::string(" api-2\t\r"), false, base::kSuccessStatus,
       "api-2", "API session token saved\n", ""},
      {"typed at a terminal", "-", std::string("api-3"), true, base::kSuccessStatus, "api-3",
       "API session token saved\n", "Paste the API token and press Enter:\n"},
      {"nothing on standard input", "-", std::string("  "), false, base::kFailureStatus, nullptr,
       "No API token on standard input. Exiting.\n", ""},
      {"not UTF-8", "-", std::string("api\xff"), false, base::kFailureStatus, nullptr,
       "The API token on standard input is not valid UTF-8 text. Exiting.\n", ""},
      {"unreadable", "-", platform::StdinReadError{EIO}, false, base::kFailureStatus, nullptr,
       nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext fake;
    fake.input.line = c.input;
    fake.input.terminal = c.terminal;
    fake.exchange->answer(
        std::string("POST ") + FakeContext::kIdentity + "/create-api-session-token", 200,
        R"({"session_token":"session-9","group_identifier":"g"})");
    EXPECT_EQ(c.status, fake.run(execute(fake.context, cli::TokenLoginCommand{c.argument}, {})));
    if (c.out) {
      EXPECT_EQ(c.out, fake.console.out_text());
    } else {
      EXPECT_EQ("Failed to read the API token from standard input: " + base::os_error_text(EIO) +
                    ". Exiting.\n",
                fake.console.out_text());
    }
    EXPECT_EQ(c.err, fake.console.err_text());
    // A "-" takes exactly one line from standard input; a token given as an argument takes none.
    EXPECT_EQ(std::string(c.argument) == "-" ? 1u : 0u, fake.input.reads.size());
    // Rows refused before the exchange must leave no trace: no request and no credential file.
    if (!c.sent) {
      EXPECT_TRUE(fake.exchange->requests().empty());
      EXPECT_EQ(std::nullopt, fake.files.file(kAuthFile));
      continue;
    }
    ASSERT_EQ(1u, fake.exchange->bodies().size());
    // Looks only for the api_token member, so other fields of the request can change without
    // breaking this test.
    EXPECT_NE(std::string::npos,
              fake.exchange->bodies()[0].find(std::string("\"api_token\":\"") + c.sent + "\""))
        << fake.exchange->bodies()[0];
    // Compares the whole content, so a missing file, a trailing line break or an extra member
    // fails too.
    EXPECT_EQ(R"({"API_TOKEN":"session-9"})", fake.files.file(kAuthFile));
  }
}

// A refused token and a home that cannot be written store nothing.
TEST(TokenLoginTest, FailuresStoreNothing) {
  {
    FakeContext fake;
    fake.exchange->answer(
        std::string("POST ") + FakeContext::kIdentity + "/create-api-session-token", 401,
        R"({"message":"invalid token"})");
    EXPECT_EQ(base::kFailureStatus,
              fake.run(execute(fake.context, cli::TokenLoginCommand{"bad"}, {})));
    EXPECT_EQ(std::nullopt, fake.files.file(kAuthFile));
  }
  {
    // Without a home directory the service is still asked first, hence the scripted 200 answer;
    // the run fails only when the session token is to be stored.
    FakeContext fake(std::nullopt);
    fake.exchange->answer(
        std::string("POST ") + FakeContext::kIdentity + "/create-api-session-token", 200,
        R"({"session_token":"session-9","group_identifier":"g"})");
    EXPECT_EQ(base::kFailureStatus,
              fake.run(execute(fake.context, cli::TokenLoginCommand{"api-1"}, {})));
    EXPECT_EQ("Failed to locate home directory. Exiting.\n", fake.console.out_text());
  }
}

}  // namespace
}  // namespace quill::commands
