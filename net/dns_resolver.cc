#include "net/dns_resolver.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <random>

#include "base/text_forms.h"
#include "net/dns_message.h"

namespace quill::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<NameServer> parse_name_server(std::string_view entry) {
  if (entry.starts_with('[')) {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto address = IpAddress::parse(entry.substr(1, close - 1));
    if (!address || address->family() != IpAddress::Family::kIpv6) return std::nullopt;
    std::string_view rest = entry.substr(close + 1);
    if (rest.empty()) return NameServer{*address, 53};
    if (!rest.starts_with(':')) return std::nullopt;
    auto port = parse_port(rest.substr(1));
    if (!port) return std::nullopt;
    return NameServer{*address, *port};
  }
  if (auto address = IpAddress::parse(entry)) return NameServer{*address, 53};
  // Only IPv4 takes a port without brackets: in IPv6 the colon is ambiguous.
  std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = IpAddress::parse(entry.substr(0, colon));
  auto port = parse_port(entry.substr(colon + 1));
  if (!address || address->family() != IpAddress::Family::kIpv4 || !port) return std::nullopt;
  return NameServer{*address, *port};
}

constexpr std::size_t kConcurrentRequests = 2;
constexpr std::size_t kMaxMessageSize = 65535;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What one request to one name server came to.
enum class Outcome {
  kAnswer,     // a final answer (its addresses may be none)
  kTruncated,  // the UDP answer did not fit
  kFailed,     // an error from the network or the server, or a broken reply
  kNoReply,    // nothing usable before the timeout
};

struct Result {
  Outcome outcome = Outcome::kNoReply;
  std::vector<IpAddress> addresses;
};

Result from_reply(net::Reply reply) {
  switch (reply.kind) {
    case net::ReplyKind::kAnswer:
      return {Outcome::kAnswer, std::move(reply.addresses)};
    case net::ReplyKind::kTruncated:
      return {Outcome::kTruncated, {}};
    default:
      return {Outcome::kFailed, {}};
  }
}

// Query ids come from the system's random source (not a seeded generator),
// so an off-path sender cannot predict them.
std::uint16_t random_query_id() {
  thread_local std::random_device source;
  return static_cast<std::uint16_t>(source());
}

asio::ip::address to_asio(const IpAddress& address) {
  auto bytes = address.bytes();
  if (address.family() == IpAddress::Family::kIpv4) {
    asio::ip::address_v4::bytes_type v4;
    std::copy(bytes.begin(), bytes.end(), v4.begin());
    return asio::ip::address_v4(v4);
  }
  asio::ip::address_v6::bytes_type v6;
  std::copy(bytes.begin(), bytes.end(), v6.begin());
  return asio::ip::address_v6(v6);
}

asio::awaitable<Result> exchange_udp(udp::endpoint server, const net::Query& query) {
  udp::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  socket.open(server.protocol(), ec);
  // Port 0: every request gets a fresh source port picked by the system.
  if (!ec) socket.bind(udp::endpoint(server.protocol(), 0), ec);
  // A connected socket hears only the server asked, and learns of an
  // ICMP "port unreachable" at once instead of waiting for the timeout.
  if (!ec) socket.connect(server, ec);
  if (ec) co_return Result{Outcome::kFailed, {}};
  auto [send_error, sent] = co_await socket.async_send(asio::buffer(query.message), use_tuple);
  if (send_error) co_return Result{Outcome::kFailed, {}};

  std::vector<std::uint8_t> buffer(kMaxMessageSize);
  for (;;) {
    udp::endpoint sender;
    auto [receive_error, size] =
        co_await socket.async_receive_from(asio::buffer(buffer), sender, use_tuple);
    if (receive_error) co_return Result{Outcome::kFailed, {}};
    if (sender != server) continue;
    auto reply = net::read_reply({buffer.data(), size}, query);
    // Someone else's reply (or a forged one) is dropped; the real one may
    // still come.
    if (reply.kind == net::ReplyKind::kNotOurs) continue;
    co_return from_reply(std::move(reply));
  }
}

