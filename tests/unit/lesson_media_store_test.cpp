// The store of kept lesson files in a real temporary folder, with set file
// times and an injected clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "lesson_media/lesson_media.h"
#include "support/subprocess.h"

namespace {

namespace lm = kestrune::lesson_media;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sets a file's (or a link's own) modification time.
void set_time(const std::string& path, lm::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

lm::Time at(long long seconds) { return lm::Time(std::chrono::seconds(seconds)); }

std::size_t count_files(const std::string& root) {
  std::size_t n = 0;
  if (!fs::exists(root)) return 0;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) ++n;
  return n;
}

TEST(LessonMediaStore, NamesFromTheObjectPathAlone) {
  lm::LessonFile audio{"x/PIC.JPG", "t1", "lesson-audio"};
  lm::LessonFile images{"x/PIC.JPG", "t2", "lesson-images"};
  std::string a = audio.kept_at("/r"), b = images.kept_at("/r");
  EXPECT_EQ(a.substr(0, 16), "/r/lesson-audio/");
  EXPECT_EQ(b.substr(0, 17), "/r/lesson-images/");
  EXPECT_EQ(fs::path(a).filename(), fs::path(b).filename());
  EXPECT_EQ(fs::path(a).extension(), ".jpg");
  // 64-bit FNV-1a: the empty text hashes to the offset basis; "a" to a
  // known value.
  lm::LessonFile one{"a", "t", "lesson-audio"};
  EXPECT_EQ(one.kept_at("/r"), "/r/lesson-audio/af63dc4c8601ec8c.bin");
  lm::LessonFile other_token = audio;
  other_token.token = "zzz";
  EXPECT_EQ(other_token.kept_at("/r"), a);
  // Always 16 digits, leading zeros included.
  for (int i = 0; i < 2000; ++i) {
    lm::LessonFile f{"f" + std::to_string(i) + ".mp3", "t", "lesson-audio"};
    EXPECT_EQ(fs::path(f.kept_at("/r")).stem().string().size(), 16u);
  }
}

TEST(LessonMediaStore, WritesWholeFilesAndReplacesThem) {
  testsupport::TempDir tmp;
  std::string root = tmp.path() + "/missing/lesson-media";
  std::string kept = lm::LessonFile{"a/b.mp3", "t", "lesson-audio"}.kept_at(root);
  EXPECT_EQ(lm::write_kept(kept, "first"), std::nullopt);
  EXPECT_EQ(lm::write_kept(kept, "second"), std::nullopt);
  auto k = lm::read_kept(kept);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->bytes, "second");
  EXPECT_EQ(count_files(root), 1u) << "no temporary file remains";
  EXPECT_FALSE(lm::read_kept(root + "/lesson-audio/none.mp3"));
  // A write that cannot finish leaves nothing behind at the kept path.
  fs::create_directories(root + "/lesson-images/0000000000000000.png");
  EXPECT_NE(lm::write_kept(root + "/lesson-images/0000000000000000.png", "x"), std::nullopt);
  EXPECT_EQ(count_files(root), 1u);
}

