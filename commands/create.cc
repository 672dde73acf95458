#include "commands/create.h"

#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/exit.h"
#include "commands/awaited.h"
#include "provisioner/api.h"
#include "term/prompt.h"
#include "term/status_line.h"

namespace quill::commands {
namespace {

constexpr std::array<ResourceTier, 3> kTiers{{
    {"2 vCPU / 3.5 GB RAM / 20 GB Storage", 2.0, 3.5, 20},
    {"4 vCPU / 7 GB RAM / 40 GB Storage", 4.0, 7.0, 40},
    {"8 vCPU / 14 GB RAM / 80 GB Storage", 8.0, 14.0, 80},
}};

constexpr std::array<TtlOption, 5> kTtlOptions{{
    {"Do not delete", std::nullopt},
    {"Delete after 1 hour", 3600},
    {"Delete after 1 day", 86400},
    {"Delete after 1 week", 604800},
    {"Delete after 1 month", 2592000},
}};

template <class Row>
term::SelectPrompt list_prompt(std::string question, std::span<const Row> rows) {
  term::SelectPrompt prompt;
  prompt.question = std::move(question);
  for (const Row& row : rows)
    prompt.labels.emplace_back(row.label);
  return prompt;
}

// The prompt answers with one of the offered labels; the row is found by
// that label, never by a position in a possibly filtered list. Another label
// is a broken prompt, which the runtime reports as an internal error.
template <class Row>
const Row& row_for(std::span<const Row> rows, std::string_view label, std::string_view stop) {
  for (const Row& row : rows) {
    if (row.label == label) return row;
  }
  throw std::logic_error(std::string(stop));
}

}  // namespace

std::span<const ResourceTier> resource_tiers() {
  return kTiers;
}

std::span<const TtlOption> ttl_options() {
  return kTtlOptions;
}

base::Expected<void, SelectionError> apply_interactive_selections(term::Prompter& prompter,
                                                                  cli::CreateOptions& options) {
  auto tier_answer = prompter.select(list_prompt("Select a configuration:", resource_tiers()));
  if (!tier_answer) return SelectionError{"Selection cancelled: " + tier_answer.error().message};
  const ResourceTier& tier =
      row_for(resource_tiers(), *tier_answer, "selected label must match one of the offered tiers");
  options.cpu_limit = tier.cpu_limit;
  options.ram_limit = tier.ram_limit;
  options.disk_size = tier.disk_size;

  auto ttl_answer =
      prompter.select(list_prompt("When should this cluster be deleted?", ttl_options()));
  if (!ttl_answer) return SelectionError{"Selection cancelled: " + ttl_answer.error().message};
  const TtlOption& ttl = row_for(ttl_options(), *ttl_answer,
                                 "selected label must match one of the offered TTL options");
  options.do_not_delete = !ttl.seconds.has_value();
  if (ttl.seconds) options.ttl = *ttl.seconds;
  return {};
}

provisioner::models::CreateClusterRequest creation_request(const cli::CreateOptions& options) {
  provisioner::models::CreateClusterRequest request;
  request.name = options.name;
  request.description = options.description;
  request.cpu_limit = options.cpu_limit;
  request.ram_limit = options.ram_limit;
  request.disk_size = options.disk_size;
  request.region_code = options.region_code;
  request.ttl = options.do_not_delete ? net::Nullable<std::int32_t>::null()
                                      : net::Nullable<std::int32_t>(options.ttl);
  request.do_not_delete = options.do_not_delete;
  return request;
}

boost::asio::awaitable<int> create(CommandContext& context, cli::CreateOptions options,
                                   std::string token,
                                   iam::models::ValidateApiTokenResponse validation) {
  if (options.interactive) {
    if (auto applied = apply_interactive_selections(context.prompter, options); !applied) {
      context.console.err("❌ " + applied.error().message);
      co_return base::kFailureStatus;
    }
  }
  auto result = co_await provisioner::provisioner_create_cluster(context.provisioner,
                                                                 creation_request(options));
  if (!result.ok()) {
    context.console.out(result.error().debug());
    co_return base::kFailureStatus;
  }
  provisioner::models::CreateClusterResponse& response = result.value();
  context.console.out(response.debug());
  auto status =
      co_await term::StatusLine::start(context.console, "⏳ Waiting for the cluster to be ready");
  state::KubeconfigOptions kubeconfig =
      state::kubeconfig_options(context.environment, options.merge, options.exec_credential);
  kubeconfig.cluster_name = options.name;
  co_return co_await wait_and_finish(context, validation, response.identifier, token, kubeconfig,
                                     options.timeout, options.output);
}

boost::asio::awaitable<int> execute(CommandContext& context, cli::CreateOptions options,
                                    Session session) {
  context.console.out("Creating cluster with name: " + options.name);
  return create(context, std::move(options), std::move(session.token),
                std::move(session.validation));
}

}  // namespace quill::commands
