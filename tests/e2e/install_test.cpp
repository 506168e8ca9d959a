// A copy installed from source with `cmake --install` is the desktop's
// handler of its sign-in links.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/subprocess.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(InstallFromSource, TheDesktopFindsTheProgramForItsLinks) {
  TempDir tmp;
  const std::string prefix = tmp.path() + "/prefix";
  auto installed = run({"cmake", "--install", KESTRUNE_BINARY_DIR, "--prefix", prefix}, 120s);
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  EXPECT_TRUE(fs::is_regular_file(prefix + "/bin/kestrune"));
  EXPECT_TRUE(fs::is_regular_file(prefix + "/share/icons/hicolor/scalable/apps/app.kestrune.svg"));
  const std::string entry = read_file(prefix + "/share/applications/app.kestrune.desktop");
  EXPECT_NE(entry.find("\nExec=kestrune %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/app.kestrune;\n"), std::string::npos) << entry;

  auto valid = run({"desktop-file-validate", prefix + "/share/applications/app.kestrune.desktop"});
  EXPECT_EQ(valid.code, 0) << valid.out << valid.err;

  // The desktop's own lookup, against the installed prefix alone: the
  // handler of the scheme is the installed entry, whose program is found.
  fs::create_directories(tmp.path() + "/empty");
  Process gio({"gio", "mime", "x-scheme-handler/app.kestrune"},
              {{"XDG_DATA_DIRS", prefix + "/share"},
               {"XDG_DATA_HOME", tmp.path() + "/empty"},
               {"XDG_CONFIG_HOME", tmp.path() + "/empty"},
               {"XDG_CONFIG_DIRS", tmp.path() + "/empty"},
               {"PATH", prefix + "/bin:/usr/bin:/bin"}});
  ASSERT_TRUE(gio.wait(30s).exited);
  const std::string out = gio.stdout_text();
  auto line = out.substr(0, out.find('\n'));
  EXPECT_EQ(line.rfind("Default application for", 0), 0u) << out << gio.stderr_text();
  EXPECT_TRUE(line.ends_with(": app.kestrune.desktop")) << out << gio.stderr_text();
}