TEST(LessonMediaStore, FreshForFourteenDays) {
  const lm::Time now = at(2'000'000'000);
  EXPECT_TRUE(lm::fresh(now - 1'209'600s, now));
  EXPECT_FALSE(lm::fresh(now - 1'209'600s - 1ns, now));
  EXPECT_FALSE(lm::fresh(now - 1'209'601s, now));
  EXPECT_TRUE(lm::fresh(now + 1000s, now));
}

TEST(LessonMediaStore, ListingSweepsOldPartialFilesOnly) {
  testsupport::TempDir tmp;
  std::string root = tmp.path() + "/lesson-media";
  const lm::Time now = at(2'000'000'000);
  put(root + "/lesson-audio/1111111111111111.123.partial", "p");
  set_time(root + "/lesson-audio/1111111111111111.123.partial", now - 3600s);
  put(root + "/lesson-audio/2222222222222222.123.partial", "p");
  set_time(root + "/lesson-audio/2222222222222222.123.partial", now - 3601s);
  put(root + "/lesson-audio/3333333333333333.123.partial", "p");
  set_time(root + "/lesson-audio/3333333333333333.123.partial", now + 60s);
  put(root + "/lesson-images/4444444444444444.png", "12345");
  put(root + "/by-hand.txt", "123");
  auto files = lm::kept_files(root, now);
  ASSERT_EQ(files.size(), 2u);
  std::uint64_t total = 0;
  for (auto& f : files) total += f.size;
  EXPECT_EQ(total, 8u);
  EXPECT_TRUE(fs::exists(root + "/lesson-audio/1111111111111111.123.partial"));
  EXPECT_FALSE(fs::exists(root + "/lesson-audio/2222222222222222.123.partial"));
  EXPECT_TRUE(fs::exists(root + "/lesson-audio/3333333333333333.123.partial"));
  EXPECT_EQ(lm::store_bytes(root), 8u);
  EXPECT_EQ(lm::store_bytes(tmp.path() + "/nothing-here"), 0u);
  EXPECT_EQ(lm::store_bytes(std::nullopt), 0u);
}

TEST(LessonMediaStore, TrimsByCountOldestFirst) {
  testsupport::TempDir tmp;
  std::string root = tmp.path() + "/lesson-media";
  const lm::Time now = at(2'000'000'000);
  for (int i = 0; i < 2000; ++i) {
    std::string p = root + (i % 2 ? "/lesson-audio/" : "/lesson-images/") + std::to_string(i) + ".bin";
    put(p, "x");
    set_time(p, now - std::chrono::seconds(10000 - i));
  }
  // A partial file does not count against the limit.
  put(root + "/lesson-audio/9.1.partial", "x");
  set_time(root + "/lesson-audio/9.1.partial", now - 10s);
  lm::trim(root, 2000, now);
  EXPECT_EQ(count_files(root), 2001u);
  put(root + "/lesson-audio/new.bin", "x");
  set_time(root + "/lesson-audio/new.bin", now);
  lm::trim(root, 2000, now);
  EXPECT_EQ(count_files(root), 2001u);
  EXPECT_FALSE(fs::exists(root + "/lesson-images/0.bin")) << "the single oldest goes";
  EXPECT_TRUE(fs::exists(root + "/lesson-audio/1.bin"));
}

TEST(LessonMediaStore, EqualTimesGoInTheOrderTheWalkMetThem) {
  testsupport::TempDir tmp;
  std::string root = tmp.path() + "/lesson-media";
  const lm::Time now = at(2'000'000'000);
  for (const char* n : {"a.bin", "b.bin", "c.bin"}) {
    put(root + "/lesson-audio/" + n, "x");
    set_time(root + "/lesson-audio/" + n, now - 100s);
  }
  auto walk = lm::kept_files(root, now);
  lm::trim(root, 1, now);
  EXPECT_FALSE(fs::exists(walk[0].path));
  EXPECT_FALSE(fs::exists(walk[1].path));
  EXPECT_TRUE(fs::exists(walk[2].path));
}

// Every file below a folder, by path relative to it, with its bytes (a
// link as "-> target"), without following links.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = (std::stringstream() << std::ifstream(it->path(), std::ios::binary).rdbuf()).str();
  }
  return out;
}

// Links are used where they lead except inside the walk: a kept name or a
// store folder that is a link is read and written through (a user may have
// moved the store on purpose), a link below the root is listed as a file of
// its own size, and trimming deletes the link, never what it points to.
// Folders of another owner are used like any other.
TEST(LessonMediaStore, LinksLeadWhereTheyPointAndAreTrimmedThemselves) {
  struct Case {
    const char* name;
    // Arranges the store beside `outside`, which holds "secret.mp3" and a
    // copy under the kept file's name. Links are relative, so their own
    // sizes are fixed.
    std::function<void(const std::string& root, const std::string& kept)> arrange;
    std::optional<std::string> read;                // what read_kept gives for the kept name
    std::map<std::string, std::uint64_t> listed;    // path under the root -> size
    std::map<std::string, std::string> outside;     // `outside` after a write and trimming to 0
    bool needs_root_user = false;                   // only root can give a folder away
  };
  const std::string kName = lm::LessonFile{"a/b.mp3", "t", "lesson-audio"}.kept_at("");
  const std::string kOther = lm::LessonFile{"a/c.mp3", "t", "lesson-audio"}.kept_at("");
  const std::string kOutsideCopy = kName.substr(1);  // relative to `outside`
  const std::map<std::string, std::string> untouched{{"secret.mp3", "secret"}, {kOutsideCopy, "outside copy"}};
  const Case cases[] = {
      {"a link at the kept name",
       [](auto&, auto& kept) {
         fs::create_directories(fs::path(kept).parent_path());
         fs::create_symlink("../../../outside/secret.mp3", kept);
       },
       "secret", {{kName, 27}}, untouched},
      {"a link to a folder inside a media folder",
       [](auto& root, auto& kept) {
         put(kept, "kept");
         fs::create_directory_symlink("../../../outside", root + "/lesson-audio/elsewhere");
       },
       "kept", {{kName, 4}, {"/lesson-audio/elsewhere", 16}}, untouched},
      {"the media folder is a link",
       [](auto& root, auto&) {
         fs::create_directories(root);
         fs::create_directory_symlink("../../outside/lesson-audio", root + "/lesson-audio");
       },
       "outside copy", {{"/lesson-audio", 26}},
       {{"secret.mp3", "secret"}, {kOutsideCopy, "outside copy"}, {kOther.substr(1), "new bytes"}}},
      {"the root is a link",
       [](auto& root, auto&) {
         fs::create_directories(fs::path(root).parent_path());
         fs::create_directory_symlink("../outside", root);
       },
       "outside copy", {{kName, 12}, {"/secret.mp3", 6}}, {}},
      {"the media folder is not this user's",
       [](auto& root, auto& kept) {
         put(kept, "mine");
         EXPECT_EQ(::chown((root + "/lesson-audio").c_str(), 65534, 65534), 0);
       },
       "mine", {{kName, 4}}, untouched, true},
      {"the root is not this user's",
       [](auto& root, auto& kept) {
         put(kept, "mine");
         EXPECT_EQ(::chown(root.c_str(), 65534, 65534), 0);
       },
       "mine", {{kName, 4}}, untouched, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root_user && ::geteuid() != 0) continue;
    testsupport::TempDir tmp;
    const std::string root = tmp.path() + "/cache/lesson-media";
    const std::string outside = tmp.path() + "/outside";
    put(outside + "/secret.mp3", "secret");
    put(outside + kName, "outside copy");
    c.arrange(root, root + kName);

    auto k = lm::read_kept(root + kName);
    EXPECT_EQ(k ? std::optional(k->bytes) : std::nullopt, c.read);
    std::map<std::string, std::uint64_t> listed;
    for (const auto& f : lm::kept_files(root)) listed[f.path.substr(root.size())] = f.size;
    EXPECT_EQ(listed, c.listed);

    EXPECT_EQ(lm::write_kept(root + kOther, "new bytes"), std::nullopt);
    auto written = lm::read_kept(root + kOther);
    EXPECT_EQ(written ? written->bytes : "none", "new bytes");
    lm::trim(root, 0);
    EXPECT_TRUE(lm::kept_files(root).empty()) << "everything listed was trimmed";
    EXPECT_EQ(snapshot(outside), c.outside);
  }
}

// The mends that stay: the temporary file is always a new file of the
// store's own, and a kept name that leads to something other than a regular
// file is no copy, answered at once.
TEST(LessonMediaStore, WritesNeverGoThroughALinkAndOnlyRegularFilesAreCopies) {
  testsupport::TempDir tmp;
  const std::string root = tmp.path() + "/lesson-media";
  const std::string kept = lm::LessonFile{"a/b.mp3", "t", "lesson-audio"}.kept_at(root);
  put(tmp.path() + "/secret.mp3", "secret");
  fs::create_directories(fs::path(kept).parent_path());
  const std::string partial = kept.substr(0, kept.rfind('.')) + "." + std::to_string(getpid()) + ".partial";
  fs::create_symlink(tmp.path() + "/secret.mp3", partial);
  EXPECT_EQ(lm::write_kept(kept, "new bytes"), std::nullopt);
  std::ifstream secret(tmp.path() + "/secret.mp3");
  EXPECT_EQ((std::stringstream() << secret.rdbuf()).str(), "secret");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kept)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));

  const std::string fifo = root + "/lesson-audio/fifo.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("fifo.mp3", root + "/lesson-audio/to-fifo.mp3");
  fs::create_symlink("/dev/zero", root + "/lesson-audio/to-device.mp3");
  for (const char* name : {"fifo.mp3", "to-fifo.mp3", "to-device.mp3"}) {
    SCOPED_TRACE(name);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lm::read_kept(root + "/lesson-audio/" + name));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

