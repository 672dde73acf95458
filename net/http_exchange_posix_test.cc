#include "net/http_exchange_posix.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scoped_variable.h"
#include "net/url.h"

namespace quill::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A server on loopback that answers every request with `pieces`, written
// `gap` apart: a server that drips its answer.
class DrippingServer {
 public:
  DrippingServer(std::vector<std::string> pieces, std::chrono::milliseconds gap)
      : pieces_(std::move(pieces)), gap_(gap) {
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DrippingServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/drip";
  }

 private:
  asio::awaitable<void> serve() {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    std::string request;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                    asio::use_awaitable);
    asio::steady_timer timer(io_);
    for (const std::string& piece : pieces_) {
      co_await asio::async_write(socket, asio::buffer(piece), asio::use_awaitable);
      timer.expires_after(gap_);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  std::vector<std::string> pieces_;
  std::chrono::milliseconds gap_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread_;
};

base::Expected<HttpAnswer, TransportError> get(const std::string& url,
                                               std::chrono::milliseconds limit) {
  // The real exchange routes by the proxy variables of the process itself:
  // none, so that the request reaches the server on loopback.
  base::ScopedVariable no_proxies[] = {{"http_proxy", std::nullopt},
                                       {"HTTP_PROXY", std::nullopt},
                                       {"all_proxy", std::nullopt},
                                       {"ALL_PROXY", std::nullopt}};
  Url parsed = *parse_url(url);
  HttpRequest request{"GET", url, {}, std::nullopt};
  auto exchange = make_asio_http_exchange(limit);
  asio::io_context io;
  auto future = asio::co_spawn(io, exchange->exchange(request, parsed), asio::use_future);
  io.run();
  return future.get();
}

TEST(ExchangeLimit, AServerThatDripsItsAnswerIsCutOffAtTheLimit) {
  // Each byte comes well within the silence limit, but the whole answer
  // would take 100 × 50 ms.
  std::vector<std::string> pieces{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"};
  pieces.resize(101, "x");
  DrippingServer server(pieces, 50ms);
  auto answer = get(server.url(), 500ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "timed out: no whole answer from the server within 500 ms");
}

TEST(ExchangeLimit, AnAnswerThatEndsInTimeIsRead) {
  DrippingServer server({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "he", "llo"}, 20ms);
  auto answer = get(server.url(), 5000ms);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->response.status, 200);
  EXPECT_EQ(answer->response.body, "hello");
}

}  // namespace
}  // namespace quill::net
