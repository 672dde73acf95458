/*
 * Runs open_session() on a fake context for each source of the token and for each way it can be
 * refused. Every row sets the variable, the store and the service's answer, then checks the
 * printed text, the number of requests and the session.
 */
#include "commands/session.h"

#include <gtest/gtest.h>

#include "commands/testing/fake_context.h"

namespace quill::commands {
namespace {

constexpr const char* kValidation = "GET https://identity.test/validate-api-token";
constexpr const char* kFallback =
    "Environment variable QUILLCTL_SESSION_TOKEN not found, falling back to stored token.\n";

// The session the entry opens before a command that acts for the account:
// the token selected (the fallback said), then validated.
TEST(OpenSessionTest, SelectsThenValidatesTheToken) {
  static const struct {
    const char* name;
    const char* variable;  // QUILLCTL_SESSION_TOKEN; null: unset.
    bool stored;
    std::uint16_t validation;  // The identity service's status; 0: not asked.
    const char* token;         // The session's; null: refused.
    const char* out;           // How standard output starts.
  } cases[] = {
      {"the variable", "from-env", false, 200, "from-env", ""},
      {"an empty variable is a token", "", true, 200, "", ""},
      {"the store", nullptr, true, 200, "stored", kFallback},
      {"neither", nullptr, false, 0, nullptr, kFallback},
      {"refused", "from-env", false, 401, nullptr, "ResponseError("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext fake;
    // Tests the pointer, not the text: an empty string still sets the variable, and only null
    // leaves it unset.
    if (c.variable) fake.environment.set("QUILLCTL_SESSION_TOKEN", c.variable);
    if (c.stored) {
      fake.files.add_file("/home/me/.tamber-guild/auth.json", R"({"API_TOKEN":"stored"})");
    }
    // Registered even for the row with 0, where the request count below shows that it was not
    // used.
    fake.exchange->answer(kValidation, c.validation,
                          c.validation == 200
                              ? R"({"sub":"user-1","exp":1,"scopes":[],"group_id":2})"
                              : R"({"error":"unauthorized","message":"bad token"})");
    std::optional<base::Expected<Session, SessionRefused>> opened;
    // The closure is a temporary whose captures the coroutine uses; this works because fake.run()
    // finishes the coroutine within the same expression.
    fake.run([&]() -> boost::asio::awaitable<int> {
      opened = co_await open_session(fake.context);
      co_return 0;
    }());
    const std::string out = fake.console.out_text();
    EXPECT_TRUE(out.starts_with(c.out)) << out;
    EXPECT_EQ(c.validation == 0 ? 0u : 1u, fake.exchange->requests().size());
    if (!c.token) {
      EXPECT_FALSE(*opened);
      // `c.out` is only a prefix, so a refusal must print more than that: the fallback line alone
      // would not say why.
      EXPECT_NE(out, c.out) << "why is said";
      continue;
    }
    ASSERT_TRUE(*opened) << out;
    EXPECT_EQ(c.token, (*opened)->token);
    EXPECT_EQ("user-1", (*opened)->validation.sub);
    EXPECT_EQ("", fake.console.err_text());
  }
}

}  // namespace
}  // namespace quill::commands
