#include "commands/dns_resolver.h"

#include <ares.h>
#include <ares_nameser.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "term/text_forms.h"

namespace quill {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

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

// Asio's reactor reports readiness as edges (epoll in edge-triggered mode):
// whatever c-ares leaves unread in one call would wait for the next edge,
// which may never come. So after each call the channel is handed the sockets
// that still have something for it. Bounded so that a socket that stays
// ready without c-ares using it cannot spin the loop.
constexpr int kMaxDrainRounds = 64;

// One c-ares channel and the Asio objects that wait for its sockets and
// timeouts, all on one executor. Wait handlers share ownership, so a handler
// that runs after the lookup ended finds a closed driver, not freed memory.
class ChannelDriver : public std::enable_shared_from_this<ChannelDriver> {
 public:
  explicit ChannelDriver(const asio::any_io_executor& executor)
      : executor_(executor),
        timeout_timer_(std::in_place, executor),
        deadline_(std::in_place, executor),
        wake_(std::in_place, executor) {}

  ~ChannelDriver() { close(); }

  ChannelDriver(const ChannelDriver&) = delete;
  ChannelDriver& operator=(const ChannelDriver&) = delete;

  // Builds the channel; false when c-ares refuses the settings.
  bool open(const ResolverSettings& settings) {
    static std::once_flag once;
    static int library_status = ARES_SUCCESS;
    std::call_once(once, [] { library_status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (library_status != ARES_SUCCESS || settings.servers.empty() || settings.tries < 1) {
      return false;
    }

    // Every option that c-ares would otherwise take from resolv.conf, the
    // LOCALDOMAIN and RES_OPTIONS variables or the host name is given here,
    // so none of those is read or has any effect.
    ares_options options{};
    int mask = 0;
    // NOALIASES: no HOSTALIASES file either. CNAME aliases are still followed.
    options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    mask |= ARES_OPT_FLAGS;
    options.timeout = static_cast<int>(settings.timeout.count());
    mask |= ARES_OPT_TIMEOUTMS;
    options.tries = settings.tries;
    mask |= ARES_OPT_TRIES;
    options.ndots = 1;
    mask |= ARES_OPT_NDOTS;
    options.domains = nullptr;
    options.ndomains = 0;
    mask |= ARES_OPT_DOMAINS;
    char lookups[] = "b";  // DNS only, never the hosts file
    options.lookups = lookups;
    mask |= ARES_OPT_LOOKUPS;
    options.servers = nullptr;  // the real list follows with its ports
    options.nservers = 0;
    mask |= ARES_OPT_SERVERS;
    options.sortlist = nullptr;
    options.nsort = 0;
    mask |= ARES_OPT_SORTLIST;
    mask |= ARES_OPT_NOROTATE;
    options.sock_state_cb = &ChannelDriver::on_socket_state;
    options.sock_state_cb_data = this;
    mask |= ARES_OPT_SOCK_STATE_CB;

    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) return false;
    channel_ = channel;

    std::vector<ares_addr_port_node> nodes(settings.servers.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const NameServer& server = settings.servers[i];
      ares_addr_port_node& node = nodes[i];
      node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      auto bytes = server.address.bytes();
      if (server.address.family() == IpAddress::Family::kIpv4) {
        node.family = AF_INET;
        std::memcpy(&node.addr.addr4, bytes.data(), bytes.size());
      } else {
        node.family = AF_INET6;
        std::memcpy(&node.addr.addr6, bytes.data(), bytes.size());
      }
      node.udp_port = server.port;
      node.tcp_port = server.port;
    }
    return ares_set_servers_ports(channel_, nodes.data()) == ARES_SUCCESS;
  }

  // Asks for the addresses of `name` in `family` (AF_INET or AF_INET6) and
  // gives up after `budget`.
  asio::awaitable<LookupResult> query(const std::string& name, int family,
                                      std::chrono::milliseconds budget) {
    std::uint64_t serial = ++serial_;
    done_ = false;
    result_.reset();
    family_ = family;

    // A plain query, not ares_getaddrinfo: that one answers some names
    // itself ("localhost", "010.1.2.3" as 10.1.2.3), while here every name
    // that is not a literal in standard form goes to the name servers.
    ares_query(channel_, name.c_str(), C_IN, family == AF_INET ? T_A : T_AAAA,
               &ChannelDriver::on_answer, this);
    after_ares_call();

    // c-ares tries every server once per round and doubles the timeout after
    // each round; the budget keeps a query to `tries` tries of `timeout`.
    deadline_->expires_after(budget);
    deadline_->async_wait([self = shared_from_this(), serial](const error_code& ec) {
      if (ec || !self->channel_ || self->done_ || serial != self->serial_) return;
      ares_cancel(self->channel_);
      self->after_ares_call();
    });

    while (!done_) {
      wake_->expires_at(asio::steady_timer::time_point::max());
      co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    deadline_->cancel();
    co_return std::move(result_);
  }

  // Destroys the channel (closing its sockets) and every waiting object.
  void close() {
    if (channel_ != nullptr) {
      ares_destroy(channel_);  // reports each socket closed to on_socket_state
      channel_ = nullptr;
    }
    for (auto& [fd, watch] : watches_)
      release(watch);
    watches_.clear();
    timeout_timer_.reset();
    deadline_.reset();
    wake_.reset();
  }

 private:
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;  // null when not watchable
    std::uint64_t id = 0;  // tells a reused descriptor number from the old socket
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
  };

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<ChannelDriver*>(data)->update_watch(fd, readable != 0, writable != 0);
  }

