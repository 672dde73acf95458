/*
 * Plays a file system in memory, so code written against Files can be driven through success,
 * failure and contention without touching a disk. Contents, folders and identities sit in separate
 * containers that share one form of key, made by key(), and paths are brought to that form before
 * a lookup. Test setup fills the containers and plans failures or callbacks; the operations
 * consult these first or along the way, then change the state and note what they did. Locks refer
 * back to the FakeFiles that made them, which must therefore outlive them.
 */
#include "base/testing/fake_files.h"

#include <cerrno>

#include "base/env.h"

namespace fs = std::filesystem;

namespace quill::base {
namespace {

// True for the paths that always name a folder: a root, or the current one.
bool is_root(const std::string& key) {
  // Nothing is left of "/" or of an empty key once the root is dropped, while "/a" leaves "a".
  return fs::path(key).relative_path().empty();
}

// The folders above `key`, outermost first, roots left out.
std::vector<std::string> ancestors(const std::string& key) {
  std::vector<std::string> above;
  for (fs::path parent = fs::path(key).parent_path(); !is_root(parent.generic_string());
       parent = parent.parent_path()) {
    // The walk goes upwards, so inserting at the front turns the order round: "/a/b/c" gives "/a",
    // then "/a/b". parent_problem() and make_directories() depend on that order.
    above.insert(above.begin(), parent.generic_string());
  }
  return above;
}

template <class Error>
std::optional<Error> failure_at(const std::map<std::string, Error>& failures,
                                const std::string& key) {
  // The failure is copied and stays planned, so repeating the call fails again.
  auto found = failures.find(key);
  if (found == failures.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Releasing this lock only notes "unlock"; the lock file stays, unlike with FakeCreatedLock.
class FakeFiles::FakeLock : public Files::Lock {
 public:
  FakeLock(FakeFiles& files, std::string key) : files_(files), key_(std::move(key)) {}
  ~FakeLock() override { files_.note("unlock", key_); }

 private:
  FakeFiles& files_;
  std::string key_;
};

class FakeFiles::FakeCreatedLock : public Files::Lock {
 public:
  FakeCreatedLock(FakeFiles& files, std::string key) : files_(files), key_(std::move(key)) {}
  ~FakeCreatedLock() override {
    // Here the file's existence is the lock, so releasing it takes the file away, noted as
    // "unlock" and not as "remove".
    files_.files_.erase(key_);
    files_.identities_.erase(key_);
    files_.note("unlock", key_);
  }

 private:
  FakeFiles& files_;
  std::string key_;
};

FakeFiles::FakeFiles(std::optional<fs::path> home) : home_(std::move(home)) {
  if (home_) add_directory(*home_);
}

std::string FakeFiles::key(const fs::path& path) {
  // Normalizing is purely textual and keeps a trailing slash, which the loop strips:
  // "/a/./b/../c/" becomes "/a/c/" and then "/a/c". A root keeps its slash.
  std::string text = path.lexically_normal().generic_string();
  while (text.size() > 1 && text.back() == '/' && !is_root(text))
    text.pop_back();
  return text;
}

void FakeFiles::add_file(const fs::path& path, std::string_view content) {
  std::string k = key(path);
  for (const std::string& folder : ancestors(k))
    directories_.insert(folder);
  // Written in place, so adding a file again acts like an edit by another program: same inode, new
  // modification count.
  store(k, content, true);
}

// Keeps content and identity in step. A new file, or one not written in place, gets a fresh inode;
// the count rises on every write. With the next inode at 7, adding a file gives (7, 1), adding it
// again (7, 2), and replace() then (8, 3), so identity() differs after each.
void FakeFiles::store(const std::string& k, std::string_view content, bool in_place) {
  files_[k] = std::string(content);
  auto [found, added] = identities_.try_emplace(k, next_inode_, 0);
  if (added || !in_place) {
    found->second.first = next_inode_++;
  }
  ++found->second.second;
}

void FakeFiles::after_read(const fs::path& path, std::function<void()> then) {
  after_read_.insert_or_assign(key(path), std::move(then));
}

void FakeFiles::ran_read(const std::string& k) {
  auto found = after_read_.find(k);
  if (found == after_read_.end()) return;
  // Taken out of the map before it runs, so it runs once, and may itself read the same path or
  // plan another callback without looping.
  std::function<void()> then = std::move(found->second);
  after_read_.erase(found);
  then();
}

void FakeFiles::add_directory(const fs::path& path) {
  std::string k = key(path);
  for (const std::string& folder : ancestors(k))
    directories_.insert(folder);
  // Roots are never stored; is_directory() recognises them by their form alone.
  if (!is_root(k)) directories_.insert(k);
}

void FakeFiles::fail_status(const fs::path& path, StatError error) {
  status_failures_.insert_or_assign(key(path), std::move(error));
}
void FakeFiles::fail_read(const fs::path& path, ReadError error) {
  read_failures_.insert_or_assign(key(path), std::move(error));
}
void FakeFiles::fail_resolve(const fs::path& path, ReplaceError error) {
  resolve_failures_.insert_or_assign(key(path), std::move(error));
}
void FakeFiles::fail_replace(const fs::path& path, ReplaceError error) {
  replace_failures_.insert_or_assign(key(path), std::move(error));
}
void FakeFiles::fail_create_new(const fs::path& path, ReplaceError error) {
  create_failures_.insert_or_assign(key(path), std::move(error));
}
void FakeFiles::fail_make_directories(const fs::path& path, OsError error) {
  directory_failures_.insert_or_assign(key(path), error);
}
void FakeFiles::fail_lock(const fs::path& path, OsError error) {
  lock_failures_.insert_or_assign(key(path), error);
}
// Marks the path as contended for good: the entry is not removed when a lock is taken. `meanwhile`
// stands for what the other holder does before letting go, and may be empty.
void FakeFiles::hold_lock_elsewhere(const fs::path& path, std::function<void()> meanwhile) {
  contended_locks_.insert_or_assign(key(path), std::move(meanwhile));
}

std::optional<std::string> FakeFiles::file(const fs::path& path) const {
  auto found = files_.find(key(path));
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

bool FakeFiles::is_directory(const fs::path& path) const {
  std::string k = key(path);
  return is_root(k) || directories_.count(k) > 0;
}

std::vector<std::string> FakeFiles::file_paths() const {
  std::vector<std::string> paths;
  for (const auto& [path, content] : files_)
    paths.push_back(path);
  return paths;
}

std::optional<int> FakeFiles::parent_problem(const std::string& path) const {
  // As the system walks a path: the first part that is a file, or missing,
  // decides.
  for (const std::string& folder : ancestors(path)) {
    // With a file at "/a", the path "/a/b/c" gives ENOTDIR; with nothing at "/a" it gives ENOENT.
    // Deeper folders are not looked at once one part has decided.
    if (files_.count(folder) > 0) return ENOTDIR;
    if (directories_.count(folder) == 0) return ENOENT;
  }
  return std::nullopt;
}

std::optional<fs::path> FakeFiles::home() {
  return home_;
}

Expected<FileStatus, StatError> FakeFiles::status(const fs::path& path) {
  std::string k = key(path);
  if (auto failure = failure_at(status_failures_, k)) return *failure;
  if (is_directory(k)) return FileStatus{FileStatus::Type::kDirectory, 0};
  if (auto found = files_.find(k); found != files_.end()) {
    return FileStatus{FileStatus::Type::kRegular, found->second.size()};
  }
  // Only a file standing where a folder should be is an error; a missing parent gives the same
  // default status as a missing file.
  if (parent_problem(k) == ENOTDIR) return StatError{os_error_text(ENOTDIR)};
  return FileStatus{};
}

Expected<std::string, ReadError> FakeFiles::read_bytes(const fs::path& path) {
  std::string k = key(path);
  if (auto failure = failure_at(read_failures_, k)) return *failure;
  if (is_directory(k)) return ReadError{os_error_text(EISDIR), true};
  if (auto found = files_.find(k); found != files_.end()) {
    // Copied before the callback runs, since that may rewrite or remove the file; the caller gets
    // the content from before the change.
    std::string content = found->second;
    ran_read(k);
    return content;
  }
  return ReadError{os_error_text(parent_problem(k).value_or(ENOENT))};
}

Expected<std::string, ReadError> FakeFiles::read_bytes_up_to(const fs::path& path,
                                                             std::size_t limit) {
  // A file of exactly `limit` bytes passes. One that is larger is refused before read_bytes() is
  // reached, so neither a planned read failure nor the after_read() callback comes into play.
  if (auto found = files_.find(key(path)); found != files_.end() && found->second.size() > limit) {
    return ReadError{larger_than_text(limit), true};
  }
  return read_bytes(path);
}

Expected<std::string, ReadError> FakeFiles::read_private(const fs::path& path, std::size_t limit) {
  return read_bytes_up_to(path, limit);
}

Expected<FileIdentity, OsError> FakeFiles::identity(const fs::path& path) {
  std::string k = key(path);
  auto found = files_.find(k);
  // A missing file is a valid answer, not an error, so replace_if_unchanged() can also notice a
  // file that appeared or vanished.
  if (found == files_.end()) return FileIdentity{};
  FileIdentity identity;
  identity.exists = true;
  identity.inode = identities_[k].first;
  identity.size = found->second.size();
  identity.modified = identities_[k].second;
  identity.changed = identity.modified;
  return identity;
}

Expected<fs::path, ReplaceError> FakeFiles::resolve_for_writing(const fs::path& path) {
  if (path.empty()) return ReplaceError{ReplaceStep::kCreate, ENOENT};
  std::string k = key(path);
  if (auto failure = failure_at(resolve_failures_, k)) return *failure;
  // A path ending in a slash has no filename and is refused even if no such folder exists. Missing
  // parents are left for replace() to report.
  if (path.filename().empty() || is_directory(k)) return ReplaceError{ReplaceStep::kCreate, EISDIR};
  return path.lexically_normal();
}

Expected<void, ReplaceError> FakeFiles::replace(const fs::path& path, std::string_view content) {
  auto resolved = resolve_for_writing(path);
  if (!resolved) return std::move(resolved).error();
  std::string k = key(*resolved);
  if (auto failure = failure_at(replace_failures_, k)) return *failure;
  if (auto problem = parent_problem(k)) return ReplaceError{ReplaceStep::kCreate, *problem};
  // Not in place: the file gets a new inode, as when a new file is moved over the old one.
  store(k, content, false);
  note("write", k);
  return {};
}

Expected<void, ReplaceError> FakeFiles::replace_if_unchanged(const fs::path& path,
                                                             std::string_view content,
                                                             const FileIdentity& expected) {
  // The comparison comes first, so a changed file is reported as kChanged even where a replace
  // failure is planned.
  auto now = identity(path);
  if (now && *now != expected) {
    return ReplaceError{ReplaceStep::kChanged, 0, "the file changed meanwhile"};
  }
  return replace(path, content);
}

Expected<void, ReplaceError> FakeFiles::create_new(const fs::path& path, std::string_view content) {
  std::string k = key(path);
  if (auto failure = failure_at(create_failures_, k)) return *failure;
  if (auto problem = parent_problem(k)) return ReplaceError{ReplaceStep::kCreate, *problem};
  // Checked after the parents, so EEXIST means that the folders above are there and the name
  // itself is taken.
  if (files_.count(k) > 0 || is_directory(k)) return ReplaceError{ReplaceStep::kCreate, EEXIST};
  store(k, content, false);
  note("create", k);
  return {};
}

Expected<void, OsError> FakeFiles::make_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  std::string k = key(dir);
  if (auto failure = failure_at(directory_failures_, k)) return *failure;
  std::vector<std::string> folders = ancestors(k);
  if (!is_root(k)) folders.push_back(k);
  for (const std::string& folder : folders) {
    if (files_.count(folder) > 0) return OsError{ENOTDIR};
    // Only folders that were not there are noted: with "/a" present, "/a/b/c" notes "/a/b" and
    // "/a/b/c". If a file blocks the way, the folders made before it remain.
    if (directories_.insert(folder).second) note("mkdir", folder);
  }
  return {};
}

Expected<fs::path, ReplaceError> FakeFiles::make_private_directory(std::string_view prefix) {
  add_directory("/tmp");
  // The counter rises with each call, so the same prefix gives different names: at 0, prefix "x-"
  // gives "/tmp/x-1".
  std::string k = "/tmp/" + std::string(prefix) + std::to_string(++private_directories_);
  directories_.insert(k);
  note("mkdir", k);
  return fs::path(k);
}

Expected<std::unique_ptr<Files::Lock>, OsError> FakeFiles::lock(
    const fs::path& path, const std::function<void()>& on_wait) {
  std::string k = key(path);
  if (auto failure = failure_at(lock_failures_, k)) return *failure;
  if (auto problem = parent_problem(k)) return OsError{*problem};
  if (is_directory(k)) return OsError{EISDIR};
  // Creates an empty lock file if there is none and leaves existing content alone.
  files_.try_emplace(k);
  // Contention comes only from hold_lock_elsewhere(): the wait is announced, the other holder's
  // callback runs, and the lock is then granted.
  if (auto holder = contended_locks_.find(k); holder != contended_locks_.end()) {
    if (on_wait) on_wait();
    if (holder->second) holder->second();
  }
  note("lock", k);
  return std::unique_ptr<Lock>(std::make_unique<FakeLock>(*this, k));
}

Expected<std::unique_ptr<Files::Lock>, OsError> FakeFiles::lock_by_creating(
    const fs::path& path, std::chrono::milliseconds, const std::function<void()>& on_wait) {
  std::string k = key(path);
  if (auto failure = failure_at(lock_failures_, k)) return *failure;
  if (files_.count(k) > 0) {
    if (on_wait) on_wait();
    auto holder = contended_locks_.find(k);
    // With no planned holder nobody would ever remove the file, so this fails at once, as if
    // patience had run out; no time is spent waiting.
    if (holder == contended_locks_.end()) return OsError{EEXIST};
    if (holder->second) holder->second();
    files_.erase(k);
  }
  // Checked only now, because the holder's callback may have changed the folders.
  if (auto problem = parent_problem(k)) return OsError{*problem};
  if (is_directory(k)) return OsError{EEXIST};
  store(k, "", false);
  note("lock", k);
  return std::unique_ptr<Lock>(std::make_unique<FakeCreatedLock>(*this, k));
}

Expected<std::vector<std::string>, OsError> FakeFiles::list_directory(const fs::path& dir) {
  std::string k = key(dir.empty() ? fs::path(".") : dir);
  if (!is_directory(k)) return OsError{files_.count(k) > 0 ? ENOTDIR : ENOENT};
  std::vector<std::string> names;
  auto add_child = [&](const std::string& name) {
    fs::path child(name);
    // Only direct children match: for "/a", "/a/b" is listed as "b", while "/a/b/c" has the parent
    // "/a/b" and is passed over.
    if (key(child.parent_path()) == k) names.push_back(child.filename().string());
  };
  for (const auto& [name, content] : files_)
    add_child(name);
  for (const std::string& name : directories_)
    add_child(name);
  return names;
}

void FakeFiles::remove(const fs::path& path) {
  std::string k = key(path);
  // Folders are not touched, and removing a missing file is silently nothing, without a note.
  if (files_.erase(k) > 0) {
    identities_.erase(k);
    note("remove", k);
  }
}

void FakeFiles::remove_all(const fs::path& path) {
  std::string k = key(path);
  // The slash keeps siblings out: removing "/a" takes "/a/b" but not "/ab". Keys are sorted, so
  // those with this prefix lie together from lower_bound() on, and the loops stop at the first
  // that lacks it.
  const std::string inside = k + "/";
  bool removed = files_.erase(k) + directories_.erase(k) > 0;
  for (auto it = directories_.lower_bound(inside);
       it != directories_.end() && it->starts_with(inside);) {
    it = directories_.erase(it);
    removed = true;
  }
  for (auto it = files_.lower_bound(inside); it != files_.end() && it->first.starts_with(inside);) {
    it = files_.erase(it);
    removed = true;
  }
  // One note stands for the whole tree, however much was in it.
  if (removed) note("remove", k);
}

}  // namespace quill::base
