#include "state/context_files.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/env.h"
#include "base/exit.h"
#include "base/files.h"
#include "base/text_forms.h"
#include "state/digest.h"
#include "state/kubeconfig_write.h"

namespace fs = std::filesystem;

namespace quill {

const ContextMessages kHandlerMessages = {
    .no_home = "Could not find home directory",
    .create_kube_dir = "Failed to create .kube directory",
    .create_kubeconfig = "Failed to create kubeconfig file",
    .write_kubeconfig = "Failed to write kubeconfig",
    .create_quillfen_dir = "Failed to create ~/.quillfen directory",
    .write_resource_id = "Failed to write resource ID to ~/.quillfen/k8",
};

const ContextMessages kSwitchMessages = {
    .no_home = "❌ Could not find home directory",
    .create_kube_dir = "❌ Failed to create ~/.kube directory",
    .create_kubeconfig = "❌ Failed to create kubeconfig file",
    .write_kubeconfig = "❌ Failed to write kubeconfig",
    .create_quillfen_dir = "❌ Failed to create ~/.quillfen directory",
    .write_resource_id = "❌ Failed to write resource ID to ~/.quillfen/k8",
};

// refresh-token words its stops as the notification handler does (it never
// saves the id, so the last two are unused).
const ContextMessages kRefreshMessages = kHandlerMessages;

std::string path_text(const fs::path& path) {
  return quill::quoted(path.string());
}

fs::path kubeconfig_from_list(std::string_view value, char separator,
                              const std::function<bool(const fs::path&)>& exists) {
  std::vector<fs::path> files;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = value.find(separator, start);
    std::string_view item = value.substr(start, end == std::string_view::npos ? end : end - start);
    if (!item.empty()) files.emplace_back(std::string(item));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const fs::path& file : files) {
    if (exists(file)) return file;
  }
  return files.empty() ? fs::path() : files.back();
}

fs::path resolve_kubeconfig_path(const ContextMessages& messages) {
  if (auto value = env_text("KUBECONFIG")) {
    // A list, as kubectl reads it: new entries go to the first file that
    // exists, else to the last one named. A list of nothing means unset.
    fs::path chosen = kubeconfig_from_list(*value, kPathListSeparator, [](const fs::path& file) {
      std::error_code ec;
      return fs::exists(file, ec);
    });
    if (!chosen.empty()) return chosen;
  }
  auto home = home_directory();
  if (!home) fatal_stop(messages.no_home);
  return *home / ".kube/config";
}

namespace {

// Where the digests of the kubeconfigs this program wrote are kept, one
// "{sha256 hex}\t{absolute path}" line per file.
std::optional<fs::path> written_record_path() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / ".quillfen" / "kubeconfigs";
}