asio::awaitable<Result> exchange_tcp(tcp::endpoint server, const net::Query& query) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect(server, use_tuple);
  if (connect_error) co_return Result{Outcome::kFailed, {}};

  // Over TCP each message goes with its length in two bytes before it.
  std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(query.message.size() >> 8),
                                     static_cast<std::uint8_t>(query.message.size() & 0xff)};
  std::array<asio::const_buffer, 2> framed{asio::buffer(length), asio::buffer(query.message)};
  auto [write_error, written] = co_await asio::async_write(socket, framed, use_tuple);
  if (write_error) co_return Result{Outcome::kFailed, {}};

  std::array<std::uint8_t, 2> prefix;
  auto [prefix_error, got] = co_await asio::async_read(socket, asio::buffer(prefix), use_tuple);
  if (prefix_error) co_return Result{Outcome::kFailed, {}};
  std::vector<std::uint8_t> message(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
  auto [body_error, body] = co_await asio::async_read(socket, asio::buffer(message), use_tuple);
  if (body_error) co_return Result{Outcome::kFailed, {}};
  auto reply = net::read_reply(message, query);
  // On a connection of our own a stranger's reply or a truncated one is
  // just a failure of this server.
  if (reply.kind != net::ReplyKind::kAnswer) co_return Result{Outcome::kFailed, {}};
  co_return from_reply(std::move(reply));
}

enum class Transport { kUdp, kTcp };

// Sends one query with a fresh id to one server and waits at most `timeout`.
asio::awaitable<Result> ask(const NameServer& server, Transport transport,
                            const std::string& domain, std::uint16_t type,
                            std::chrono::milliseconds timeout) {
  auto query = net::make_query(random_query_id(), domain, type);
  if (!query) co_return Result{Outcome::kFailed, {}};
  asio::ip::address address = to_asio(server.address);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto exchange = transport == Transport::kUdp
                      ? exchange_udp(udp::endpoint(address, server.port), *query)
                      : exchange_tcp(tcp::endpoint(address, server.port), *query);
  // The first to finish cancels the other: the exchange's sockets close
  // when it is cancelled.
  auto finished = co_await (std::move(exchange) || timer.async_wait(asio::use_awaitable));
  if (finished.index() == 1) co_return Result{};
  co_return std::get<0>(std::move(finished));
}

// One try of a query: the servers from `first` on, at most two requests at
// a time. A server that fails at once hands its place to the next one; a
// server that stays silent keeps it until its timeout.
struct TryState {
  const ResolverSettings& settings;
  Transport transport;
  const std::string& domain;
  std::uint16_t type;
  std::size_t next;
  std::size_t left;
  bool failed = false;
};

asio::awaitable<std::optional<Result>> run_slot(TryState& state) {
  while (state.left > 0) {
    const NameServer& server = state.settings.servers[state.next];
    state.next = (state.next + 1) % state.settings.servers.size();
    --state.left;
    Result result =
        co_await ask(server, state.transport, state.domain, state.type, state.settings.timeout);
    // The other slot settled the try: no further server.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    switch (result.outcome) {
      case Outcome::kAnswer:
      case Outcome::kTruncated:
        co_return result;
      case Outcome::kFailed:
        state.failed = true;
        continue;
      case Outcome::kNoReply:
        co_return std::nullopt;
    }
  }
  co_return std::nullopt;
}

// The result of one try: an answer or a truncation, else nothing, with
// whether some server failed outright.
struct TryResult {
  std::optional<Result> result;
  bool failed = false;
};

asio::awaitable<TryResult> run_try(const ResolverSettings& settings, Transport transport,
                                   const std::string& domain, std::uint16_t type,
                                   std::size_t first) {
  static_assert(kConcurrentRequests == 2, "two slots below");
  TryState state{settings, transport, domain, type, first, settings.servers.size()};
  auto executor = co_await asio::this_coro::executor;
  // The first slot to bring an answer (or a truncation) cancels the other.
  auto settled = [](std::exception_ptr error, const std::optional<Result>& result) {
    return !error && result ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  auto [order, error0, result0, error1, result1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, run_slot(state), asio::deferred),
          asio::co_spawn(executor, run_slot(state), asio::deferred))
          .async_wait(settled, asio::use_awaitable);
  TryResult outcome;
  outcome.failed = state.failed;
  // The slot that was cancelled may end with an exception; it counts only
  // when neither slot settled the try.
  bool settled0 = !error0 && result0;
  bool settled1 = !error1 && result1;
  if (settled0 && (order[0] == 0 || !settled1)) {
    outcome.result = std::move(result0);
  } else if (settled1) {
    outcome.result = std::move(result1);
  } else if (error0) {
    std::rethrow_exception(error0);
  } else if (error1) {
    std::rethrow_exception(error1);
  }
  co_return outcome;
}

