#include <winsock2.h>
// mstcpip.h needs the types of winsock2.h first.
#include <mstcpip.h>

#include "common/keepalive.h"

namespace clients::net {

void enable_keepalive(boost::asio::ip::tcp::socket& socket) {
  // Probes after a minute of silence, every 15 s: Windows gives up after
  // ten unanswered ones.
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = 60 * 1000;
  settings.keepaliveinterval = 15 * 1000;
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0,
           &returned, nullptr, nullptr);
}

}  // namespace clients::net
