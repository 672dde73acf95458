#include "service.h"

namespace emulator {

struct StatefulService::State {
  ServiceSettings settings;
};

StatefulService::StatefulService(ServiceSettings settings, DnsTable&, Scheduler, Publisher)
    : state_(std::make_unique<State>(State{std::move(settings)})) {
  if (state_->settings.demo_token.empty()) state_->settings.demo_token = "qf_demo";
}

StatefulService::~StatefulService() = default;

const std::string& StatefulService::demo_token() const {
  return state_->settings.demo_token;
}

HttpReply StatefulService::handle_http(const HttpRequest&) {
  HttpReply reply;
  reply.status = 501;
  return reply;
}

WsPlan StatefulService::handle_websocket(std::string_view, std::string_view) {
  WsPlan plan;
  plan.reject_status = 501;
  return plan;
}

}  // namespace emulator
