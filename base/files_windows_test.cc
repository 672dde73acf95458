#include "base/files_windows.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text_forms.h"

namespace quill::base {
namespace {

namespace fs = std::filesystem;
using base::NameInfo;
using base::Owner;

bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A SID made from its text form ("S-1-5-18").
class Sid {
 public:
  explicit Sid(const char* text) { ConvertStringSidToSidA(text, &sid_); }
  ~Sid() { LocalFree(sid_); }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

std::string sid_text(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "<unreadable>";
  std::string out = text;
  LocalFree(text);
  return out;
}

std::string current_user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[512];
  DWORD size = sizeof buffer;
  bool got = GetTokenInformation(token, TokenUser, buffer, size, &size) != 0;
  CloseHandle(token);
  return got ? sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) : "<unknown>";
}

constexpr const char* kUser = "S-1-5-21-1000-2000-3000-1001";
constexpr const char* kOtherUser = "S-1-5-21-1000-2000-3000-1002";
constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";
constexpr const char* kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const char* kEveryone = "S-1-1-0";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kAuthenticatedUsers = "S-1-5-11";
constexpr const char* kCreatorOwner = "S-1-3-0";

TEST(WindowsOwners, TheUsersTheSystemsAndOthers) {
  static const struct {
    const char* owner;
    bool administrator;  // the user is one
    Owner expected;
  } cases[] = {
      {kUser, false, Owner::kUser},
      {kSystem, false, Owner::kSystem},
      {kTrustedInstaller, false, Owner::kSystem},
      {kAdministrators, false, Owner::kSystem},
      // What an administrator's elevated runs make is theirs.
      {kAdministrators, true, Owner::kUser},
      {kOtherUser, true, Owner::kOther},
      {kEveryone, false, Owner::kOther},
      {kUsers, false, Owner::kOther},
      {"S-1-5-7", false, Owner::kOther},  // how Wine shows another Unix user's files
      {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478465", false, Owner::kOther},
  };
  Sid user(kUser);
  for (const auto& c : cases) {
    Sid owner(c.owner);
    EXPECT_EQ(base::owner_of(owner.get(), user.get(), c.administrator), c.expected)
        << c.owner << (c.administrator ? " (user is an administrator)" : "");
  }
  EXPECT_EQ(base::owner_of(nullptr, user.get(), true), Owner::kOther);
}

// An access list made of (SID, rights, flags, allow) entries.
class Acl {
 public:
  struct Entry {
    const char* sid;
    ACCESS_MASK rights;
    BYTE flags = 0;
    bool allow = true;
  };
  explicit Acl(std::vector<Entry> entries) : buffer_(1024) {
    auto* acl = get();
    InitializeAcl(acl, static_cast<DWORD>(buffer_.size()), ACL_REVISION);
    for (const Entry& entry : entries) {
      Sid sid(entry.sid);
      if (entry.allow) {
        AddAccessAllowedAceEx(acl, ACL_REVISION, entry.flags, entry.rights, sid.get());
      } else {
        AddAccessDeniedAceEx(acl, ACL_REVISION, entry.flags, entry.rights, sid.get());
      }
    }
  }
  ACL* get() { return reinterpret_cast<ACL*>(buffer_.data()); }

 private:
  std::vector<unsigned char> buffer_;
};

TEST(WindowsFolderAccess, OthersMayChangeWhatTheyMayRemoveOrRename) {
  // Full control for the user, the system and the administrators: a
  // profile folder.
  const std::vector<Acl::Entry> own = {
      {kUser, FILE_ALL_ACCESS}, {kSystem, FILE_ALL_ACCESS}, {kAdministrators, GENERIC_ALL}};
  constexpr ACCESS_MASK kModify =
      FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
  constexpr ACCESS_MASK kAddOnly =
      FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
  constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  static const struct {
    const char* name;
    std::vector<Acl::Entry> more;  // besides `own`
    bool expected;
  } cases[] = {
      {"the user's own", {}, false},
      {"everybody may read", {{kEveryone, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}}, false},
      // Adding alone leaves what is there to its owner (C:\ProgramData,
      // C:\Windows\Temp), as the sticky bit does.
      {"users may add files", {{kUsers, kAddOnly}}, false},
      {"creator owner, for what others add",
       {{kCreatorOwner, GENERIC_ALL, kInherited | INHERIT_ONLY_ACE}},
       false},
      {"modify for later entries only",
       {{kAuthenticatedUsers, kModify, kInherited | INHERIT_ONLY_ACE}},
       false},
      {"everybody denied", {{kEveryone, FILE_ALL_ACCESS, 0, false}}, false},
      {"authenticated users may modify", {{kAuthenticatedUsers, kModify, kInherited}}, true},
      {"users may delete entries", {{kUsers, FILE_DELETE_CHILD}}, true},
      {"everybody full control", {{kEveryone, GENERIC_ALL}}, true},
      {"another user may change the list", {{kOtherUser, WRITE_DAC}}, true},
      {"another user may take it", {{kOtherUser, WRITE_OWNER}}, true},
      // Wine's form of a folder with mode 0777.
      {"everybody, from Unix mode bits", {{kEveryone, 0x001301ff}}, true},
  };
  Sid user(kUser);
  for (const auto& c : cases) {
    std::vector<Acl::Entry> entries = own;
    entries.insert(entries.end(), c.more.begin(), c.more.end());
    Acl acl(entries);
    EXPECT_EQ(base::others_may_change(acl.get(), user.get()), c.expected) << c.name;
  }
  // No list at all: everybody may do anything.
  EXPECT_TRUE(base::others_may_change(nullptr, user.get()));
}

// Reparse data as FSCTL_GET_REPARSE_POINT gives it, each name followed by
// a NUL as Windows writes them.
std::string reparse_data(DWORD tag, std::wstring_view substitute, std::wstring_view print,
                         DWORD flags = 0) {
  std::string names;
  auto add_name = [&](std::wstring_view name) {
    names.append(reinterpret_cast<const char*>(name.data()), name.size() * 2);
    names.append(2, '\0');
  };
  add_name(substitute);
  add_name(print);
  std::string out;
  auto put = [&](auto value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); };
  std::size_t head = tag == IO_REPARSE_TAG_SYMLINK ? 12 : 8;
  put(static_cast<std::uint32_t>(tag));
  put(static_cast<std::uint16_t>(head + names.size()));
  put(static_cast<std::uint16_t>(0));
  put(static_cast<std::uint16_t>(0));
  put(static_cast<std::uint16_t>(substitute.size() * 2));
  put(static_cast<std::uint16_t>(substitute.size() * 2 + 2));
  put(static_cast<std::uint16_t>(print.size() * 2));
  if (tag == IO_REPARSE_TAG_SYMLINK) put(static_cast<std::uint32_t>(flags));
  return out + names;
}

TEST(WindowsLinks, ReparseDataGivesTheTarget) {
  static const struct {
    const char* name;
    std::string data;
    const wchar_t* target;  // nullptr: not a link to follow
  } cases[] = {
      {"absolute symbolic link",
       reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\??\\D:\\configs\\kc", L"D:\\configs\\kc"),
       L"\\\\?\\D:\\configs\\kc"},
      {"relative symbolic link",
       reparse_data(IO_REPARSE_TAG_SYMLINK, L"..\\configs\\kc", L"..\\configs\\kc",
                    SYMLINK_FLAG_RELATIVE),
       L"..\\configs\\kc"},
      {"symbolic link to a share",
       reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\??\\UNC\\server\\share\\kc",
                    L"\\\\server\\share\\kc"),
       L"\\\\?\\UNC\\server\\share\\kc"},
      {"junction", reparse_data(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\D:\\configs\\", L""),
       L"\\\\?\\D:\\configs\\"},
      {"symbolic link to a device", reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\Device\\Null", L""),
       L"\\\\?\\GLOBALROOT\\Device\\Null"},
      {"volume mounted on a folder",
       reparse_data(IO_REPARSE_TAG_MOUNT_POINT,
                    L"\\??\\Volume{0b5a4a2e-0000-0000-0000-100000000000}\\", L""),
       nullptr},
      {"cloud file", reparse_data(0x9000001A, L"whatever", L""), nullptr},
      {"cut short",
       reparse_data(IO_REPARSE_TAG_SYMLINK, L"\\??\\D:\\configs\\kc", L"").substr(0, 30), nullptr},
      {"header only", reparse_data(IO_REPARSE_TAG_SYMLINK, L"", L"").substr(0, 12), nullptr},
  };
  for (const auto& c : cases) {
    auto target = base::link_target(c.data);
    if (c.target == nullptr) {
      EXPECT_FALSE(target) << c.name << ": " << target->string();
    } else {
      ASSERT_TRUE(target) << c.name;
      EXPECT_EQ(target->wstring(), c.target) << c.name;
    }
  }
}

TEST(WindowsNames, DevicesAreNotDiskNames) {
  static const struct {
    const wchar_t* name;
    const wchar_t* disk;  // nullptr: a device
  } cases[] = {
      {L"C:\\Users\\me\\kc", L"C:\\Users\\me\\kc"},
      {L"\\\\?\\C:\\Users\\me\\kc", L"C:\\Users\\me\\kc"},
      {L"\\\\.\\C:\\Users\\me\\kc", L"C:\\Users\\me\\kc"},
      {L"\\\\?\\UNC\\server\\share\\kc", L"\\\\server\\share\\kc"},
      {L"\\\\server\\share\\kc", L"\\\\server\\share\\kc"},
      {L"C:\\Users\\me\\console", L"C:\\Users\\me\\console"},
      {L"C:\\Users\\me\\nullish.txt", L"C:\\Users\\me\\nullish.txt"},
      {L"C:\\Users\\me\\com10", L"C:\\Users\\me\\com10"},
      {L"C:\\con\\kc", L"C:\\con\\kc"},  // only the last name opens a device
      {L"\\\\.\\pipe\\quill", nullptr},
      {L"\\\\?\\pipe\\quill", nullptr},
      {L"\\\\.\\NUL", nullptr},
      {L"\\\\?\\Volume{0b5a4a2e-0000-0000-0000-100000000000}\\kc", nullptr},
      {L"\\\\?\\GLOBALROOT\\Device\\Null", nullptr},
      {L"C:\\Users\\me\\NUL", nullptr},
      {L"C:\\Users\\me\\nul.txt", nullptr},
      {L"C:\\Users\\me\\Con .yaml", nullptr},
      {L"C:\\Users\\me\\COM1", nullptr},
      {L"C:\\Users\\me\\lpt9.log", nullptr},
      {L"C:\\Users\\me\\com\u00b9", nullptr},
      {L"C:\\Users\\me\\CONOUT$", nullptr},
  };
  for (const auto& c : cases) {
    auto disk = base::disk_name(c.name);
    std::string name = fs::path(c.name).string();
    if (c.disk == nullptr) {
      EXPECT_FALSE(disk) << name;
    } else {
      ASSERT_TRUE(disk) << name;
      EXPECT_EQ(disk->wstring(), c.disk) << name;
    }
  }
}

// resolve_names over a table of names: what is not in it is missing.
class ResolveNamesTest : public ::testing::Test {
 protected:
  ResolveNamesTest() {
    folder(L"C:\\", Owner::kSystem);
    folder(L"C:\\Users", Owner::kSystem);
    folder(L"C:\\Users\\me", Owner::kUser);
    file(L"C:\\Users\\me\\kc", Owner::kUser);
    folder(L"C:\\Users\\me\\.kube", Owner::kUser);
    file(L"C:\\Users\\me\\.kube\\config", Owner::kUser);
    folder(L"D:\\", Owner::kSystem);
    folder(L"D:\\configs", Owner::kUser);
    file(L"D:\\configs\\kc", Owner::kUser);
    // A folder all users share, where each may only add: C:\ProgramData.
    folder(L"C:\\shared", Owner::kSystem);
    folder(L"C:\\open", Owner::kUser, true);  // others may change it
    folder(L"C:\\theirs", Owner::kOther);
    folder(L"\\\\server\\share", Owner::kUser);
  }

