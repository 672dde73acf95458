#include "dns_server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

namespace emulator {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint16_t kTypeA = 1, kTypeCname = 5, kTypeAaaa = 28, kTypeOpt = 41, kTypeAny = 255;
constexpr std::uint16_t kClassIn = 1, kClassAny = 255;
constexpr int kNoError = 0, kFormErr = 1, kNxDomain = 3, kNotImp = 4, kRefused = 5;
constexpr std::uint32_t kTtl = 5;  // short: tests change records while clients run

std::string type_name(std::uint16_t type) {
  switch (type) {
    case kTypeA:
      return "A";
    case kTypeAaaa:
      return "AAAA";
    case kTypeCname:
      return "CNAME";
    case kTypeAny:
      return "ANY";
    case 2:
      return "NS";
    case 6:
      return "SOA";
    case 12:
      return "PTR";
    case 15:
      return "MX";
    case 16:
      return "TXT";
    case 33:
      return "SRV";
    case 65:
      return "HTTPS";
    default:
      return "TYPE" + std::to_string(type);
  }
}

std::string rcode_name(int rcode) {
  switch (rcode) {
    case kNoError:
      return "NOERROR";
    case kFormErr:
      return "FORMERR";
    case kNxDomain:
      return "NXDOMAIN";
    case kNotImp:
      return "NOTIMP";
    case kRefused:
      return "REFUSED";
    default:
      return std::to_string(rcode);
  }
}

std::uint16_t read16(std::string_view data, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(data[at]) << 8) |
                                    static_cast<unsigned char>(data[at + 1]));
}

void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value & 0xffff));
}

// Reads an uncompressed name (questions never use compression); false when
// malformed. `name` gets the dotted text, "." for the root.
bool read_name(std::string_view data, std::size_t& at, std::string& name) {
  std::size_t total = 0;
  name.clear();
  for (;;) {
    if (at >= data.size()) return false;
    auto length = static_cast<unsigned char>(data[at++]);
    if (length == 0) break;
    if (length & 0xc0) return false;
    if (at + length > data.size()) return false;
    total += length + 1;
    if (total > 255) return false;
    if (!name.empty()) name += '.';
    name.append(data.substr(at, length));
    at += length;
  }
  if (name.empty()) name = ".";
  return true;
}

void put_name(std::string& out, std::string_view name) {
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    out += static_cast<char>(label.size());
    out.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out += '\0';
}

std::string header(std::string_view query, int rcode, bool truncated, std::uint16_t questions,
                   std::uint16_t answers) {
  std::string out;
  out.append(query.substr(0, 2));  // id
  auto flags = static_cast<unsigned char>(query[2]);
  unsigned char first = 0x80 | (flags & 0x79) | 0x04;  // QR, opcode and RD kept, AA
  if (truncated) first |= 0x02;
  out += static_cast<char>(first);
  out += static_cast<char>(rcode & 0x0f);
  put16(out, questions);
  put16(out, answers);
  put16(out, 0);
  put16(out, 0);
  return out;
}

}  // namespace

std::optional<std::string> answer_dns(std::string_view query, const DnsTable& table,
                                      std::size_t udp_limit, DnsExchange& exchange) {
  exchange = DnsExchange{};
  if (query.size() < 12) return std::nullopt;
  auto flags = static_cast<unsigned char>(query[2]);
  if (flags & 0x80) return std::nullopt;  // a response: never answer those
  auto fail = [&](int rcode) {
    exchange.rcode = rcode_name(rcode);
    return header(query, rcode, false, 0, 0);
  };
  if (((flags >> 3) & 0x0f) != 0) return fail(kNotImp);
  if (read16(query, 4) != 1) return fail(kFormErr);
  std::size_t at = 12;
  std::string name;
  if (!read_name(query, at, name) || at + 4 > query.size()) return fail(kFormErr);
  std::uint16_t type = read16(query, at);
  std::uint16_t klass = read16(query, at + 2);
  at += 4;
  std::string_view question = query.substr(12, at - 12);
  exchange.name = name;
  exchange.type = type_name(type);

  // An EDNS record may announce a UDP limit above the classic 512 bytes.
  if (udp_limit && read16(query, 6) == 0 && read16(query, 8) == 0 && read16(query, 10) >= 1) {
    std::size_t opt = at;
    std::string root;
    if (read_name(query, opt, root) && root == "." && opt + 4 <= query.size() &&
        read16(query, opt) == kTypeOpt)
      udp_limit = std::clamp<std::size_t>(read16(query, opt + 2), 512, 4096);
  }

  int rcode = kNoError;
  std::string answers;
  std::uint16_t count = 0;
  if (klass != kClassIn && klass != kClassAny) {
    rcode = kRefused;
  } else {
    std::string owner = name;
    bool first = true;
    for (int hops = 0; hops < 8; ++hops) {
      const DnsRecords* records = table.find(owner);
      if (!records) {
        if (first) rcode = kNxDomain;
        break;
      }
      auto put_owner = [&] {
        if (first)
          put16(answers, 0xc00c);  // points at the question's name
        else
          put_name(answers, owner);
      };
      if (!records->cname.empty()) {
        put_owner();
        std::string target;
        put_name(target, records->cname);
        put16(answers, kTypeCname);
        put16(answers, kClassIn);
        put32(answers, kTtl);
        put16(answers, static_cast<std::uint16_t>(target.size()));
        answers += target;
        ++count;
        if (type == kTypeCname) break;
        owner = records->cname;
        first = false;
        continue;
      }
      if (type == kTypeA || type == kTypeAny)
        for (const auto& address : records->a) {
          put_owner();
          put16(answers, kTypeA);
          put16(answers, kClassIn);
          put32(answers, kTtl);
          put16(answers, 4);
          answers.append(reinterpret_cast<const char*>(address.data()), address.size());
          ++count;
        }
      if (type == kTypeAaaa || type == kTypeAny)
        for (const auto& address : records->aaaa) {
          put_owner();
          put16(answers, kTypeAaaa);
          put16(answers, kClassIn);
          put32(answers, kTtl);
          put16(answers, 16);
          answers.append(reinterpret_cast<const char*>(address.data()), address.size());
          ++count;
        }
      break;
    }
  }
  exchange.rcode = rcode_name(rcode);
  std::string out = header(query, rcode, false, 1, count);
  out.append(question);
  out += answers;
  if (udp_limit && out.size() > udp_limit) {
    out = header(query, rcode, true, 1, 0);
    out.append(question);
  }
  return out;
}

