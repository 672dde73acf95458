#include "state/credentials.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/env.h"
#include "base/files.h"
#include "base/text_forms.h"

namespace quill::state {
std::filesystem::path credential_file_path(const std::filesystem::path& home) {
  return home / ".tamber-guild" / "auth.json";
}

base::Expected<std::string, CredentialsError> get_token_from_file_storage(base::Files& files) {
  auto give_up = [](std::string message) { return CredentialsError{std::move(message)}; };
  std::optional<std::filesystem::path> home = files.home();
  if (!home) return give_up("Failed to locate home directory. Exiting.");
  std::filesystem::path path = credential_file_path(*home);

  auto read = files.read_text(path);
  if (!read) {
    if (!read.error().opened) return give_up("Failed to open " + path.string() + ". Exiting.");
    return give_up("Failed to read the auth.json file. Exiting.");
  }
  const std::string& text = *read;

  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return give_up("Failed to parse auth.json as JSON. Exiting.");
  if (!value.is_object()) return give_up("API_TOKEN not found in auth.json. Exiting.");
  auto token = value.find("API_TOKEN");
  if (token == value.end() || !token->is_string()) {
    return give_up("API_TOKEN not found in auth.json. Exiting.");
  }
  return token->get<std::string>();
}

base::Expected<SessionToken, CredentialsError> select_session_token(
    const base::Environment& environment, base::Files& files) {
  if (std::optional<std::string> token = environment.text("QUILLCTL_SESSION_TOKEN")) {
    return SessionToken{std::move(*token), true};
  }
  auto stored = get_token_from_file_storage(files);
  if (!stored) return std::move(stored).error();
  return SessionToken{std::move(stored).value(), false};
}

}  // namespace quill::state
