#include "state/context_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/console.h"
#include "base/env.h"
#include "base/files.h"
#include "base/text_forms.h"
#include "state/digest.h"
#include "state/kubeconfig_write.h"

namespace fs = std::filesystem;

namespace quill::state {

std::string path_text(const fs::path& path) {
  return base::quoted(path.string());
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

base::Expected<fs::path, ContextError> resolve_kubeconfig_path(const base::Environment& environment,
                                                               base::Files& files) {
  if (auto value = environment.text("KUBECONFIG")) {
    // A list, as kubectl reads it: new entries go to the first file that
    // exists, else to the last one named. A list of nothing means unset.
    fs::path chosen =
        kubeconfig_from_list(*value, base::kPathListSeparator,
                             [&files](const fs::path& file) { return files.exists(file); });
    if (!chosen.empty()) return chosen;
  }
  auto home = files.home();
  if (!home) return ContextError{ContextStep::kNoHome, ""};
  return *home / ".kube/config";
}

namespace {

// Where the digests of the kubeconfigs this program wrote are kept, one
// "{sha256 hex}\t{absolute path}" line per file.
std::optional<fs::path> written_record_path(base::Files& files) {
  auto home = files.home();
  if (!home) return std::nullopt;
  return *home / ".quillfen" / "kubeconfigs";
}

std::string record_key(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

// The recorded lines, without the one for `key`; or why the record could
// not be read (at most kMaxWrittenRecordBytes of UTF-8 text).
base::Expected<std::vector<std::string>, base::ReadError> other_records(
    base::Files& files, const fs::path& record, const std::string& key,
    std::optional<std::string>* digest_of_key) {
  auto read = files.read_bytes_up_to(record, kMaxWrittenRecordBytes);
  if (!read) return std::move(read).error();
  const std::string& text = *read;
  if (!base::is_valid_utf8(text)) return base::ReadError{std::string(base::kNotUtf8Text), true};
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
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

// True iff `text` is all ASCII digits.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes all but the kKeptKubeconfigCopies newest copies of `path`: the
// names keep_foreign_kubeconfig gives, "{name}.{YYYYmmdd-HHMMSS}[-{n}].bak".
void prune_kept_copies(base::Files& files, const fs::path& path) {
  auto names = files.list_directory(path.parent_path());
  if (!names) return;
  const std::string prefix = path.filename().string() + ".";
  constexpr std::string_view kSuffix = ".bak";
  struct Copy {
    std::string stamp;
    unsigned long attempt;
    std::string name;
  };
  std::vector<Copy> copies;
  for (const std::string& name : *names) {
    if (name.size() < prefix.size() + kSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    std::string_view middle(name);
    middle = middle.substr(prefix.size(), middle.size() - prefix.size() - kSuffix.size());
    if (middle.size() < 15 || !all_digits(middle.substr(0, 8)) || middle[8] != '-' ||
        !all_digits(middle.substr(9, 6))) {
      continue;
    }
    unsigned long attempt = 1;
    if (middle.size() > 15) {
      std::string_view number = middle.substr(16);
      if (middle[15] != '-' || number.empty() || number.size() > 3 || !all_digits(number)) continue;
      attempt = std::stoul(std::string(number));
    }
    copies.push_back({std::string(middle.substr(0, 15)), attempt, name});
  }
  if (copies.size() <= kKeptKubeconfigCopies) return;
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    return std::tie(a.stamp, a.attempt) < std::tie(b.stamp, b.attempt);
  });
  for (std::size_t i = 0; i + kKeptKubeconfigCopies < copies.size(); ++i)
    files.remove(path.parent_path() / copies[i].name);
}

// Keeps `content`, the kubeconfig at `path` about to be replaced, beside it
// unless this program wrote it: the user's own contexts are never lost to a
// replacement.
base::Expected<void, ContextError> keep_foreign_kubeconfig(
    const StateContext& context, const fs::path& path, const std::optional<std::string>& existing) {
  base::Files& files = context.files;
  if (!existing || existing->empty()) return {};
  const std::string& content = *existing;
  if (auto record = written_record_path(files)) {
    std::optional<std::string> ours;
    auto read = other_records(files, *record, record_key(path), &ours);
    if (!read && read.error().message == base::larger_than_text(kMaxWrittenRecordBytes)) {
      context.console.err("⚠️ Ignored " + path_text(*record) + ": it is " +
                          read.error().message);
    }
    if (ours && *ours == sha256_hex(content)) return {};
  }
  std::time_t now = std::chrono::system_clock::to_time_t(context.clock.now());
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  for (int attempt = 1;; ++attempt) {
    fs::path backup = path;
    backup +=
        "." + std::string(stamp) + (attempt > 1 ? "-" + std::to_string(attempt) : "") + ".bak";
    auto created = files.create_new(backup, content);
    if (created) {
      context.console.err("💾 Kept the previous kubeconfig as " + path_text(backup));
      prune_kept_copies(files, path);
      return {};
    }
    if (created.error().number != EEXIST || attempt >= 100) {
      return ContextError{ContextStep::kWriteKubeconfig, "cannot keep the existing file as " +
                                                             path_text(backup) + ": " +
                                                             failure_text(created.error())};
    }
  }
}

// Remembers `content` as what this program last wrote to `path`. A record
// that cannot be written only costs a needless copy next time.
void record_written_kubeconfig(base::Files& files, const fs::path& path, std::string_view content) {
  auto record = written_record_path(files);
  if (!record) return;
  std::string key = record_key(path);
  if (key.find('\n') != std::string::npos) return;
  // One that cannot be read is replaced by a record of this file alone.
  auto lines = other_records(files, *record, key, nullptr);
  std::string text;
  for (const std::string& line : lines.value_or(std::vector<std::string>{}))
    text += line + "\n";
  text += sha256_hex(content) + "\t" + key + "\n";
  if (!files.make_directories(record->parent_path())) return;
  (void)files.replace(*record, text);
}

}  // namespace

base::Expected<bool, ContextError> write_kubeconfig(const StateContext& context,
                                                    const fs::path& path,
                                                    const KubeconfigEdit& edit,
                                                    const KubeconfigRefusalWording& refuse) {
  auto refused = [&refuse](KubeconfigRefusal::Kind kind,
                           std::string reason) -> base::Expected<bool, ContextError> {
    auto worded = refuse(KubeconfigRefusal{kind, std::move(reason)});
    if (!worded) return std::move(worded).error();
    return false;
  };
  // Nothing is made, read or kept on a path that leads somewhere another
  // user could have chosen.
  base::Files& files = context.files;
  auto resolved = files.resolve_for_writing(path);
  if (!resolved) {
    return ContextError{ContextStep::kCreateKubeconfig, failure_text(resolved.error())};
  }
  const fs::path& target = *resolved;
  if (auto made = files.make_directories(target.parent_path()); !made) {
    return ContextError{ContextStep::kCreateKubeDir, base::os_error_text(made.error().number)};
  }

  // kubectl truncates the file and writes it in place under this lock: a
  // read in between would see it empty. Where the lock cannot be made at
  // all (a folder the user may not add to), kubectl cannot write either.
  fs::path lock_path = path;
  lock_path += ".lock";
  auto lock = files.lock_by_creating(lock_path, kKubeconfigLockPatience, [&] {
    context.console.err("⏳ Waiting for " + path_text(lock_path) +
                        ": another program is writing the kubeconfig...");
  });
  if (!lock) {
    int error = lock.error().number;
    if (error == EEXIST) {
      return refused(KubeconfigRefusal::Kind::kLock,
                     path_text(lock_path) +
                         " is held by another program; remove it if none is writing the file");
    }
    if (error != EACCES && error != EPERM && error != EROFS) {
      return refused(KubeconfigRefusal::Kind::kLock,
                     "cannot create " + path_text(lock_path) + ": " + base::os_error_text(error));
    }
  }

  for (int attempt = 1;; ++attempt) {
    auto before = files.identity(target);
    if (!before) {
      return refused(KubeconfigRefusal::Kind::kRead, base::os_error_text(before.error().number));
    }
    std::optional<std::string> existing;
    bool read_whole = true;
    if (before->exists) {
      if (before->size > kMaxKubeconfigBytes) {
        return refused(KubeconfigRefusal::Kind::kRead,
                       "it is " + base::larger_than_text(kMaxKubeconfigBytes));
      }
      auto read = files.read_bytes_up_to(target, kMaxKubeconfigBytes);
      if (!read) {
        std::string message = std::move(read).error().message;
        if (message == base::larger_than_text(kMaxKubeconfigBytes)) message = "it is " + message;
        return refused(KubeconfigRefusal::Kind::kRead, std::move(message));
      }
      // Shorter or longer than it was a moment ago: being written.
      read_whole = read->size() == before->size;
      existing = *std::move(read);
    }
    if (read_whole) {
      auto text = edit(existing);
      if (!text) return std::move(text).error();
      if (!*text) return false;
      if (auto kept = keep_foreign_kubeconfig(context, path, existing); !kept) {
        return std::move(kept).error();
      }
      auto replaced = files.replace_if_unchanged(target, **text, *before);
      if (replaced) {
        record_written_kubeconfig(files, path, **text);
        return true;
      }
      if (replaced.error().step != base::ReplaceStep::kChanged) {
        return ContextError{replaced.error().step == base::ReplaceStep::kCreate
                                ? ContextStep::kCreateKubeconfig
                                : ContextStep::kWriteKubeconfig,
                            failure_text(replaced.error())};
      }
    }
    if (attempt >= kKubeconfigWriteAttempts) {
      return refused(KubeconfigRefusal::Kind::kChanged,
                     "it changed each time it was read (another program keeps writing it)");
    }
  }
}

base::Expected<void, ContextError> save_kubeconfig(const StateContext& context,
                                                   std::string_view text, const fs::path& path) {
  auto written = write_kubeconfig(
      context, path,
      [text](const std::optional<std::string>&)
          -> base::Expected<std::optional<std::string>, ContextError> {
        return std::optional<std::string>(std::string(text));
      },
      [](const KubeconfigRefusal& refusal) -> base::Expected<void, ContextError> {
        if (refusal.kind == KubeconfigRefusal::Kind::kRead) {
          return ContextError{ContextStep::kWriteKubeconfig,
                              "cannot read the existing file to keep it: " + refusal.message};
        }
        return ContextError{ContextStep::kWriteKubeconfig, refusal.message};
      });
  if (!written) return std::move(written).error();
  return {};
}

ContextLock lock_context(const StateContext& context) {
  base::Files& files = context.files;
  auto home = files.home();
  if (!home) return ContextLock{};
  // Without ~/.quillfen there is nothing to keep in step with the
  // kubeconfig: the saved id cannot be written either, and its writer
  // reports that in its place.
  fs::path dir = *home / ".quillfen";
  if (!files.make_directories(dir)) return ContextLock{};
  auto lock = files.lock(dir / ".lock", [&context] {
    context.console.err(
        "⏳ Waiting for another quillctl run to finish saving the current cluster...");
  });
  if (!lock) return ContextLock{};
  return ContextLock{*std::move(lock)};
}

base::Expected<void, ContextError> save_resource_id(const StateContext& context,
                                                    std::string_view id, bool renews) {
  base::Files& files = context.files;
  auto home = files.home();
  if (!home) return {};
  fs::path dir = *home / ".quillfen";
  if (auto made = files.make_directories(dir); !made) {
    return ContextError{ContextStep::kCreateQuillfenDir, base::os_error_text(made.error().number)};
  }
  fs::path file = dir / "k8";
  if (auto replaced = files.replace(file, id); !replaced) {
    return ContextError{ContextStep::kWriteResourceId, failure_text(replaced.error())};
  }
  context.console.out("📝 Saved resource_id to " + path_text(file) +
                      (renews ? "; its credential renews itself" : ", it will expire in 1 hour"));
  return {};
}

base::Expected<SavedCluster, ContextError> save_current_cluster(const StateContext& context,
                                                                std::string_view kubeconfig,
                                                                std::string_view id,
                                                                const KubeconfigOptions& options) {
  ContextLock lock = lock_context(context);
  auto path = resolve_kubeconfig_path(context.environment, context.files);
  if (!path) return std::move(path).error();
  auto saved = save_cluster_kubeconfig(context, kubeconfig, id, *path, options);
  if (!saved) return std::move(saved).error();
  context.console.out("✅ Kubeconfig saved to " + path_text(*path));
  if (auto id_saved = save_resource_id(context, id, saved->exec_credential); !id_saved) {
    return std::move(id_saved).error();
  }
  return SavedCluster{std::move(*path), std::move(saved->context)};
}

base::Expected<std::string, SavedIdError> read_saved_id(base::Files& files) {
  auto home = files.home();
  if (!home) return SavedIdError{std::nullopt, ""};
  auto read = files.read_text(*home / ".quillfen" / "k8");
  if (!read) return SavedIdError{std::move(*home), std::move(read).error().message};
  return std::string(base::trim_unicode_whitespace(*read));
}

}  // namespace quill::state
