/*
 * Turns the selected token into a validated session, printing the reason before each refusal.
 */
#include "commands/session.h"

#include <utility>

#include "iam/api.h"
#include "state/credentials.h"

namespace quill::commands {

boost::asio::awaitable<base::Expected<Session, SessionRefused>> open_session(
    CommandContext& context) {
  auto selected = state::select_session_token(context.environment, context.files);
  // Also true when no token was found, so the fallback line precedes the reason.
  if (!selected || !selected->from_environment) {
    context.console.out(
        "Environment variable QUILLCTL_SESSION_TOKEN not found, falling back to stored token.");
  }
  if (!selected) {
    context.console.out(selected.error().message);
    co_return SessionRefused{};
  }
  Session session;
  session.token = std::move(selected->value);
  // Must precede the validation, which is sent through `context.identity` and needs the token
  // there.
  context.authenticate(session.token);
  auto validated = co_await iam::identity_validate_api_token(context.identity);
  if (!validated.ok()) {
    context.console.out(validated.error().debug());
    co_return SessionRefused{};
  }
  session.validation = std::move(validated.value());
  co_return session;
}

}  // namespace quill::commands
