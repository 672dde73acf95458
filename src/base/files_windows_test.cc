/*
 * Exercises the file functions on the real file system, in a scratch directory named after the
 * process id and removed before and after each test. The tests check content and leftovers, whom
 * the access lists of new files and directories name, how failed calls report, and that a lock
 * lasts until its owner goes out of scope. Access lists are turned into account names to compare
 * them with the current user.
 */
#include <aclapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quill-files-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The entries of the file's DACL: the SIDs they grant to.
  static std::vector<std::string> granted(const fs::path& path, bool* is_protected) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::vector<std::string> out;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
      return {"<unreadable>"};
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    *is_protected = (control & SE_DACL_PROTECTED) != 0;
    // A null DACL gives an empty list. Entries that do not allow access are kept as a marker, so
    // they break the comparison in the test instead of vanishing from it.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      GetAce(dacl, i, &ace);
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      out.push_back(allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE
                        ? sid_text(reinterpret_cast<PSID>(&allowed->SidStart))
                        : "<not an allow entry>");
    }
    // The DACL points into the descriptor, so this is freed only after the last entry has been
    // read.
    LocalFree(descriptor);
    return out;
  }

  static std::string sid_text(PSID sid) {
    char name[256], domain[256];
    DWORD name_size = sizeof name, domain_size = sizeof domain;
    SID_NAME_USE use;
    if (!LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
      return "<unknown>";
    }
    return name;
  }

  static std::string current_user() {
    char name[256];
    DWORD size = sizeof name;
    return GetUserNameA(name, &size) ? name : "<unknown>";
  }

  static bool under_wine() {
    // Wine's ntdll exports this function and the one of Windows does not.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  }

  fs::path dir_;
};

TEST_F(WindowsFiles, MadeOwnerOnlyAndReplacedWhole) {
  ASSERT_FALSE(make_directories(dir_ / "a" / "b"));
  fs::path file = dir_ / "a" / "b" / "config";
  ASSERT_FALSE(replace_file(file, "first"));
  ASSERT_FALSE(replace_file(file, "second, longer"));
  auto read = read_text_file(file);
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read), "second, longer");
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "a" / "b"), fs::directory_iterator()), 1);

  if (under_wine()) {
    GTEST_SKIP() << "Wine fault: Wine keeps no access list of a file; it maps the one given to "
                    "Unix mode bits and reads back one of its own making";
  }
  // A directory made on the way is checked as well as the file. A protected DACL inherits nothing
  // from the parent directory, so its single entry has to be the one given at creation.
  for (const fs::path& made : {dir_ / "a", file}) {
    bool is_protected = false;
    EXPECT_EQ(granted(made, &is_protected), std::vector<std::string>{current_user()}) << made;
    EXPECT_TRUE(is_protected) << made;
  }
}

TEST_F(WindowsFiles, FailuresCarryErrorNumbers) {
  ASSERT_FALSE(make_directories(dir_));
  auto missing = read_file_bytes(dir_ / "missing");
  ASSERT_TRUE(std::holds_alternative<ReadFailure>(missing));
  EXPECT_FALSE(std::get<ReadFailure>(missing).opened);

  // replace_file makes no directories: the temporary file cannot be created in the missing one,
  // and ENOENT comes from that step.
  auto into_missing_dir = replace_file(dir_ / "no" / "file", "x");
  ASSERT_TRUE(into_missing_dir);
  EXPECT_EQ(into_missing_dir->error, ENOENT);

  ASSERT_FALSE(create_new_file(dir_ / "once", "x"));
  auto again = create_new_file(dir_ / "once", "y");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error, EEXIST);

  auto onto_dir = replace_file(dir_, "x");
  ASSERT_TRUE(onto_dir);
}

TEST_F(WindowsFiles, LockIsExclusiveUntilReleased) {
  ASSERT_FALSE(make_directories(dir_));
  fs::path path = dir_ / "lock";
  int waits = 0;
  {
    auto first = lock_file(path, [&] { ++waits; });
    ASSERT_TRUE(std::holds_alternative<FileLock>(first));
    // A second holder in this process has to wait: probe it without waiting.
    HANDLE other = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    OVERLAPPED whole{};
    // The lock belongs to the handle it was taken on, so a second handle is refused even within
    // the same process.
    EXPECT_FALSE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                            MAXDWORD, &whole));
    CloseHandle(other);
  }
  // The first lock ended with the block above. Were it still held, this call would count a wait
  // and then block for good, as the holder is on the same thread.
  auto again = lock_file(path, [&] { ++waits; });
  EXPECT_TRUE(std::holds_alternative<FileLock>(again));
  EXPECT_EQ(waits, 0);
}

}  // namespace
}  // namespace quill
