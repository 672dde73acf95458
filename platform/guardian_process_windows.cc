#include <windows.h>

#include <thread>

#include "base/win32.h"
#include "platform/guardian_process.h"
#include "platform/self_path.h"

namespace quill::platform {
namespace {

class PipeChannel : public GuardianChannel {
 public:
  explicit PipeChannel(HANDLE handle) : handle_(handle) {}
  ~PipeChannel() override { ::CloseHandle(handle_); }
  bool send(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD written = 0;
      if (!::WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       nullptr) ||
          written == 0) {
        return false;
      }
      bytes.remove_prefix(written);
    }
    return true;
  }

 private:
  HANDLE handle_;
};

// When run's channel closed: a process created later cannot be run's
// command, only another that took its id.
FILETIME channel_closed{};

std::uint64_t ticks(const FILETIME& time) {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

GuardianStartError failed(const char* step) {
  return GuardianStartError{step, base::last_error_number()};
}

// Starts our executable with `arguments`, detached: `input` (inheritable)
// as its standard input, the null device as its output, `block` as its
// environment, nothing else of ours. Returns nothing or why it failed.
std::optional<GuardianStartError> spawn_detached(const std::wstring& arguments, HANDLE input,
                                                 wchar_t* block) {
  std::optional<std::filesystem::path> self = running_executable();
  if (!self) return GuardianStartError{"GetModuleFileName", ENOENT};
  const std::wstring file = self->wstring();
  std::wstring command_line = L"\"" + file + L"\" " + arguments;
  // Its working folder is the system's, so that it pins no folder of the
  // job's (a folder some process works in cannot be removed on Windows).
  wchar_t system_folder[MAX_PATH + 1] = L"";
  const wchar_t* folder =
      ::GetSystemDirectoryW(system_folder, MAX_PATH) > 0 ? system_folder : nullptr;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE null =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) return failed("CreateFile(NUL)");

  // Only these two handles pass on: the channel as standard input, the
  // null device as the output.
  HANDLE handles[] = {input, null};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<unsigned char[]> storage(new unsigned char[size]);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    auto error = failed("InitializeProcThreadAttributeList");
    ::CloseHandle(null);
    return error;
  }
  ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                              sizeof handles, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = null;
  startup.StartupInfo.hStdError = null;
  startup.lpAttributeList = attributes;
  // No console (so no window, and no console event of the job's reaches
  // it), a process group of its own, and out of our job when the job
  // allows it; when it does not, still started, inside it.
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  BOOL made = ::CreateProcessW(file.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                               flags | CREATE_BREAKAWAY_FROM_JOB, block, folder,
                               &startup.StartupInfo, &info);
  if (!made && ::GetLastError() == ERROR_ACCESS_DENIED) {
    made = ::CreateProcessW(file.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, block,
                            folder, &startup.StartupInfo, &info);
  }
  auto error = failed("CreateProcess");
  ::DeleteProcThreadAttributeList(attributes);
  ::CloseHandle(null);
  if (!made) return error;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return std::nullopt;
}

}  // namespace

base::Expected<std::unique_ptr<GuardianChannel>, GuardianStartError> start_guardian_process(
    const std::vector<std::pair<std::string, std::string>>& environment, std::string_view first) {
  std::wstring block;
  for (const auto& [name, value] : environment)
    block.append(base::widen(name) + L"=" + base::widen(value)).push_back(L'\0');
  block.push_back(L'\0');

  // Our end is not inheritable, so that no program we start (run's command)
  // holds the channel open after we are gone.
  HANDLE theirs = nullptr;
  HANDLE ours = nullptr;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  if (!::CreatePipe(&theirs, &ours, &inheritable, 0)) return failed("CreatePipe");
  ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  auto channel = std::make_unique<PipeChannel>(ours);
  // Far less than the pipe holds: written before the guardian reads.
  if (!channel->send(first)) {
    auto error = failed("WriteFile");
    ::CloseHandle(theirs);
    return error;
  }
  // Started through a relay that ends at once, so that the guardian's
  // parent is gone: a runner that ends our process tree by parent ids
  // (GitHub's on Windows) does not find it. The relay's own failures go to
  // the guardian's log; it is not waited for.
  std::wstring arguments = base::widen(kGuardianMode) + L" " + base::widen(kGuardianRelay);
  std::optional<GuardianStartError> error = spawn_detached(arguments, theirs, block.data());
  ::CloseHandle(theirs);
  if (error) return *error;
  return std::unique_ptr<GuardianChannel>(std::move(channel));
}

base::Expected<void, GuardianStartError> relay_guardian_process() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE || ::GetFileType(input) != FILE_TYPE_PIPE) {
    return GuardianStartError{"GetStdHandle", EBADF};
  }
  // The environment run gave the relay, unchanged.
  std::wstring block;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1)
      block.append(entry).push_back(L'\0');
    ::FreeEnvironmentStringsW(strings);
  }
  block.push_back(L'\0');
  if (auto error = spawn_detached(base::widen(kGuardianMode), input, block.data())) return *error;
  return {};
}

std::vector<std::string_view> platform_variables() {
  // What Windows' own libraries (Winsock, the crypto providers) look up.
  return {"SystemRoot", "SystemDrive", "windir", "TEMP", "TMP", "ProgramData", "ALLUSERSPROFILE"};
}

bool read_guardian_channel(std::string& received, std::size_t limit) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE || ::GetFileType(input) != FILE_TYPE_PIPE) {
    return false;
  }
  char buffer[4096];
  while (received.size() < limit) {
    DWORD got = 0;
    if (!::ReadFile(input, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    received.append(buffer, got);
  }
  ::GetSystemTimeAsFileTime(&channel_closed);
  ::CloseHandle(input);
  return true;
}

std::string end_process_group(std::int64_t group, std::chrono::milliseconds grace) {
  // The command's job ends its tree once run's handle to it closes (run is
  // gone): what may be left is the command itself, when no job could hold
  // it. Windows has no polite request to a process of another console.
  if (group <= 0 || group == static_cast<std::int64_t>(::GetCurrentProcessId())) return "gone";
  HANDLE process =
      ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                    static_cast<DWORD>(group));
  if (!process) return "gone";
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user) ||
      ticks(created) > ticks(channel_closed)) {
    ::CloseHandle(process);
    return "gone";
  }
  std::string done = "ended";
  if (::WaitForSingleObject(process, static_cast<DWORD>(grace.count())) == WAIT_TIMEOUT) {
    ::TerminateProcess(process, 1);
    done = "killed";
  }
  ::CloseHandle(process);
  return done;
}

std::int64_t own_process_id() {
  return ::GetCurrentProcessId();
}

}  // namespace quill::platform
