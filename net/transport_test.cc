/*
 * Checks the redirect and body rules of HttpClient::send without a network. FakeExchange stands in
 * for the platform's exchange: it answers from a table and records each request, so a test can see
 * both the final result and what was sent at every hop. The local send() helper runs one call to
 * its end on its own io_context, so no threads or timers are involved.
 */
#include "net/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

namespace quill::net {
namespace {

// Answers from a table keyed by URL and records every request it was given.
class FakeExchange : public HttpExchange {
 public:
  std::map<std::string, HttpAnswer> answers;
  std::vector<std::pair<std::string, HttpRequest>> seen;

  boost::asio::awaitable<base::Expected<HttpAnswer, TransportError>> exchange(
      const HttpRequest& request, const Url& url) override {
    // Copied, because HttpClient::send changes its one request object between hops; recorded
    // before the lookup, so that requests without an answer count too.
    seen.emplace_back(url.absolute(), request);
    auto it = answers.find(url.absolute());
    if (it == answers.end()) co_return TransportError{"no answer for " + url.absolute()};
    co_return it->second;
  }
};

HttpAnswer redirect(int status, std::string location) {
  return HttpAnswer{HttpResponse{static_cast<std::uint16_t>(status), "text/plain", ""},
                    std::move(location)};
}

base::Expected<HttpResponse, TransportError> send(std::shared_ptr<FakeExchange> fake,
                                                  HttpRequest request) {
  boost::asio::io_context io;
  HttpClient client(fake);
  auto future = boost::asio::co_spawn(io, client.send(std::move(request)), boost::asio::use_future);
  // run() returns once the coroutine is done, so get() does not wait. `client` must live until
  // then, as the coroutine works on it.
  io.run();
  return future.get();
}

// Carries everything the redirect rules treat specially: a body, its Content-Type, a sensitive
// header and an https start.
HttpRequest login_request() {
  return HttpRequest{"POST",
                     "https://id.test/iam/login",
                     {{"X-API-Authorization", " key", true}, {"Content-Type", "application/json"}},
                     std::string(R"({"api_token":"secret"})")};
}

TEST(RedirectPolicy, BodiesAndKeysStayWithTheirOrigin) {
  static const struct {
    int status;
    const char* location;
    const char* outcome;  // "ok", or the error text
    const char* method;   // of the second request, when one was sent
    bool body;            // the second request carried the body
    bool key;             // the second request carried the key
  } cases[] = {
      {307, "/iam/v2", "ok", "POST", true, true},
      {308, "https://id.test:443/iam/v2", "ok", "POST", true, true},
      {302, "/iam/v2", "ok", "GET", false, true},
      {303, "https://other.test/v2", "ok", "GET", false, false},
      {301, "https://other.test/v2", "ok", "GET", false, false},
      {307, "https://other.test/v2",
       "redirect of a request with a body to another origin refused: https://other.test:443",
       nullptr, false, false},
      {308, "https://id.test:8443/v2",
       "redirect of a request with a body to another origin refused: https://id.test:8443", nullptr,
       false, false},
      {302, "http://id.test/iam/v2", "redirect from https to http refused: http://id.test:80",
       nullptr, false, false},
      {307, "http://other.test/v2", "redirect from https to http refused: http://other.test:80",
       nullptr, false, false},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeExchange>();
    fake->answers["https://id.test/iam/login"] = redirect(c.status, c.location);
    for (const char* url : {"https://id.test/iam/v2", "https://other.test/v2",
                            "https://id.test:8443/v2", "http://id.test/iam/v2"}) {
      fake->answers[url] = HttpAnswer{HttpResponse{200, "application/json", "{}"}, std::nullopt};
    }
    auto result = send(fake, login_request());
    std::string context = std::to_string(c.status) + " " + c.location;
    if (std::string(c.outcome) == "ok") {
      ASSERT_TRUE(result.ok()) << context;
    } else {
      ASSERT_FALSE(result.ok()) << context;
      EXPECT_EQ(result.error().message, c.outcome) << context;
    }
    // A refusal must come before the second exchange: only the first request may be recorded.
    ASSERT_EQ(fake->seen.size(), c.method ? 2u : 1u) << context;
    if (!c.method) continue;
    const HttpRequest& second = fake->seen[1].second;
    EXPECT_EQ(second.method, c.method) << context;
    EXPECT_EQ(second.body.has_value(), c.body) << context;
    bool key = false;
    for (const HttpHeader& h : second.headers)
      key |= h.name == "X-API-Authorization";
    EXPECT_EQ(key, c.key) << context;
  }
}

TEST(RedirectPolicy, LoopsEndAndBodiesMustBeText) {
  auto fake = std::make_shared<FakeExchange>();
  fake->answers["https://id.test/a"] = redirect(302, "/a");
  auto looped = send(fake, HttpRequest{"GET", "https://id.test/a", {}, std::nullopt});
  EXPECT_EQ(looped.error().message, "too many redirects");
  // The first request and 10 followed redirects make 11; the 11th answer is the one redirect too
  // many.
  EXPECT_EQ(fake->seen.size(), 11u);

  // 0xFF occurs in no UTF-8 text.
  fake->answers["https://id.test/b"] =
      HttpAnswer{HttpResponse{200, "application/json", "\"\xff\""}, std::nullopt};
  auto binary = send(fake, HttpRequest{"GET", "https://id.test/b", {}, std::nullopt});
  EXPECT_EQ(binary.error().message, "error decoding response body: invalid UTF-8");
}

}  // namespace
}  // namespace quill::net