  void folder(const wchar_t* name, Owner owner, bool others_may_change = false) {
    names_[name] = NameInfo{NameInfo::Kind::kFolder, owner, others_may_change};
  }
  void file(const wchar_t* name, Owner owner) {
    names_[name] = NameInfo{NameInfo::Kind::kFile, owner};
  }
  void link(const wchar_t* name, const wchar_t* target, Owner owner = Owner::kUser) {
    names_[name] = NameInfo{NameInfo::Kind::kLink, owner, false, target};
  }

  Expected<fs::path, ReplaceError> resolve(const wchar_t* name) {
    looked_.clear();
    return base::resolve_names(name, [this](const fs::path& path) {
      looked_.push_back(path.wstring());
      auto found = names_.find(path.wstring());
      return found == names_.end() ? NameInfo{} : found->second;
    });
  }

  std::map<std::wstring, NameInfo> names_;
  std::vector<std::wstring> looked_;
};

TEST_F(ResolveNamesTest, FollowsTheUsersLinksAsTheSystemDoes) {
  link(L"C:\\Users\\me\\rel-link", L"kc");
  link(L"C:\\Users\\me\\up-link", L"..\\me\\.kube\\config");
  link(L"C:\\Users\\me\\abs-link", L"\\\\?\\D:\\configs\\kc");
  link(L"C:\\Users\\me\\rooted-link", L"\\Users\\me\\kc");
  link(L"C:\\Users\\me\\chain", L"rel-link");
  link(L"C:\\Users\\me\\junction", L"\\\\?\\D:\\configs\\");
  link(L"C:\\Users\\me\\dangling", L"nowhere\\new");
  // The system's links (C:\Users\All Users) are followed too, and so are
  // the user's in a folder others may only add to.
  link(L"C:\\Users\\All Users", L"\\\\?\\D:\\configs", Owner::kSystem);
  link(L"C:\\shared\\kc", L"\\\\?\\C:\\Users\\me\\kc");
  link(L"C:\\Users\\me\\on-share", L"\\\\?\\UNC\\server\\share\\kc");
  static const struct {
    const wchar_t* name;
    const wchar_t* resolved;
  } cases[] = {
      {L"C:\\Users\\me\\kc", L"C:\\Users\\me\\kc"},
      {L"\\\\?\\C:\\Users\\me\\kc", L"C:\\Users\\me\\kc"},
      {L"C:\\Users\\me\\rel-link", L"C:\\Users\\me\\kc"},
      {L"C:\\Users\\me\\up-link", L"C:\\Users\\me\\.kube\\config"},
      {L"C:\\Users\\me\\abs-link", L"D:\\configs\\kc"},
      {L"C:\\Users\\me\\rooted-link", L"C:\\Users\\me\\kc"},
      {L"C:\\Users\\me\\chain", L"C:\\Users\\me\\kc"},
      {L"C:\\Users\\me\\junction\\kc", L"D:\\configs\\kc"},
      {L"C:\\Users\\me\\junction\\new\\deeper\\kc", L"D:\\configs\\new\\deeper\\kc"},
      {L"C:\\Users\\me\\dangling", L"C:\\Users\\me\\nowhere\\new"},
      {L"C:\\Users\\All Users\\kc", L"D:\\configs\\kc"},
      {L"C:\\shared\\kc", L"C:\\Users\\me\\kc"},
      {L"C:\\shared\\new-kc", L"C:\\shared\\new-kc"},
      {L"\\\\server\\share\\kc", L"\\\\server\\share\\kc"},
      {L"C:\\Users\\me\\on-share", L"\\\\server\\share\\kc"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(c.name);
    std::string name = fs::path(c.name).string();
    ASSERT_TRUE(resolved) << name << ": " << failure_text(resolved.error());
    EXPECT_EQ(resolved->wstring(), c.resolved) << name;
  }
}

TEST_F(ResolveNamesTest, RefusesWhatCannotBeAFileOfOurs) {
  link(L"C:\\Users\\me\\theirs", L"kc", Owner::kOther);
  link(L"C:\\open\\mine", L"\\\\?\\C:\\Users\\me\\kc");
  link(L"C:\\Users\\me\\to-pipe", L"\\\\?\\pipe\\quill");
  link(L"C:\\Users\\me\\to-nul", L"..\\me\\nul.txt");
  link(L"C:\\Users\\me\\loop", L"loop");
  link(L"C:\\Users\\me\\to-open", L"\\\\?\\C:\\open\\new");
  file(L"C:\\Users\\me\\their-file", Owner::kOther);
  file(L"C:\\Users\\me\\systems-file", Owner::kSystem);
  names_[L"C:\\Users\\me\\pipe"] = NameInfo{NameInfo::Kind::kDevice};
  static const struct {
    const wchar_t* name;
    int error;            // or 0, and then `refusal` is the text
    const char* refusal;  // a path in it between backquotes is shown quoted
  } cases[] = {
      {L"C:\\Users\\me\\.kube", EISDIR, ""},
      {L"C:\\Users\\me\\.kube\\", EISDIR, ""},
      {L"C:\\Users\\me\\missing\\", EISDIR, ""},
      {L"C:\\Users\\me\\loop", ELOOP, ""},
      {L"C:\\Users\\me\\theirs", 0,
       "`C:\\Users\\me\\theirs` is a symbolic link that belongs to another user"},
      {L"C:\\open\\mine", 0, "folder `C:\\open` may be written by other users"},
      {L"C:\\Users\\me\\to-pipe", 0, "`\\\\?\\pipe\\quill` is not a regular file"},
      {L"C:\\Users\\me\\to-nul", 0, "`C:\\Users\\me\\nul.txt` is not a regular file"},
      {L"\\\\.\\pipe\\quill", 0, "`\\\\.\\pipe\\quill` is not a regular file"},
      {L"C:\\Users\\me\\CON", 0, "`C:\\Users\\me\\CON` is not a regular file"},
      {L"C:\\Users\\me\\pipe", 0, "`C:\\Users\\me\\pipe` is not a regular file"},
      {L"C:\\Users\\me\\their-file", 0, "`C:\\Users\\me\\their-file` belongs to another user"},
      {L"C:\\Users\\me\\systems-file", 0, "`C:\\Users\\me\\systems-file` belongs to another user"},
      {L"C:\\theirs\\kc", 0, "folder `C:\\theirs` belongs to another user"},
      // The nearest folder that exists, where the missing ones would be made.
      {L"C:\\theirs\\new\\deeper\\kc", 0, "folder `C:\\theirs` belongs to another user"},
      {L"C:\\Users\\me\\to-open", 0, "folder `C:\\open` may be written by other users"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(c.name);
    std::string name = fs::path(c.name).string();
    ASSERT_FALSE(resolved) << name << ": " << resolved->string();
    const auto& failure = resolved.error();
    EXPECT_EQ(failure.step, ReplaceStep::kCreate) << name;
    EXPECT_EQ(failure.number, c.error) << name;
    // The paths as messages show them: quoted, each backslash doubled.
    std::string expected;
    std::string_view text = c.refusal;
    while (!text.empty()) {
      std::size_t open = text.find('`');
      expected += text.substr(0, open);
      if (open == std::string_view::npos) break;
      std::size_t close = text.find('`', open + 1);
      expected += quoted(text.substr(open + 1, close - open - 1));
      text.remove_prefix(close + 1);
    }
    EXPECT_EQ(failure.refusal, expected) << name;
  }
  // A device's name is never opened, not even to look at it (each resolve
  // starts its own record of lookups, so both are kept).
  (void)resolve(L"C:\\Users\\me\\to-pipe");
  std::vector<std::wstring> looked = looked_;
  (void)resolve(L"C:\\Users\\me\\CON");
  looked.insert(looked.end(), looked_.begin(), looked_.end());
  ASSERT_FALSE(looked.empty());
  for (const std::wstring& path : looked) {
    EXPECT_FALSE(path.ends_with(L"\\CON") || path.find(L"pipe\\quill") != std::wstring::npos)
        << fs::path(path).string();
  }
}

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quill-files-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The entries of the file's DACL: the SIDs they grant to, and whether
  // the list is protected from what the folder passes on.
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
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      GetAce(dacl, i, &ace);
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      out.push_back(allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE
                        ? sid_text(reinterpret_cast<PSID>(&allowed->SidStart))
                        : "<not an allow entry>");
    }
    LocalFree(descriptor);
    return out;
  }

