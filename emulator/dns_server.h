// The DNS face: answers A, AAAA and CNAME questions from a DnsTable over UDP
// and TCP on one port, NXDOMAIN for unknown names. Messages are encoded by
// hand (the protocol subset is small; no Debian package offers a server
// library worth its weight). Runs on the emulator's I/O thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dns_table.h"
#include "request_log.h"

namespace boost::asio {
class io_context;
}

namespace emulator {

/// What a query asked and how it was answered (for the log).
struct DnsExchange {
  std::string name;
  std::string type;   ///< "A", "AAAA", ... or "TYPE{n}"
  std::string rcode;  ///< "NOERROR", "NXDOMAIN", "FORMERR", ...
};

/// Answers one DNS message. Returns nothing when the message must be ignored
/// (too short to answer, or itself a response). `udp_limit` is the largest
/// UDP answer the client accepts (0 for TCP); larger answers are truncated
/// with the TC bit set so the client retries over TCP.
std::optional<std::string> answer_dns(std::string_view query, const DnsTable& table,
                                      std::size_t udp_limit, DnsExchange& exchange);

/// UDP and TCP listeners on the same port.
class DnsServer {
 public:
  /// Binds both (port 0: a free port for both) and starts answering.
  DnsServer(boost::asio::io_context& io, const std::string& address, std::uint16_t port,
            const DnsTable& table, RequestLog& log);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  /// The bound port.
  std::uint16_t port() const;
  /// Stops answering.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace emulator
