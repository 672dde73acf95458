/*
 * Turns an API token into a session token and writes that to the credential file. Control runs
 * straight down token_login(): obtain the token, ask the identity service, find the home
 * directory, make the file's directory, replace the file. A step that fails ends the run through
 * give_up(), and since the disk comes last, a refused token leaves an earlier credential file as
 * it was. execute() only unpacks the command's options and hands the token on.
 */
#include "commands/token_login.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/console.h"
#include "base/env.h"
#include "base/exit.h"
#include "base/files.h"
#include "base/std_streams.h"
#include "base/text_forms.h"
#include "iam/api.h"
#include "platform/stdin_line.h"
#include "state/credentials.h"

namespace quill::commands {
namespace {

// A token read from standard input longer than this is not a token.
constexpr std::size_t kMaxTokenBytes = 64 * 1024;

// Session tokens are valid for this many days.
constexpr std::int64_t kSessionDays = 3;

// Says why the login failed; returns the status to end with.
int give_up(base::Console& console, std::string_view message) {
  console.out(message);
  return base::kFailureStatus;
}

}  // namespace

std::string credential_file_text(const std::string& session_token) {
  nlohmann::json object = nlohmann::json::object();
  object["API_TOKEN"] = session_token;
  // Non-ASCII text stays as UTF-8; bytes that are not UTF-8 (never produced
  // by the JSON decoder) would be replaced rather than abort the run.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<int> token_login(CommandContext& context, std::string token_value) {
  base::Console& console = context.console;
  if (token_value == "-") {
    // The prompt goes to the error stream and only to a terminal, so standard output carries
    // nothing but the result and piped input stays silent.
    if (context.input.is_terminal()) console.err("Paste the API token and press Enter:");
    auto read = context.input.read_line(kMaxTokenBytes);
    if (!read) {
      co_return give_up(console, "Failed to read the API token from standard input: " +
                                     base::os_error_text(read.error().number) + ". Exiting.");
    }
    // Trimming comes before the empty test, so a line of two blanks becomes "" and counts as no
    // token.
    token_value = std::string(base::trim_unicode_whitespace(*read));
    if (token_value.empty()) co_return give_up(console, "No API token on standard input. Exiting.");
    if (!base::is_valid_utf8(token_value)) {
      co_return give_up(console,
                        "The API token on standard input is not valid UTF-8 text. Exiting.");
    }
  }
  iam::models::CreateSessionTokenRequest request;
  request.api_token = std::move(token_value);
  request.days_to_expire = kSessionDays;
  auto result = co_await iam::identity_create_api_session_token(context.identity, request);
  if (!result.ok()) co_return give_up(console, result.error().debug());

  base::Files& files = context.files;
  auto home = files.home();
  if (!home) co_return give_up(console, "Failed to locate home directory. Exiting.");
  std::filesystem::path path = state::credential_file_path(*home);
  std::filesystem::path dir = path.parent_path();
  if (auto made = files.make_directories(dir); !made) {
    co_return give_up(console, "Failed to create directory " + dir.string() + ": " +
                                   base::os_error_text(made.error().number) + ". Exiting.");
  }

  // The directory must exist by now. The error's step only selects the wording below; both
  // branches end with the same status.
  if (auto replaced = files.replace(path, credential_file_text(result.value().session_token));
      !replaced) {
    std::string error = failure_text(replaced.error());
    if (replaced.error().step == base::ReplaceStep::kCreate) {
      co_return give_up(console,
                        "Failed to create file " + path.string() + ": " + error + ". Exiting.");
    }
    co_return give_up(console,
                      "Failed to write to file " + path.string() + ": " + error + ". Exiting.");
  }
  console.out("API session token saved");
  co_return base::kSuccessStatus;
}

boost::asio::awaitable<int> execute(CommandContext& context, cli::TokenLoginCommand options,
                                    Session) {
  // Not a coroutine itself: it returns token_login()'s awaitable. The token is moved into a
  // by-value parameter and so outlives `options`, while `context` is a reference and must live
  // until the awaitable finishes.
  return token_login(context, std::move(options.token_value));
}

}  // namespace quill::commands
