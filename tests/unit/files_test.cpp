// The framework's file helpers on a real temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "framework/files.h"
#include "support/subprocess.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Replaces `path` with `text`: the error's text, or nothing.
std::optional<std::string> replace_file(const std::string& path, const std::string& text) {
  int err = fw::replace_file(path, [&text](int fd) { return fw::write_all(fd, text); });
  if (err) return fw::error_text(err);
  return std::nullopt;
}

}  // namespace

TEST(Files, ReplaceFileWritesBesideAndKeepsLinks) {
  TempDir dir;
  const std::string file = dir.path() + "/desktop-widgets.json";
  ASSERT_FALSE(replace_file(file, "one"));
  EXPECT_EQ(read_file(file), "one");
  chmod(file.c_str(), 0640);
  ASSERT_FALSE(replace_file(file, "two"));
  EXPECT_EQ(read_file(file), "two");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0);

  // A link keeps being a link; the file it names gets the text, and the
  // temporary file lies beside that target. A stale temporary file of an
  // earlier crash is replaced.
  mkdir((dir.path() + "/real").c_str(), 0700);
  const std::string target = dir.path() + "/real/widgets.json";
  write_file(target + ".tmp", "stale");
  const std::string link = dir.path() + "/link.json";
  ASSERT_EQ(symlink("real/widgets.json", link.c_str()), 0);
  ASSERT_FALSE(replace_file(link, "three"));
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(target), "three");
  EXPECT_NE(access((target + ".tmp").c_str(), F_OK), 0);

  auto err = replace_file(dir.path() + "/missing/desktop-widgets.json", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "No such file or directory");

  const std::string loop = dir.path() + "/loop.json";
  ASSERT_EQ(symlink("loop.json", loop.c_str()), 0);
  EXPECT_EQ(replace_file(loop, "x").value_or(""), "Too many levels of symbolic links");

  // Contents that cannot be written leave the old file whole and nothing
  // beside it.
  auto half = [](int fd) {
    (void)fw::write_all(fd, "half");
    return ENOSPC;
  };
  EXPECT_EQ(fw::replace_file(file, half), ENOSPC);
  EXPECT_EQ(read_file(file), "two");
  EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0);
  EXPECT_EQ(fw::os_error(ENOSPC), "No space left on device (os error 28)");
}