std::string record_key(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

// The recorded lines, without the one for `key`.
std::vector<std::string> other_records(const fs::path& record, const std::string& key,
                                       std::optional<std::string>* digest_of_key) {
  std::vector<std::string> lines;
  auto read = read_text_file(record);
  const std::string* text = std::get_if<std::string>(&read);
  if (text == nullptr) return lines;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    start = end + 1;
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    if (line.compare(tab + 1, std::string::npos, key) == 0) {
      if (digest_of_key) *digest_of_key = line.substr(0, tab);
    } else {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// Keeps the kubeconfig at `path` (whose file is `target`, links followed)
// beside itself unless this program wrote it: the user's own contexts are
// never lost to a replacement.
void keep_foreign_kubeconfig(const fs::path& path, const fs::path& target,
                             const ContextMessages& messages) {
  std::error_code ec;
  if (!fs::is_regular_file(target, ec) || fs::file_size(target, ec) == 0 || ec) return;
  auto read = read_file_bytes(target);
  if (auto* failure = std::get_if<ReadFailure>(&read)) {
    fatal_stop(messages.write_kubeconfig,
               "cannot read the existing file to keep it: " + failure->message);
  }
  const std::string& content = std::get<std::string>(read);
  if (auto record = written_record_path()) {
    std::optional<std::string> ours;
    other_records(*record, record_key(path), &ours);
    if (ours && *ours == sha256_hex(content)) return;
  }
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  for (int attempt = 1;; ++attempt) {
    fs::path backup = path;
    backup +=
        "." + std::string(stamp) + (attempt > 1 ? "-" + std::to_string(attempt) : "") + ".bak";
    auto failure = create_new_file(backup, content);
    if (!failure) {
      console().err("💾 Kept the previous kubeconfig as " + path_text(backup));
      return;
    }
    if (failure->error != EEXIST || attempt >= 100) {
      fatal_stop(messages.write_kubeconfig, "cannot keep the existing file as " +
                                                path_text(backup) + ": " + failure_text(*failure));
    }
  }
}

// Remembers `content` as what this program last wrote to `path`. A record
// that cannot be written only costs a needless copy next time.
void record_written_kubeconfig(const fs::path& path, std::string_view content) {
  auto record = written_record_path();
  if (!record) return;
  std::string key = record_key(path);
  if (key.find('\n') != std::string::npos) return;
  std::vector<std::string> lines = other_records(*record, key, nullptr);
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  text += sha256_hex(content) + "\t" + key + "\n";
  if (make_directories(record->parent_path())) return;
  (void)replace_file(*record, text);
}

}  // namespace

void save_kubeconfig(std::string_view text, const fs::path& path, const ContextMessages& messages) {
  // Nothing is made, read or kept on a path that leads somewhere another
  // user could have chosen.
  auto resolved = resolve_for_writing(path);
  if (auto* failure = std::get_if<ReplaceFailure>(&resolved)) {
    fatal_stop(messages.create_kubeconfig, failure_text(*failure));
  }
  const fs::path& target = std::get<fs::path>(resolved);
  if (auto error = make_directories(target.parent_path())) {
    fatal_stop(messages.create_kube_dir, os_error_text(*error));
  }
  keep_foreign_kubeconfig(path, target, messages);
  if (auto failure = replace_file(target, text)) {
    fatal_stop(failure->step == ReplaceStep::kCreate ? messages.create_kubeconfig
                                                     : messages.write_kubeconfig,
               failure_text(*failure));
  }
  record_written_kubeconfig(path, text);
}

ContextLock lock_context() {
  auto home = home_directory();
  if (!home) return ContextLock{};
  // Without ~/.quillfen there is nothing to keep in step with the
  // kubeconfig: the saved id cannot be written either, and its writer
  // reports that in its place.
  fs::path dir = *home / ".quillfen";
  if (make_directories(dir)) return ContextLock{};
  auto lock = lock_file(dir / ".lock", [] {
    console().err("⏳ Waiting for another quillctl run to finish saving the current cluster...");
  });
  if (std::holds_alternative<int>(lock)) return ContextLock{};
  return ContextLock{std::make_unique<FileLock>(std::get<FileLock>(std::move(lock)))};
}

void save_resource_id(std::string_view id, const ContextMessages& messages) {
  auto home = home_directory();
  if (!home) return;
  fs::path dir = *home / ".quillfen";
  if (auto error = make_directories(dir)) {
    fatal_stop(messages.create_quillfen_dir, os_error_text(*error));
  }
  fs::path file = dir / "k8";
  if (auto failure = replace_file(file, id)) {
    fatal_stop(messages.write_resource_id, failure_text(*failure));
  }
  console().out("📝 Saved resource_id to " + path_text(file) + ", it will expire in 1 hour");
}

void save_current_cluster(std::string_view kubeconfig, std::string_view id,
                          const ContextMessages& messages, const KubeconfigOptions& options) {
  ContextLock lock = lock_context();
  fs::path path = resolve_kubeconfig_path(messages);
  save_cluster_kubeconfig(kubeconfig, id, path, options, messages);
  console().out("✅ Kubeconfig saved to " + path_text(path));
  save_resource_id(id, messages);
}

std::variant<std::string, ReadIdError> read_id_file(const fs::path& path) {
  auto read = read_text_file(path);
  if (auto* failure = std::get_if<ReadFailure>(&read)) return ReadIdError{failure->message};
  return std::string(trim_unicode_whitespace(std::get<std::string>(read)));
}

std::optional<fs::path> saved_id_path_one_piece() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / ".quillfen/k8";
}

std::optional<std::string> read_current_k8_id() {
  auto path = saved_id_path_one_piece();
  if (!path) return std::nullopt;
  auto read = read_id_file(*path);
  if (auto* id = std::get_if<std::string>(&read)) return std::move(*id);
  return std::nullopt;
}

std::variant<std::string, ReadIdError> read_saved_resource_id() {
  auto home = home_directory();
  if (!home) return ReadIdError{"Could not find home directory"};
  fs::path path = *home / ".quillfen" / "k8";
  auto read = read_id_file(path);
  if (auto* error = std::get_if<ReadIdError>(&read)) {
    return ReadIdError{"Failed to read " + path_text(path) + ": " + error->message};
  }
  return read;
}

}  // namespace quill