// The store never writes a file over its limit, so a larger one at a kept
// name is no copy and is not read into memory, wherever a link leads.
TEST(LessonMediaStore, AFileOverTheLimitIsNoCopy) {
  struct Case {
    const char* name;
    std::uint64_t size;  // of the file the kept name leads to (sparse)
    bool linked;         // a link at the kept name, not the file itself
    bool copy;
  };
  const Case cases[] = {
      {"exactly the limit", lm::kStoreLimit, false, true},
      {"one byte over", lm::kStoreLimit + 1, false, false},
      {"a link to a large file", 64ull << 20, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    const std::string kept = lm::LessonFile{"a/b.mp3", "t", "lesson-audio"}.kept_at(tmp.path() + "/lesson-media");
    const std::string file = c.linked ? tmp.path() + "/large.bin" : kept;
    put(file, "");
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(c.size)), 0);
    if (c.linked) {
      fs::create_directories(fs::path(kept).parent_path());
      fs::create_symlink(file, kept);
    }
    auto k = lm::read_kept(kept);
    EXPECT_EQ(k.has_value(), c.copy);
    if (k) {
      EXPECT_EQ(k->bytes.size(), c.size);
    }
  }
}

// Emptying a store whose root is a link empties the folder it leads to and
// keeps the link: the store stays where the user moved it.
TEST(LessonMediaStore, DropEmptiesTheFolderALinkedRootLeadsTo) {
  testsupport::TempDir tmp;
  const std::string root = tmp.path() + "/lesson-media";
  const std::string moved = tmp.path() + "/moved";
  put(moved + "/lesson-audio/x.mp3", "x");
  put(tmp.path() + "/elsewhere/keep.mp3", "keep");
  fs::create_directory_symlink(tmp.path() + "/elsewhere", moved + "/lesson-images");
  fs::create_directory_symlink(moved, root);
  auto state = lm::LessonMediaState::make_default();
  lm::drop_store(*state, root);
  EXPECT_TRUE(fs::is_symlink(root));
  EXPECT_TRUE(fs::is_directory(moved));
  EXPECT_TRUE(fs::is_empty(moved));
  EXPECT_TRUE(fs::exists(tmp.path() + "/elsewhere/keep.mp3")) << "a link inside goes, not what it points to";
  EXPECT_EQ(lm::write_kept(root + "/lesson-audio/y.mp3", "y"), std::nullopt);
  EXPECT_TRUE(fs::exists(moved + "/lesson-audio/y.mp3"));
}

TEST(LessonMediaStore, DropWaitsForAWriteHoldingTheDiskLock) {
  testsupport::TempDir tmp;
  std::string root = tmp.path() + "/lesson-media";
  put(root + "/lesson-audio/x.mp3", "x");
  auto state = lm::LessonMediaState::make_default();
  state->too_large.insert("something");
  std::unique_lock write_lock(state->disk->mu);
  std::atomic<bool> dropped{false};
  std::thread drop([&] {
    lm::drop_store(*state, root);
    dropped = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(dropped.load()) << "dropping waits for the store lock";
  {
    std::lock_guard l(state->too_large_mu);
    EXPECT_TRUE(state->too_large.empty()) << "the too-large set is cleared before the lock is taken";
  }
  put(root + "/lesson-audio/written-meanwhile.mp3", "y");
  write_lock.unlock();
  drop.join();
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(state->disk->generation, 1u);
  // An empty or missing store drops fine and still counts a generation.
  lm::drop_store(*state, root);
  lm::drop_store(*state, std::nullopt);
  EXPECT_EQ(state->disk->generation, 3u);
}

}  // namespace