  static void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* answer,
                        int length) {
    auto* self = static_cast<ChannelDriver*>(arg);
    if (self->done_) return;
    LookupResult addresses;
    hostent* host = nullptr;
    // The parsers follow the CNAME chain from the question's name and keep
    // the records in answer order.
    if (status == ARES_SUCCESS &&
        (self->family_ == AF_INET
             ? ares_parse_a_reply(answer, length, &host, nullptr, nullptr)
             : ares_parse_aaaa_reply(answer, length, &host, nullptr, nullptr)) == ARES_SUCCESS) {
      addresses.emplace();
      for (char** entry = host->h_addr_list; *entry != nullptr; ++entry) {
        if (host->h_addrtype == AF_INET && host->h_length == 4) {
          std::array<std::uint8_t, 4> bytes;
          std::memcpy(bytes.data(), *entry, bytes.size());
          addresses->push_back(IpAddress::ipv4(bytes));
        } else if (host->h_addrtype == AF_INET6 && host->h_length == 16) {
          std::array<std::uint8_t, 16> bytes;
          std::memcpy(bytes.data(), *entry, bytes.size());
          addresses->push_back(IpAddress::ipv6(bytes));
        }
      }
    }
    if (host != nullptr) ares_free_hostent(host);
    self->result_ = std::move(addresses);
    self->done_ = true;
    if (self->wake_) self->wake_->cancel();
  }

  void update_watch(ares_socket_t fd, bool read, bool write) {
    auto it = watches_.find(fd);
    if (!read && !write) {
      if (it != watches_.end()) {
        release(it->second);
        watches_.erase(it);
      }
      return;
    }
    if (it == watches_.end()) {
      Watch watch;
      watch.id = ++last_watch_id_;
      watch.descriptor = std::make_unique<asio::posix::stream_descriptor>(executor_);
      error_code ec;
      watch.descriptor->assign(fd, ec);
      // A socket the reactor refuses is left alone; its query ends at the deadline.
      if (ec) watch.descriptor.reset();
      it = watches_.emplace(fd, std::move(watch)).first;
    }
    it->second.want_read = read;
    it->second.want_write = write;
  }

  // Stops watching without closing: the socket belongs to c-ares.
  static void release(Watch& watch) {
    if (watch.descriptor) {
      watch.descriptor->release();  // pending waits end with operation_aborted
      watch.descriptor.reset();
    }
  }

  void after_ares_call() {
    drain();
    start_waits();
    arm_timeout();
  }