// Asks for the `type` records of `domain`: `tries` tries over UDP; when
// they bring no answer and some UDP answer was truncated or some server
// failed, `tries` tries over TCP. nullopt when no answer came.
asio::awaitable<std::optional<std::vector<IpAddress>>> query_records(
    const ResolverSettings& settings, const std::string& domain, std::uint16_t type) {
  std::size_t count = settings.servers.size();
  bool use_tcp = false;
  for (int attempt = 0; attempt < settings.tries && !use_tcp; ++attempt) {
    // Each try starts at the next pair of servers, so a second try asks
    // others first when there are others.
    std::size_t first = (static_cast<std::size_t>(attempt) * kConcurrentRequests) % count;
    TryResult udp_try = co_await run_try(settings, Transport::kUdp, domain, type, first);
    if (udp_try.result && udp_try.result->outcome == Outcome::kAnswer) {
      co_return std::move(udp_try.result->addresses);
    }
    use_tcp = udp_try.failed || udp_try.result.has_value();
  }
  if (!use_tcp) co_return std::nullopt;
  for (int attempt = 0; attempt < settings.tries; ++attempt) {
    std::size_t first = (static_cast<std::size_t>(attempt) * kConcurrentRequests) % count;
    TryResult tcp_try = co_await run_try(settings, Transport::kTcp, domain, type, first);
    if (tcp_try.result && tcp_try.result->outcome == Outcome::kAnswer) {
      co_return std::move(tcp_try.result->addresses);
    }
  }
  co_return std::nullopt;
}

asio::awaitable<LookupResult> lookup(std::string domain, ResolverSettings settings) {
  if (!net::make_query(0, domain, net::kTypeA)) co_return std::nullopt;  // no valid name
  auto ipv4 = co_await query_records(settings, domain, net::kTypeA);
  if (ipv4 && !ipv4->empty()) co_return ipv4;
  auto ipv6 = co_await query_records(settings, domain, net::kTypeAaaa);
  if (ipv6 && !ipv6->empty()) co_return ipv6;
  co_return std::nullopt;
}

}  // namespace

ResolverSettings default_resolver_settings() {
  ResolverSettings settings;
  for (const char* text : {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"}) {
    settings.servers.push_back(NameServer{*IpAddress::parse(text), 53});
  }
  return settings;
}

base::Expected<std::vector<NameServer>, NameServerError> parse_name_servers(std::string_view text) {
  std::vector<NameServer> servers;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view entry = base::trim_blanks(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    auto server = parse_name_server(entry);
    if (!server) {
      return NameServerError{"invalid name server " + base::quoted(entry) +
                             " (expected IPv4, IPv4:PORT, IPv6 or [IPv6]:PORT)"};
    }
    servers.push_back(*server);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return servers;
}

base::Expected<ResolverSettings, NameServerError> resolver_settings_from_environment(
    const base::Environment& environment) {
  ResolverSettings settings = default_resolver_settings();
  std::optional<std::string> value = environment.text("QUILLCTL_DNS_SERVERS");
  if (!value || base::trim_blanks(*value).empty()) return settings;
  auto servers = parse_name_servers(*value);
  if (!servers) return std::move(servers).error();
  settings.servers = *std::move(servers);
  return settings;
}

asio::awaitable<LookupResult> resolve_domain_ip(std::string domain) {
  auto settings = resolver_settings_from_environment(base::process_environment());
  if (!settings) co_return std::nullopt;
  co_return co_await resolve_domain_ip(std::move(domain), *std::move(settings));
}

asio::awaitable<LookupResult> resolve_domain_ip(std::string domain, ResolverSettings settings) {
  if (auto literal = IpAddress::parse(domain)) co_return std::vector<IpAddress>{*literal};
  if (settings.servers.empty() || settings.tries < 1) co_return std::nullopt;
  // The requests of one lookup run side by side; a strand keeps them apart
  // even when the caller's executor has several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, lookup(std::move(domain), std::move(settings)),
                                    asio::use_awaitable);
}

}  // namespace quill::net
