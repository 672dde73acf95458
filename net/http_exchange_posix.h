// The Asio exchange with a limit of one's choosing for a whole exchange, so
// that the limit itself can be shown to hold without waiting minutes.
#pragma once

#include <chrono>
#include <memory>

#include "net/transport.h"

namespace quill::net {

/// make_http_exchange() with `limit` in place of kExchangeTimeout.
std::shared_ptr<HttpExchange> make_asio_http_exchange(std::chrono::milliseconds limit);

}  // namespace quill::net
