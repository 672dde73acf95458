// TLS sessions (the default).
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "certs.h"
#include "session_impl.h"

namespace emulator {

boost::asio::awaitable<void> serve_tls(std::shared_ptr<SessionShared> shared,
                                       boost::asio::ip::tcp::socket socket) {
  namespace beast = detail::beast;
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *shared->tls);
  beast::get_lowest_layer(stream).expires_after(detail::kReadTimeout);
  auto [ec] =
      co_await stream.async_handshake(boost::asio::ssl::stream_base::server, detail::use_tuple);
  if (ec) co_return;
  std::string client = verified_client_name(stream.native_handle());
  co_await detail::serve_http(std::move(shared), std::move(stream), std::move(client));
}

}  // namespace emulator
