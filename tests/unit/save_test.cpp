/*
 * Checks the save module: percent_decode and safe_name are checked against tables of inputs and
 * expected outputs, and write_new against a real temporary folder for numbered names, refused
 * symlinks and reported failures. The write-failure case needs a process with a file-size limit:
 * the initializer of write_child runs before main in every copy of this binary, and when the
 * environment variable is set it does one limited write, prints the outcome and exits without
 * running any test. AWriteFailureDeletesTheNewFile starts that copy and checks what it printed and
 * what it left in the folder.
 */
#include "save/save.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
namespace sv = kestrune::save;

// A write that fails after the file was created: a fresh copy of this test
// binary with a small file-size limit (CI runs as root, where permission
// bits would not stop it) writes more than the limit allows.
[[maybe_unused]] const bool write_child = [] {
  const char* dir = std::getenv("SAVE_TEST_LIMITED_DIR");
  // In a normal test run the variable is unset, so the initializer does nothing and the tests run.
  if (!dir) return false;
  // With SIGXFSZ ignored, writing past the limit makes the write fail with an error instead of
  // killing the process before it can print.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {4096, 4096};
  setrlimit(RLIMIT_FSIZE, &limit);
  // A payload of 64 KiB is sixteen times the 4096-byte limit, so the file gets created and then
  // the write fails.
  auto out = sv::write_new(dir, "big.bin", std::string(64 * 1024, 'x'));
  if (auto* err = std::get_if<sv::WriteError>(&out))
    std::printf("error=%d %s\n", err->code, err->text.c_str());
  else
    std::printf("saved=%s\n", std::get<std::string>(out).c_str());
  // _exit skips the stdio flush and all static destructors, so the output must be flushed first.
  std::fflush(stdout);
  _exit(0);
}();

TEST(SaveNames, PercentDecoding) {
  // Malformed escapes such as "%zz", "%4" and a lone "%" stay as written, "+" is not a space, and
  // an invalid byte sequence becomes U+FFFD: "%c0%af" gives two. The length 7 keeps the decoded
  // NUL inside the string.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a%20b", "a b"}, {"%e2%82%ac", "\u20ac"}, {"100%", "100%"}, {"%zz", "%zz"}, {"%%41", "%A"},
      {"%ff", "\uFFFD"}, {"a+b", "a+b"}, {"%4", "%4"}, {"My%20Notes.md", "My Notes.md"},
      {"a%00b.txt", std::string("a\0b.txt", 7)}, {"%e2%82", "\uFFFD"}, {"%c0%af", "\uFFFD\uFFFD"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(sv::percent_decode(in), out) << in;
}

TEST(SaveNames, SafeNames) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"My Notes.md", "My Notes.md"}, {"a/b.txt", "b.txt"}, {"C:\\Users\\x\\y.txt", "y.txt"},
      {"dir/", "download"}, {"a<b>c:d|e?f*g.txt", "a-b-c-d-e-f-g.txt"}, {"a\tb\nc\"d", "a-b-c-d"},
      {"x\u0085y\u007f", "x-y-"}, {"  report.pdf. . ", "report.pdf"}, {"...", "download"}, {"", "download"},
      {"\u00a0\u3000 Caf\u00e9.txt\u2028", "Caf\u00e9.txt"}, {".env", ".env"}, {"..a..", "..a"},
      {"con", "_con"}, {"Con.txt", "_Con.txt"}, {"LPT9.tar.gz", "_LPT9.tar.gz"}, {"CON.", "_CON"},
      {"COM10.txt", "COM10.txt"}, {"console.txt", "console.txt"}, {"lpt0", "lpt0"}, {"50%.txt", "50%.txt"},
      {std::string("a\0b.txt", 7), "a-b.txt"}, {std::string("\0con", 4), "-con"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(sv::safe_name(in), out) << in;
}

TEST(SaveFiles, NumberedNamesNeverReplaceAFile) {
  testsupport::TempDir dir;
  const std::string d = dir.path();
  auto save = [&](const std::string& name, const std::string& bytes) {
    auto out = sv::write_new(d, name, bytes);
    EXPECT_TRUE(std::holds_alternative<std::string>(out));
    return fs::path(std::get<std::string>(out)).filename().string();
  };
  EXPECT_EQ(save("report.pdf", "1"), "report.pdf");
  // The number goes before the last extension, so "archive.tar.gz" becomes "archive.tar (1).gz",
  // while ".env" is numbered as a whole name.
  EXPECT_EQ(save("report.pdf", "2"), "report (1).pdf");
  EXPECT_EQ(save("report.pdf", ""), "report (2).pdf");
  EXPECT_EQ(testsupport::read_file(d + "/report (1).pdf"), "2");
  EXPECT_EQ(fs::file_size(d + "/report (2).pdf"), 0u);
  fs::remove(d + "/report (1).pdf");
  // Once "(1)" is deleted it is free again, so the lowest free number is used.
  EXPECT_EQ(save("report.pdf", "3"), "report (1).pdf");
  for (const char* name : {"archive.tar.gz", ".env", "notes"}) save(name, "");
  EXPECT_EQ(save("archive.tar.gz", ""), "archive.tar (1).gz");
  EXPECT_EQ(save(".env", ""), ".env (1)");
  EXPECT_EQ(save("notes", ""), "notes (1)");
  // A link in the way is not followed.
  fs::create_symlink(d + "/elsewhere", d + "/link.txt");
  // A dangling symlink counts as a taken name; it is neither followed nor replaced.
  EXPECT_EQ(save("link.txt", "x"), "link (1).txt");
  EXPECT_FALSE(fs::exists(d + "/elsewhere"));
}

TEST(SaveFiles, FailuresAreReportedAndLeaveNothing) {
  testsupport::TempDir dir;
  const std::string d = dir.path();
  testsupport::write_file(d + "/x.txt", "");
  // With the base name and "(1)" through "(999)" all present, write_new has no name left to try.
  for (int i = 1; i <= 999; ++i) testsupport::write_file(d + "/x (" + std::to_string(i) + ").txt", "");
  auto out = sv::write_new(d, "x.txt", "new");
  ASSERT_TRUE(std::holds_alternative<sv::WriteError>(out));
  EXPECT_EQ(std::get<sv::WriteError>(out).text, "Every name for this file is taken.");
  // Still exactly the 1000 files made above, so the failed attempt left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1000);

  // A missing folder is not created.
  out = sv::write_new(d + "/missing", "a.txt", "x");
  ASSERT_TRUE(std::holds_alternative<sv::WriteError>(out));
  EXPECT_EQ(std::get<sv::WriteError>(out).text, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(d + "/missing"));
}

TEST(SaveFiles, AWriteFailureDeletesTheNewFile) {
  testsupport::TempDir dir;
  // This reruns the binary itself with the variable set, so the child takes the write_child path
  // above.
  testsupport::Process child({fs::read_symlink("/proc/self/exe").string()}, {{"SAVE_TEST_LIMITED_DIR", dir.path()}});
  auto status = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.exited && status.code == 0) << child.stderr_text();
  EXPECT_EQ(child.stdout_text(), "error=27 File too large (os error 27)\n");
  // The child's file was created before the write failed, so an empty folder shows that write_new
  // deleted it.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
