#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <optional>
#include <vector>

#include "base/win32.h"
#include "platform/child_process.h"

namespace quill::platform {

namespace {

/// `argument` quoted so that the C runtime's command-line parser reads it
/// back unchanged: backslashes double only before a quote.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

/// Our environment block with `changes` made to it (names compare without
/// case, as Windows does).
std::wstring merged_environment(const std::vector<EnvironmentChange>& changes) {
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> changed;
  for (const auto& [name, value] : changes) {
    changed.emplace_back(base::widen(name),
                         value ? std::optional(base::widen(*value)) : std::nullopt);
  }
  std::wstring block;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
      std::wstring_view text(entry);
      // Entries such as "=C:=C:\dir" start with '='; their name is what follows it.
      auto name = text.substr(0, text.find(L'=', 1));
      bool replaced = false;
      for (const auto& [changed_name, value] : changed)
        replaced = replaced || same_name(name, changed_name);
      if (!replaced) block.append(text).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : changed) {
    if (value) block.append(name + L"=" + *value).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

/// True when `path` names a file that is not a folder.
bool is_file(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

/// The program `name` names: `name` itself when it holds a folder part, else
/// the first match on PATH alone, ".exe" added when the name has no
/// extension. Never the current folder (nor the program's own folder or the
/// system's, which SearchPathW would look in first), unless PATH names it.
base::Expected<std::wstring, ChildStartError> find_program(const std::wstring& name) {
  using Kind = ChildStartError::Kind;
  if (name.empty()) return ChildStartError{Kind::kNotFound, ENOENT};
  const auto last_part = name.find_last_of(L"\\/:");
  const std::wstring file_part =
      last_part == std::wstring::npos ? name : name.substr(last_part + 1);
  const bool has_extension = file_part.find(L'.') != std::wstring::npos;
  auto runnable = [&](const std::wstring& candidate) -> std::optional<std::wstring> {
    if (is_file(candidate)) return candidate;
    if (!has_extension && is_file(candidate + L".exe")) return candidate + L".exe";
    return std::nullopt;
  };
  auto not_runnable = [&](const std::wstring& candidate) {
    DWORD attributes = ::GetFileAttributesW(candidate.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  if (last_part != std::wstring::npos) {
    if (auto found = runnable(name)) return *found;
    if (not_runnable(name)) return ChildStartError{Kind::kNotExecutable, EACCES};
    return ChildStartError{Kind::kNotFound, ENOENT};
  }
  std::wstring path;
  if (DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0)) {
    path.resize(size);
    path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
  }
  std::wstring_view dirs = path;
  while (!dirs.empty()) {
    auto semicolon = dirs.find(L';');
    std::wstring dir(dirs.substr(0, semicolon));
    dirs.remove_prefix(semicolon == std::wstring_view::npos ? dirs.size() : semicolon + 1);
    // A quoted entry ("C:\Program Files\x") names the folder within.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    if (auto found = runnable(dir + name)) return *found;
  }
  return ChildStartError{Kind::kNotFound, ENOENT};
}

/// The standard handles that a started program inherits, as the attribute
/// list of CreateProcessW: only those, none of ours. No list (as before such
/// lists, whatever is inheritable passes on) when none of them is
/// inheritable or the system refuses the list.
class InheritedHandles {
 public:
  InheritedHandles() {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      HANDLE handle = ::GetStdHandle(which);
      DWORD flags = 0;
      if (!handle || handle == INVALID_HANDLE_VALUE || !::GetHandleInformation(handle, &flags) ||
          !(flags & HANDLE_FLAG_INHERIT)) {
        continue;
      }
      if (std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) {
        handles_.push_back(handle);
      }
    }
    if (handles_.empty()) return;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  ~InheritedHandles() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  /// The list, or null.
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

class ChildProcess::Impl {
 public:
  Impl(HANDLE process, HANDLE job, DWORD id) : process_(process), job_(job), id_(id) {}
  ~Impl() {
    ::CloseHandle(process_);
    // The job ends what is left of the program's tree when it closes.
    if (job_) ::CloseHandle(job_);
  }

  DWORD id() const { return id_; }

  int wait() {
    ::WaitForSingleObject(process_, INFINITE);
    std::lock_guard lock(mutex_);
    if (!status_) {
      DWORD code = 1;
      ::GetExitCodeProcess(process_, &code);
      status_ = static_cast<int>(code);
    }
    return *status_;
  }

  void interrupt() {
    std::lock_guard lock(mutex_);
    if (!status_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id_);
    }
  }

  void kill() {
    std::lock_guard lock(mutex_);
    if (job_) {
      ::TerminateJobObject(job_, 1);
    } else if (!status_) {
      ::TerminateProcess(process_, 1);
    }
  }

 private:
  std::mutex mutex_;
  HANDLE process_;
  HANDLE job_;
  DWORD id_;
  std::optional<int> status_;
};

base::Expected<std::string, ChildStartError> ChildProcess::find(const std::string& name) {
  auto found = find_program(base::widen(name));
  if (!found) return std::move(found).error();
  return base::narrow(*found);
}

base::Expected<ChildProcess, ChildStartError> ChildProcess::start(
    const std::vector<std::string>& argv, const std::vector<EnvironmentChange>& environment,
    const std::function<void(std::int64_t)>& before_running) {
  using Kind = ChildStartError::Kind;
  auto found = find_program(base::widen(argv.at(0)));
  if (!found) return std::move(found).error();
  const std::wstring& file = *found;

  std::wstring command_line;
  for (const auto& arg : argv) {
    if (!command_line.empty()) command_line.push_back(L' ');
    command_line += quoted(base::widen(arg));
  }
  auto block = merged_environment(environment);

  // A job that ends everything in it when its last handle closes, so the
  // program's own children cannot outlive an ending we impose.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  // Only the standard streams are handed down, never another handle of ours
  // that happens to be inheritable (a socket, say).
  InheritedHandles inherited;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = inherited.list();
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  if (startup.lpAttributeList) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(file.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        block.data(), nullptr, &startup.StartupInfo, &info)) {
    DWORD code = ::GetLastError();
    if (job) ::CloseHandle(job);
    bool not_runnable = code == ERROR_BAD_EXE_FORMAT || code == ERROR_ACCESS_DENIED ||
                        code == ERROR_EXE_MACHINE_TYPE_MISMATCH;
    return ChildStartError{not_runnable ? Kind::kNotExecutable : Kind::kSystem,
                           base::error_number(code)};
  }
  // Without a job (nested jobs refused on old systems) the program still
  // runs; only its own children could then outlive a forced end.
  if (job && !::AssignProcessToJobObject(job, info.hProcess)) {
    ::CloseHandle(job);
    job = nullptr;
  }
  // Created suspended: nothing of the program runs before this returns.
  if (before_running) before_running(static_cast<std::int64_t>(info.dwProcessId));
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  return ChildProcess(std::make_unique<Impl>(info.hProcess, job, info.dwProcessId));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  impl_->kill();
  impl_->wait();
}

int ChildProcess::wait() {
  return impl_->wait();
}

std::int64_t ChildProcess::id() const {
  return impl_->id();
}

std::optional<std::string> ChildProcess::ending_signal() const {
  return std::nullopt;
}

void ChildProcess::interrupt(Interruption) {
  impl_->interrupt();
}

void ChildProcess::kill() {
  impl_->kill();
}

std::int64_t ChildProcess::group() const {
  return impl_->id();
}

}  // namespace quill::platform
