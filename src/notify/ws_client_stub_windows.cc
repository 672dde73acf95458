// TEMPORARY link stub until the WinHTTP WebSocket lands; removed before merge.
#include "notify/ws_client.h"

namespace quill::notify {
namespace {
class StubConnector : public WsConnector {
 public:
  boost::asio::awaitable<ConnectResult> connect(const ChannelAddress&) override {
    co_return WsFailure{"no WebSocket on this build yet"};
  }
};
}  // namespace
std::unique_ptr<WsConnector> make_ws_connector() {
  return std::make_unique<StubConnector>();
}
}  // namespace quill::notify
