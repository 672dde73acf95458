/*
 * Looks for the API_TOKEN string in auth.json under the home directory. A step that fails goes
 * through give_up, which prints one line on standard output and ends the process with status 1, so
 * callers get no error value to handle.
 */
#include "state/credentials.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/env.h"
#include "base/exit.h"
#include "base/text_forms.h"

namespace quill {
namespace {

// Being noreturn, it lets the code after each check use the value without an else branch.
[[noreturn]] void give_up(std::string_view message) {
  console().out(message);
  exit_process(1);
}

// Reads the whole of an open file; false on a read error.
bool read_all(std::ifstream& file, std::string& out) {
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad() && file.eof();
}

}  // namespace

std::filesystem::path credential_file_path(const std::filesystem::path& home) {
  return home / ".tamber-guild" / "auth.json";
}

std::string get_token_from_file_storage() {
  std::optional<std::filesystem::path> home = home_directory();
  if (!home) give_up("Failed to locate home directory. Exiting.");
  std::filesystem::path path = credential_file_path(*home);

  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) give_up("Failed to open " + path.string() + ". Exiting.");
  std::string text;
  bool read_ok = read_all(file, text);
  file.close();
  if (!read_ok || !is_valid_utf8(text)) give_up("Failed to read the auth.json file. Exiting.");

  // With exceptions off, malformed input comes back as a discarded value, tested next.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) give_up("Failed to parse auth.json as JSON. Exiting.");
  if (!value.is_object()) give_up("API_TOKEN not found in auth.json. Exiting.");
  auto token = value.find("API_TOKEN");
  // A token of another type, as in {"API_TOKEN": 5}, is reported like a missing one.
  if (token == value.end() || !token->is_string()) {
    give_up("API_TOKEN not found in auth.json. Exiting.");
  }
  return token->get<std::string>();
}

}  // namespace quill
