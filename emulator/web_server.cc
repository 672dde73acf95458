#include "web_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <exception>
#include <iostream>

#include "sessions.h"

namespace emulator {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::vector<Header> raw_headers(std::string_view head) {
  std::vector<Header> headers;
  bool first = true;
  while (!head.empty()) {
    auto end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {  // the request line
      first = false;
      continue;
    }
    auto colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    Header header;
    for (char c : line.substr(0, colon))
      header.name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    header.value = std::string(value);
    headers.push_back(std::move(header));
  }
  return headers;
}

void ChannelHub::subscribe(const std::string& channel, const std::shared_ptr<ChannelSink>& sink) {
  sinks_[channel].push_back(sink);
  auto kept = backlog_.find(channel);
  if (kept == backlog_.end()) return;
  for (auto& text : kept->second)
    sink->deliver(std::move(text));
  backlog_.erase(kept);
}

void ChannelHub::unsubscribe(const std::string& channel, const ChannelSink* sink) {
  auto found = sinks_.find(channel);
  if (found == sinks_.end()) return;
  auto& list = found->second;
  std::erase_if(list, [sink](const std::weak_ptr<ChannelSink>& weak) {
    auto strong = weak.lock();
    return !strong || strong.get() == sink;
  });
  if (list.empty()) sinks_.erase(found);
}

void ChannelHub::publish(const std::string& channel, std::string text) {
  std::vector<std::shared_ptr<ChannelSink>> live;
  if (auto found = sinks_.find(channel); found != sinks_.end())
    for (const auto& weak : found->second)
      if (auto strong = weak.lock()) live.push_back(std::move(strong));
  if (live.empty()) {
    // Nobody listens yet (a client may connect a moment after its request):
    // keep a bounded backlog for the next connection.
    auto& kept = backlog_[channel];
    kept.push_back(std::move(text));
    if (kept.size() > 100) kept.pop_front();
    return;
  }
  for (auto& sink : live)
    sink->deliver(text);
}

struct WebServer::Impl {
  Impl(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
};

namespace {

void report_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << "quillfen-emulator: connection failed: " << e.what() << std::endl;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<WebServer::Impl> impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, for instance: wait for connections to end
      // instead of spinning on the failing accept.
      asio::steady_timer pause(impl->acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    // Small request/answer exchanges: never wait for Nagle.
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    if (impl->shared->tls)
      asio::co_spawn(executor, serve_tls(impl->shared, std::move(socket)), report_failure);
    else
      asio::co_spawn(executor, serve_plain(impl->shared, std::move(socket)), report_failure);
  }
}

}  // namespace

WebServer::WebServer(asio::io_context& io, const WebSettings& settings, Backend& backend,
                     RequestLog& log)
    : impl_(std::make_shared<Impl>(io)) {
  auto& shared = *impl_->shared;
  shared.backend = &backend;
  shared.log = &log;
  shared.max_body = settings.max_body;
  if (settings.tls) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    context->use_certificate_chain(asio::buffer(settings.certificate_chain_pem));
    context->use_private_key(asio::buffer(settings.private_key_pem), asio::ssl::context::pem);
    if (!settings.client_ca_pem.empty()) {
      context->set_verify_mode(asio::ssl::verify_peer);
      context->add_certificate_authority(asio::buffer(settings.client_ca_pem));
      // A server that verifies clients must name its sessions, or OpenSSL
      // fails every resumed one (clients resume from their second request).
      static constexpr unsigned char kSessionContext[] = "quillfen-emulator";
      SSL_CTX_set_session_id_context(context->native_handle(), kSessionContext,
                                     sizeof kSessionContext - 1);
    }
    shared.tls = std::move(context);
  }
  tcp::endpoint endpoint(asio::ip::make_address(settings.listen_address), settings.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(io, accept_loop(impl_), report_failure);
}

WebServer::~WebServer() {
  stop();
}

std::uint16_t WebServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void WebServer::publish(const std::string& channel, std::string text) {
  impl_->shared->hub.publish(channel, std::move(text));
}

void WebServer::stop() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace emulator