  // The file's DACL grants the current user alone. Under Wine (which keeps
  // no access list but shows one made from the Unix mode bits, SYSTEM's
  // entry always in it) only the lack of an entry for anybody else can be
  // seen.
  void ExpectOwnerOnly(const fs::path& path) {
    bool is_protected = false;
    std::vector<std::string> entries = granted(path, &is_protected);
    if (under_wine()) {
      std::erase(entries, kSystem);
    } else {
      EXPECT_TRUE(is_protected) << path.string();
    }
    EXPECT_EQ(entries, std::vector<std::string>{current_user_sid()}) << path.string();
  }

  // Writes `content` to a new file that everybody may read.
  static void write_readable_by_all(const fs::path& path, std::string_view content) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::string sddl = "D:P(A;;FA;;;" + current_user_sid() + ")(A;;FR;;;WD)";
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(descriptor);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    bool is_protected = false;
    ASSERT_EQ(granted(path, &is_protected).back(), kEveryone) << "made readable by all";
  }

  static std::string read(const fs::path& path) {
    auto read = system_files().read_bytes(path);
    return read ? *read : "<" + read.error().message + ">";
  }

  fs::path dir_;
};

TEST_F(WindowsFiles, MadeOwnerOnlyAndReplacedWhole) {
  ASSERT_TRUE(system_files().make_directories(dir_ / "a" / "b"));
  fs::path file = dir_ / "a" / "b" / "config";
  ASSERT_TRUE(system_files().replace(file, "first"));
  ASSERT_TRUE(system_files().replace(file, "second, longer"));
  auto read = system_files().read_text(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "second, longer");
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "a" / "b"), fs::directory_iterator()), 1);
  for (const fs::path& made : {dir_ / "a", file})
    ExpectOwnerOnly(made);
}

