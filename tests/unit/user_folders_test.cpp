// The per-user configuration and cache folders: the XDG variable only when
// it holds an absolute path, else the folder in the home folder.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <optional>
#include <string>

#include "framework/detail.h"

namespace {

// One table row: var is the XDG variable the row sets or clears, and subdir is the folder under
// home used when the variable is not taken.
struct FolderCase {
  const char* name;
  const char* var;
  std::optional<std::string> value;  // the variable's value; none: unset
  std::optional<std::string> home;   // $HOME; none: unset
  std::string subdir;
  std::optional<std::string> expected;  // none: the password database's home + subdir
};

// Lets gtest print a failing row by its name.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class UserFolders : public ::testing::TestWithParam<FolderCase> {
 protected:
  // Records the three variables before a row changes them, so TearDown can restore them and no row
  // leaks into another test.
  void SetUp() override {
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"}) {
      const char* now = std::getenv(v);
      saved_.emplace_back(v, now ? std::optional<std::string>(now) : std::nullopt);
    }
  }
  void TearDown() override {
    // A variable that was set at the start is written back, and one that was unset is removed
    // again.
    for (auto& [k, v] : saved_) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An absent value means unset, which differs from the empty string the EmptyIgnored row sets.
void set_or_unset(const char* name, const std::optional<std::string>& value) {
  value ? setenv(name, value->c_str(), 1) : unsetenv(name);
}

TEST_P(UserFolders, FollowTheVariableOnlyWhenAbsolute) {
  const auto& c = GetParam();
  set_or_unset(c.var, c.value);
  set_or_unset("HOME", c.home);
  // With $HOME "/home/u" and a relative "rel/conf", the variable is ignored and the result is
  // "/home/u/.config".
  auto got = fw::detail::user_base_folder(c.var, c.subdir.c_str());
  if (c.expected) {
    EXPECT_EQ(got, c.expected);
  } else {
    // Without $HOME the password database names the home folder.
    ASSERT_TRUE(got.has_value());
    // The real home folder depends on the machine, so the check only asks for a non-empty prefix
    // and the ending: for ".config" the result must be longer than 7 characters and end in
    // "/.config".
    EXPECT_TRUE(got->size() > c.subdir.size() && got->ends_with("/" + c.subdir)) << *got;
  }
}

// The lambda makes each row's name the test's suffix, so a failure names the row that failed.
INSTANTIATE_TEST_SUITE_P(
    Table, UserFolders,
    ::testing::Values(
        FolderCase{"AbsoluteConfig", "XDG_CONFIG_HOME", "/x/conf", "/home/u", ".config", "/x/conf"},
        FolderCase{"AbsoluteCache", "XDG_CACHE_HOME", "/x/cache", "/home/u", ".cache", "/x/cache"},
        FolderCase{"RelativeConfigIgnored", "XDG_CONFIG_HOME", "rel/conf", "/home/u", ".config", "/home/u/.config"},
        FolderCase{"RelativeCacheIgnored", "XDG_CACHE_HOME", "./cache", "/home/u", ".cache", "/home/u/.cache"},
        FolderCase{"EmptyIgnored", "XDG_CACHE_HOME", "", "/home/u", ".cache", "/home/u/.cache"},
        FolderCase{"UnsetUsesHome", "XDG_CONFIG_HOME", std::nullopt, "/home/u", ".config", "/home/u/.config"},
        FolderCase{"NoHomeVariable", "XDG_CONFIG_HOME", std::nullopt, std::nullopt, ".config", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
