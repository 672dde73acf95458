#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "base/testing/temp_folder.h"
#include "state/credential_cache.h"

namespace fs = std::filesystem;

namespace quill::state {
namespace {

// The cache file's reader and writer on the system's files, in a fresh folder.
class CredentialCachePosixTest : public ::testing::Test {
 protected:
  base::TempFolder dir_{"quill-credentials"};
  fs::path path_ = dir_.path() / "credentials" / "c-1.json";
};

TEST_F(CredentialCachePosixTest, OnlyAPrivateFileOfOursIsServedAndTheRestIsRewritten) {
  const ClusterCredential credential{"tok", "", "", 10'000};
  const std::string text = cached_credential_text({"planted", "", "", 10'000});
  const fs::path folder = path_.parent_path();
  static const struct {
    const char* cache;
    std::function<void(const fs::path& file)> plant;
    bool rewritten;  // false: the folder itself is refused, so nothing is cached there
  } cases[] = {
      {"a file others may read",
       [](const fs::path& file) {
         fs::permissions(file, fs::perms::others_read, fs::perm_options::add);
       },
       true},
      {"a link to a file of ours",
       [](const fs::path& file) {
         fs::rename(file, file.string() + ".target");
         fs::create_symlink(file.filename().string() + ".target", file);
       },
       true},
      {"another user's file",
       [](const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0); }, true},
      {"a folder everybody may write",
       [](const fs::path& file) {
         fs::permissions(file.parent_path(), fs::perms::all, fs::perm_options::add);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache);
    if (std::string_view(c.cache) == "another user's file" && ::geteuid() != 0) continue;
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(path_, std::ios::binary) << text;
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    ASSERT_NE(read_cached_credential(base::system_files(), path_, 0), std::nullopt);
    c.plant(path_);
    EXPECT_EQ(read_cached_credential(base::system_files(), path_, 0), std::nullopt);
    auto written = write_cached_credential(base::system_files(), path_, credential);
    EXPECT_EQ(static_cast<bool>(written), c.rewritten);
    if (!c.rewritten) continue;
    EXPECT_EQ(read_cached_credential(base::system_files(), path_, 0), credential);
    struct stat st;
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

}  // namespace
}  // namespace quill::state