TEST_F(WindowsFiles, AnOldLongerFileEveryoneMayReadIsRewrittenWholeAndOwnerOnly) {
  ASSERT_TRUE(system_files().make_directories(dir_));
  const std::string old = "old content, much longer than the new one\n";
  // Replaced by a move, as wherever the user may add files.
  fs::path replaced = dir_ / "replaced";
  write_readable_by_all(replaced, old);
  ASSERT_TRUE(system_files().replace(replaced, "new"));
  EXPECT_EQ(read(replaced), "new");
  ExpectOwnerOnly(replaced);

  // Rewritten in place, as where the user may not add files: shorter, then
  // longer than before.
  fs::path in_place = dir_ / "in-place";
  write_readable_by_all(in_place, old);
  ASSERT_TRUE(base::rewrite_in_place(in_place, "new"));
  EXPECT_EQ(read(in_place), "new");
  ASSERT_TRUE(base::rewrite_in_place(in_place, old + old));
  EXPECT_EQ(read(in_place), old + old);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  if (under_wine()) {
    GTEST_SKIP() << "Wine fault: an access list set on an open file widens its Unix mode bits "
                    "(0644 becomes 0775) where Windows replaces the list";
  }
  ExpectOwnerOnly(in_place);
}

TEST_F(WindowsFiles, DevicesAndPipesAreNeitherWrittenNorRead) {
  ASSERT_TRUE(system_files().make_directories(dir_));
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\quill-files-test-" + std::to_wstring(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, 1, 4096, 4096,
                                 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  for (const fs::path& device : {fs::path(pipe_name), fs::path(L"NUL"), fs::path(L"CON"),
                                 dir_ / L"nul.txt", dir_ / L"COM1"}) {
    auto replaced = system_files().replace(device, "secret");
    ASSERT_FALSE(replaced) << device.string();
    EXPECT_TRUE(replaced.error().refusal.ends_with(" is not a regular file"))
        << replaced.error().refusal;
    auto read = system_files().read_bytes(device);
    ASSERT_FALSE(read) << device.string();
    EXPECT_EQ(read.error().message, kNotRegularFile) << device.string();
  }
  // Nobody connected to the pipe: its name was never opened.
  EXPECT_FALSE(ConnectNamedPipe(pipe, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
  CloseHandle(pipe);
  EXPECT_FALSE(fs::exists(dir_ / L"nul.txt"));
}

TEST_F(WindowsFiles, FailuresCarryErrorNumbers) {
  ASSERT_TRUE(system_files().make_directories(dir_));
  auto missing = system_files().read_bytes(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().opened);

  auto into_missing_dir = system_files().replace(dir_ / "no" / "file", "x");
  ASSERT_FALSE(into_missing_dir);
  EXPECT_EQ(into_missing_dir.error().number, ENOENT);

  ASSERT_TRUE(system_files().create_new(dir_ / "once", "x"));
  auto again = system_files().create_new(dir_ / "once", "y");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().number, EEXIST);

  auto onto_dir = system_files().replace(dir_, "x");
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().number, EISDIR);
}

