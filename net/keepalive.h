// TCP keep-alive probes for long-lived connections: a peer that vanished
// without a word (a dropped network, a suspended laptop, a crashed proxy)
// makes a waiting read fail within a few minutes instead of never. The
// probes live below the application protocol, so the messages a caller
// reads are unchanged.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace quill::net {

/// Probes after 60 s of silence, every 15 s, and gives up after 4 missed
/// answers. Failures to set the options are ignored (the connection works
/// without them).
void enable_keepalive(boost::asio::ip::tcp::socket& socket);

}  // namespace quill::net
