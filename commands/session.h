// The session of a command that acts for the account: the token selected
// for the run and the identity service's validation of it, which the entry
// opens before such a command runs (its table row says whether); and the
// step before it, prepare(), which a command's file may give its record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/exit.h"
#include "base/expected.h"
#include "commands/context.h"
#include "iam/models.h"

namespace quill::commands {

/// The session token and its validation; empty for a command whose row
/// needs no session.
struct Session {
  std::string token;
  iam::models::ValidateApiTokenResponse validation;
};

/// The session could not be opened; why has been printed.
struct SessionRefused {};

/// Selects the session token (saying so when it falls back to the stored
/// one), keys the services of `context` with it and has the identity service
/// validate it. Returns the session, or SessionRefused once it has said why.
boost::asio::awaitable<base::Expected<Session, SessionRefused>> open_session(
    CommandContext& context);

/// What a command does before its session is opened: nothing, unless its
/// record has an overload of its own (run looks its program up first).
/// Returns 0 to go on, or the status to end with.
template <class Options>
int prepare(CommandContext&, const Options&) {
  return base::kSuccessStatus;
}

}  // namespace quill::commands
