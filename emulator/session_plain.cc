// Plain-TCP sessions (--plain).
#include "session_impl.h"

namespace emulator {

boost::asio::awaitable<void> serve_plain(std::shared_ptr<SessionShared> shared,
                                         boost::asio::ip::tcp::socket socket) {
  co_await detail::serve_http(std::move(shared), detail::beast::tcp_stream(std::move(socket)));
}

}  // namespace emulator