struct DnsServer::Impl {
  Impl(asio::io_context& io, const DnsTable& table, RequestLog& log)
      : udp_socket(io), acceptor(io), table(table), log(log) {}
  udp::socket udp_socket;
  tcp::acceptor acceptor;
  const DnsTable& table;
  RequestLog& log;
  std::uint16_t port = 0;
  bool stopped = false;
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve_udp(std::shared_ptr<DnsServer::Impl> impl) {
  std::array<char, 65536> buffer;
  for (;;) {
    udp::endpoint peer;
    auto [ec, size] =
        co_await impl->udp_socket.async_receive_from(asio::buffer(buffer), peer, use_tuple);
    if (impl->stopped || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // e.g. an ICMP error from an earlier answer
    DnsExchange exchange;
    auto answer = answer_dns(std::string_view(buffer.data(), size), impl->table, 512, exchange);
    if (!answer) continue;
    impl->log.dns(exchange.name, exchange.type, "udp", exchange.rcode);
    co_await impl->udp_socket.async_send_to(asio::buffer(*answer), peer, use_tuple);
  }
}

asio::awaitable<void> serve_tcp_client(std::shared_ptr<DnsServer::Impl> impl, tcp::socket socket) {
  // A client that goes quiet is dropped after a while.
  asio::steady_timer watchdog(socket.get_executor());
  auto arm = [&] {
    watchdog.expires_after(std::chrono::seconds(10));
    watchdog.async_wait([&socket](boost::system::error_code ec) {
      if (!ec) socket.close(ec);
    });
  };
  for (;;) {
    arm();
    std::array<unsigned char, 2> prefix;
    auto [ec, got] = co_await asio::async_read(socket, asio::buffer(prefix), use_tuple);
    if (ec) break;
    std::string message(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]), '\0');
    auto [body_ec, body_got] = co_await asio::async_read(socket, asio::buffer(message), use_tuple);
    if (body_ec) break;
    DnsExchange exchange;
    auto answer = answer_dns(message, impl->table, 0, exchange);
    if (!answer) break;
    impl->log.dns(exchange.name, exchange.type, "tcp", exchange.rcode);
    std::string framed;
    put16(framed, static_cast<std::uint16_t>(answer->size()));
    framed += *answer;
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(framed), use_tuple);
    if (write_ec) break;
  }
  watchdog.cancel();
  boost::system::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> serve_tcp(std::shared_ptr<DnsServer::Impl> impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(use_tuple);
    if (impl->stopped || ec == asio::error::operation_aborted) co_return;
    if (ec) {  // out of descriptors: let connections end instead of spinning
      asio::steady_timer pause(impl->acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(impl->acceptor.get_executor(), serve_tcp_client(impl, std::move(socket)),
                   asio::detached);
  }
}

}  // namespace

DnsServer::DnsServer(asio::io_context& io, const std::string& address, std::uint16_t port,
                     const DnsTable& table, RequestLog& log)
    : impl_(std::make_shared<Impl>(io, table, log)) {
  auto ip = asio::ip::make_address(address);
  // UDP and TCP must share the number; with a free port chosen by the system
  // for UDP, TCP may find it taken, so try a few times.
  for (int attempt = 0;; ++attempt) {
    boost::system::error_code ec;
    impl_->udp_socket = udp::socket(io);
    impl_->acceptor = tcp::acceptor(io);
    impl_->udp_socket.open(ip.is_v4() ? udp::v4() : udp::v6());
    impl_->udp_socket.bind(udp::endpoint(ip, port));
    std::uint16_t bound = impl_->udp_socket.local_endpoint().port();
    tcp::endpoint endpoint(ip, bound);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint, ec);
    if (!ec) {
      impl_->port = bound;
      break;
    }
    if (port != 0 || attempt == 20)
      throw std::runtime_error("cannot bind DNS port " + std::to_string(bound) +
                               "/tcp: " + ec.message());
  }
  impl_->acceptor.listen();
  asio::co_spawn(io, serve_udp(impl_), asio::detached);
  asio::co_spawn(io, serve_tcp(impl_), asio::detached);
}

DnsServer::~DnsServer() {
  stop();
}

std::uint16_t DnsServer::port() const {
  return impl_->port;
}

void DnsServer::stop() {
  impl_->stopped = true;
  boost::system::error_code ignored;
  impl_->udp_socket.close(ignored);
  impl_->acceptor.close(ignored);
}

}  // namespace emulator
