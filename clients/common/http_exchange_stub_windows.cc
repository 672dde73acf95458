// TEMPORARY link stub until the WinHTTP exchange lands; removed before merge.
#include "common/transport.h"

namespace clients {
namespace {
class StubExchange : public HttpExchange {
 public:
  boost::asio::awaitable<std::variant<HttpAnswer, TransportError>> exchange(const HttpRequest&,
                                                                            const Url&) override {
    co_return TransportError{"no HTTP on this build yet"};
  }
};
}  // namespace
std::shared_ptr<HttpExchange> make_http_exchange() {
  return std::make_shared<StubExchange>();
}
}  // namespace clients