  void drain() {
    for (int round = 0; round < kMaxDrainRounds && channel_ != nullptr; ++round) {
      std::vector<pollfd> fds;
      for (const auto& [fd, watch] : watches_) {
        short events =
            static_cast<short>((watch.want_read ? POLLIN : 0) | (watch.want_write ? POLLOUT : 0));
        fds.push_back(pollfd{fd, events, 0});
      }
      if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
      // One socket per round: handling it can close or reopen the others.
      auto ready = std::find_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents; });
      if (ready == fds.end()) return;
      bool readable = (ready->events & POLLIN) && (ready->revents & (POLLIN | POLLERR | POLLHUP));
      bool writable = (ready->events & POLLOUT) && (ready->revents & (POLLOUT | POLLERR | POLLHUP));
      if (!readable && !writable) return;
      ares_process_fd(channel_, readable ? ready->fd : ARES_SOCKET_BAD,
                      writable ? ready->fd : ARES_SOCKET_BAD);
    }
  }

  void start_waits() {
    for (auto& [fd, watch] : watches_) {
      if (!watch.descriptor) continue;
      if (watch.want_read && !watch.reading) {
        watch.reading = true;
        wait(fd, watch, asio::posix::stream_descriptor::wait_read);
      }
      if (watch.want_write && !watch.writing) {
        watch.writing = true;
        wait(fd, watch, asio::posix::stream_descriptor::wait_write);
      }
    }
  }

  void wait(ares_socket_t fd, Watch& watch, asio::posix::descriptor_base::wait_type type) {
    watch.descriptor->async_wait(
        type, [self = shared_from_this(), fd, id = watch.id, type](const error_code& ec) {
          self->on_ready(fd, id, type, ec);
        });
  }

  void on_ready(ares_socket_t fd, std::uint64_t id, asio::posix::descriptor_base::wait_type type,
                const error_code& ec) {
    auto it = watches_.find(fd);
    if (it == watches_.end() || it->second.id != id) return;  // that socket is gone
    bool read = type == asio::posix::stream_descriptor::wait_read;
    (read ? it->second.reading : it->second.writing) = false;
    if (ec == asio::error::operation_aborted || channel_ == nullptr) return;
    if (ec) {
      // The reactor cannot watch this socket any more; stop waiting on it
      // rather than spin, and let the query end at its deadline.
      release(it->second);
      return;
    }
    ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    after_ares_call();
  }

  void arm_timeout() {
    if (channel_ == nullptr || !timeout_timer_) return;
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
      timeout_timer_->cancel();
      return;
    }
    // c-ares rounds to milliseconds; one more keeps the timer from firing
    // just before the try is due and spinning until it is.
    timeout_timer_->expires_after(std::chrono::seconds(tv.tv_sec) +
                                  std::chrono::microseconds(tv.tv_usec) +
                                  std::chrono::milliseconds(1));
    timeout_timer_->async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->channel_ == nullptr) return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->after_ares_call();
    });
  }

  asio::any_io_executor executor_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, Watch> watches_;
  std::uint64_t last_watch_id_ = 0;
  std::optional<asio::steady_timer> timeout_timer_;  // c-ares's next try or timeout
  std::optional<asio::steady_timer> deadline_;       // the query's whole budget
  std::optional<asio::steady_timer> wake_;           // cancelled when the query ends
  std::uint64_t serial_ = 0;
  bool done_ = false;
  int family_ = AF_INET;
  LookupResult result_;
};

}  // namespace

ResolverSettings default_resolver_settings() {
  ResolverSettings settings;
  for (const char* text : {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"}) {
    settings.servers.push_back(NameServer{*IpAddress::parse(text), 53});
  }
  return settings;
}

std::variant<std::vector<NameServer>, std::string> parse_name_servers(std::string_view text) {
  std::vector<NameServer> servers;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view entry = trim_blanks(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    auto server = parse_name_server(entry);
    if (!server) {
      return "invalid name server " + quoted(entry) +
             " (expected IPv4, IPv4:PORT, IPv6 or [IPv6]:PORT)";
    }
    servers.push_back(*server);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return servers;
}

std::variant<ResolverSettings, std::string> resolver_settings_from_environment() {
  ResolverSettings settings = default_resolver_settings();
  const char* value = std::getenv("QUILLCTL_DNS_SERVERS");
  if (value == nullptr || trim_blanks(value).empty()) return settings;
  auto servers = parse_name_servers(value);
  if (auto* error = std::get_if<std::string>(&servers)) return std::move(*error);
  settings.servers = std::get<std::vector<NameServer>>(std::move(servers));
  return settings;
}

asio::awaitable<LookupResult> resolve_domain_ip(std::string domain) {
  auto settings = resolver_settings_from_environment();
  if (!std::holds_alternative<ResolverSettings>(settings)) co_return std::nullopt;
  co_return co_await resolve_domain_ip(std::move(domain),
                                       std::get<ResolverSettings>(std::move(settings)));
}

asio::awaitable<LookupResult> resolve_domain_ip(std::string domain, ResolverSettings settings) {
  if (auto literal = IpAddress::parse(domain)) co_return std::vector<IpAddress>{*literal};

  auto driver = std::make_shared<ChannelDriver>(co_await asio::this_coro::executor);
  // Closes the channel on every way out, so no socket outlives the lookup.
  struct Closer {
    ChannelDriver& driver;
    ~Closer() { driver.close(); }
  } closer{*driver};
  if (!driver->open(settings)) co_return std::nullopt;

  auto budget = settings.timeout * settings.tries;
  LookupResult ipv4 = co_await driver->query(domain, AF_INET, budget);
  if (ipv4 && !ipv4->empty()) co_return ipv4;
  co_return co_await driver->query(domain, AF_INET6, budget);
}

}  // namespace quill
