// Accounts and their tokens: API tokens given at start-up, session tokens
// made by the identity API, and the caller behind a request's key header.
#include <algorithm>
#include <climits>

#include "service_state.h"

namespace emulator {

using State = StatefulService::State;

// An account whose sub or token is taken already is left out.
void State::add_account(const std::string& sub, const std::string& api_token) {
  if (accounts.contains(sub) || api_tokens.contains(api_token)) return;
  auto group = static_cast<std::int64_t>(accounts.size()) + 1;
  accounts[sub] = Account{sub, group, "grp-" + sub, api_token};
  api_tokens[api_token] = sub;
}

const Account* State::account_of_token(const std::string& token) {
  if (token.empty()) return nullptr;
  if (auto found = api_tokens.find(token); found != api_tokens.end())
    return &accounts.at(found->second);
  if (auto found = sessions.find(token); found != sessions.end()) {
    if (found->second.expires < Clock::now()) return nullptr;
    return &accounts.at(found->second.sub);
  }
  return nullptr;
}

// The header value is the token with the blank the clients put in front of it.
const Account* State::caller(const HttpRequest& request) {
  const std::string* key = request.header("x-api-authorization");
  return key ? account_of_token(trim(*key)) : nullptr;
}

HttpReply State::validate(const HttpRequest& request, const Account& account) {
  Clock::time_point expires = Clock::now() + std::chrono::hours(24 * 365);
  const std::string* key = request.header("x-api-authorization");
  if (auto session = sessions.find(key ? trim(*key) : ""); session != sessions.end())
    expires = session->second.expires;
  std::int64_t exp = std::min<std::int64_t>(unix_seconds(expires), INT32_MAX);
  return json_reply(200, Json{{"sub", account.sub},
                              {"exp", exp},
                              {"scopes", Json::array({"all"})},
                              {"group_id", account.group_id}});
}

HttpReply State::create_session(const HttpRequest& request) {
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return api_error(400, "bad_request", "Invalid JSON body: expected an object");
  Fields fields{body, ""};
  auto api_token = fields.text("api_token");
  if (!fields.problem.empty()) return api_error(422, "unprocessable_entity", fields.problem);
  std::int64_t days = 30;
  if (body.contains("days_to_expire") && !body["days_to_expire"].is_null()) {
    const Json& value = body["days_to_expire"];
    if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
        value.get<std::int64_t>() > 365)
      return api_error(400, "bad_request", "days_to_expire must be from 1 to 365");
    days = value.get<std::int64_t>();
  }
  auto found = api_tokens.find(*api_token);
  if (found == api_tokens.end()) return api_error(401, "unauthorized", "Invalid API token");
  const Account& account = accounts.at(found->second);
  std::string session = "qf_sess_" + random_hex(40);
  sessions[session] = Session{account.sub, Clock::now() + std::chrono::hours(24 * days)};
  return json_reply(
      200, Json{{"session_token", session}, {"group_identifier", account.group_identifier}});
}

}  // namespace emulator