// A symbolic link of the user's, made on the disk: written through.
TEST_F(WindowsFiles, SymbolicLinkIsWrittenThrough) {
  ASSERT_TRUE(system_files().make_directories(dir_ / "real"));
  fs::path target = dir_ / "real" / "config";
  fs::path link = dir_ / "link";
  ASSERT_TRUE(system_files().replace(target, ""));
  if (!CreateSymbolicLinkW(link.c_str(), L"real\\config",
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    GTEST_SKIP() << "making symbolic links needs Developer Mode or an administrator";
  }
  if (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "Wine fault: CreateSymbolicLinkW reports success and makes nothing";
  }
  auto resolved = system_files().resolve_for_writing(link);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, target);
  ASSERT_TRUE(system_files().replace(link, "through the link"));
  EXPECT_EQ(read(target), "through the link");
  EXPECT_NE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
}

// A junction of the user's, made on the disk: what is named through it is
// written in its target folder.
TEST_F(WindowsFiles, JunctionIsWrittenThrough) {
  ASSERT_TRUE(system_files().make_directories(dir_ / "real"));
  fs::path junction = dir_ / "junction";
  ASSERT_TRUE(CreateDirectoryW(junction.c_str(), nullptr));
  HANDLE handle = CreateFileW(junction.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  std::wstring target = (dir_ / "real").wstring();
  std::string data = reparse_data(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\" + target, target);
  DWORD size = 0;
  BOOL made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(),
                              static_cast<DWORD>(data.size()), nullptr, 0, &size, nullptr);
  DWORD error = GetLastError();
  CloseHandle(handle);
  if (!made && error == ERROR_NOT_SUPPORTED && under_wine()) {
    GTEST_SKIP() << "Wine fault: no junctions (FSCTL_SET_REPARSE_POINT is not supported)";
  }
  ASSERT_TRUE(made) << error;
  ASSERT_TRUE(system_files().replace(junction / "config", "through the junction"));
  EXPECT_EQ(read(dir_ / "real" / "config"), "through the junction");
  EXPECT_NE(GetFileAttributesW(junction.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  RemoveDirectoryW(junction.c_str());  // the junction, not what it points to
}

TEST_F(WindowsFiles, LockIsExclusiveUntilReleased) {
  ASSERT_TRUE(system_files().make_directories(dir_));
  fs::path path = dir_ / "lock";
  int waits = 0;
  {
    auto first = system_files().lock(path, [&] { ++waits; });
    ASSERT_TRUE(first);
    // A second holder in this process has to wait: probe it without waiting.
    HANDLE other = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    OVERLAPPED whole{};
    EXPECT_FALSE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                            MAXDWORD, &whole));
    CloseHandle(other);
  }
  auto again = system_files().lock(path, [&] { ++waits; });
  EXPECT_TRUE(again);
  EXPECT_EQ(waits, 0);
}

TEST_F(WindowsFiles, KubectlsLockIsAFileOfItsHolder) {
  ASSERT_TRUE(system_files().make_directories(dir_));
  fs::path lock = dir_ / "config.lock";
  int waits = 0;
  {
    auto held =
        system_files().lock_by_creating(lock, std::chrono::milliseconds(0), [&] { ++waits; });
    ASSERT_TRUE(held);
    EXPECT_TRUE(fs::exists(lock));
    auto second =
        system_files().lock_by_creating(lock, std::chrono::milliseconds(100), [&] { ++waits; });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().number, EEXIST);
    EXPECT_EQ(waits, 1);
  }
  EXPECT_FALSE(fs::exists(lock));
  auto names = system_files().list_directory(dir_);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST_F(WindowsFiles, AReplacementChecksTheFileIsStillTheOneRead) {
  ASSERT_TRUE(system_files().make_directories(dir_));
  fs::path file = dir_ / "config";
  ASSERT_TRUE(system_files().replace(file, "ours"));
  auto before = system_files().identity(file);
  ASSERT_TRUE(before && before->exists);
  EXPECT_EQ(before->size, 4u);
  Sleep(20);
  // Rewritten in place to the same size, as kubectl writes.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "them";
  auto replaced = system_files().replace_if_unchanged(file, "merged", *before);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().step, ReplaceStep::kChanged);
  EXPECT_EQ(read(file), "them");
  auto now = system_files().identity(file);
  ASSERT_TRUE(now);
  EXPECT_TRUE(system_files().replace_if_unchanged(file, "merged", *now));
  EXPECT_EQ(read(file), "merged");
  auto missing = system_files().identity(dir_ / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
}

TEST_F(WindowsFiles, BoundedAndPrivateReads) {
  ASSERT_TRUE(system_files().make_directories(dir_));
  fs::path file = dir_ / "cache.json";
  ASSERT_TRUE(system_files().replace(file, std::string(2000, 'x')));
  EXPECT_EQ(system_files().read_bytes_up_to(file, 1000).error().message, "larger than 1000 bytes");
  EXPECT_EQ(system_files().read_bytes_up_to(file, 2000).value().size(), 2000u);
  auto read = system_files().read_private(file, 4000);
  EXPECT_TRUE(read) << read.error().message;
  EXPECT_FALSE(system_files().read_private(dir_ / "missing", 4000));
}

}  // namespace
}  // namespace quill::base
