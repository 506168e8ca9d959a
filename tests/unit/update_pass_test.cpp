// The update pass, the install at exit and `install_update` against loopback
// HTTPS servers with a CA and a release key made at test time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "support/https_server.h"
#include "support/release_keys.h"
#include "support/subprocess.h"
#include "update/update.h"

namespace {

using namespace kestrune::update;
using testsupport::HttpsServer;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Path the manifest is served at. It is the endpoint template from SetUp with linux and x86_64
// filled in.
const std::string kManifestPath = "/desktop-update/linux-x86_64.json";

// True for any entry at p, including a dangling link, since lstat does not follow links.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The names in a folder, sorted.
std::vector<std::string> entries(const std::string& folder) {
  // Used to check that nothing is left in a folder. directory_iterator skips . and .., so an empty
  // folder gives an empty vector.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class UpdatePass : public ::testing::Test {
 protected:
  // One release key for every test in the binary, made on first use.
  static testsupport::ReleaseKey& key() {
    static testsupport::ReleaseKey k;
    return k;
  }

  // Each test gets its own temporary folder holding an old AppImage script at mode 0755. The env
  // callbacks read fixture fields at call time, so changing kind, max_release or folder after
  // SetUp affects the next client or pass.
  void SetUp() override {
    folder = dir.path() + "/updates";
    appimage = dir.path() + "/Kestrune.AppImage";
    write_file(appimage, "#!/bin/sh\necho old\n");
    ::chmod(appimage.c_str(), 0755);
    env.identifier = "app.kestrune";
    // Builds a fresh client on each call, from the served endpoint, the test key, this CA and
    // requireSignedVersion on. The timeout argument is passed through unchanged.
    env.client = [this](std::optional<std::chrono::milliseconds> timeout) {
      fw::UpdateClientOptions o;
      o.settings = std::get<fw::UpdaterSettings>(fw::parse_updater_settings(
          {{"endpoints", {server.origin() + "/desktop-update/{{target}}-{{arch}}.json"}},
           {"pubkey", key().pubkey()},
           {"requireSignedVersion", true}}));
      o.current_version = "0.8.0";
      o.kind_name = kind;
      o.timeout = timeout;
      o.ca_file = server.ca_file();
      o.max_release = max_release;
      return fw::UpdateClient::build(std::move(o));
    };
    // Gives no folder when private_folder rejects it, as after the chmod to 0755, so the pass has
    // nowhere to write.
    env.pending_folder = [this]() -> std::optional<std::string> {
      if (!private_folder(folder)) return std::nullopt;
      return folder;
    };
    env.install_target.temp_dir = dir.path();
    // exe sits under a .mount_ folder. AppImageIsReplacedOnlyFromAMountedAppImage shows that with
    // exe elsewhere the AppImage is left alone.
    env.install_target.exe = dir.path() + "/.mount_x/kestrune";
    env.install_target.appimage = appimage;
  }

  // Publishes `version` with a release of `bytes`, signed for `signed_for`.
  void publish(const std::string& version, const std::string& bytes, std::string signed_for = {}) {
    // An empty signed_for signs for the announced version. Any other value makes the signature
    // cover a different version than the manifest states.
    if (signed_for.empty()) signed_for = version;
    const std::string path = "/releases/" + version;
    testsupport::serve_fixed(server, path, 200, bytes);
    // A single linux-x86_64 entry pointing at the release just served. Each publish serves the
    // manifest again, so only the latest publish is offered.
    fw::Json manifest{{"version", version},
                      {"pub_date", "2026-12-01T10:00:00Z"},
                      {"platforms",
                       {{"linux-x86_64", {{"url", server.origin() + path}, {"signature", key().sign_release(bytes, signed_for)}}}}}};
    testsupport::serve_fixed(server, kManifestPath, 200, manifest.dump());
  }

  // Name of a downloaded update in the folder: the identifier, -update- and the version.
  std::string pending_path(const std::string& version) const { return folder + "/app.kestrune-update-" + version; }

  // A release file in the update folder, as a download leaves it.
  std::string release_file(const std::string& bytes) {
    EXPECT_TRUE(private_folder(folder));
    // The counter is shared by every test in the process, so no two release files get the same
    // name.
    static int n = 0;
    // The .download prefix is what remove_partial_downloads deletes, as
    // PartialDownloadsOfAnEarlierRunAreRemoved shows.
    const std::string path = folder + "/.download-test" + std::to_string(n++);
    write_file(path, bytes);
    return path;
  }

  TempDir dir;
  HttpsServer server;
  std::string folder, appimage;
  // Install kind for the next client: appimage here, deb or rpm in the pkexec test.
  std::string kind = "appimage";
  // Download size limit in bytes for the next client built, 1 MiB unless a test lowers it.
  std::uint64_t max_release = 1u << 20;
  Environment env;
  // State shared by passes, installs and install_update_in within one test: the downloaded version
  // and path, and the installing flag.
  PendingUpdate pending;
};

// The loop runs a pass at once, then sleeps 21600 s, six hours, after each pass. The sleep
// callback throws Stop to end the otherwise endless loop after four events.
TEST(UpdateLoop, FirstPassAtOnceThenSixHoursAfterEachPassEnds) {
  std::vector<std::string> events;
  struct Stop {};
  try {
    run_update_loop([&] { events.push_back("pass"); },
                    [&](std::chrono::seconds d) {
                      events.push_back("sleep " + std::to_string(d.count()));
                      if (events.size() >= 4) throw Stop{};
                    });
  } catch (const Stop&) {
  }
  EXPECT_EQ(events, (std::vector<std::string>{"pass", "sleep 21600", "pass", "sleep 21600"}));
}

TEST_F(UpdatePass, KeepsReplacesAndForgetsThePendingUpdate) {
  const std::string r090 = "#!/bin/sh\necho 0.9.0\n", r091 = "#!/bin/sh\necho 0.9.1\n";
  publish("0.9.0", r090);
  // The first pass downloads the release under its pending name and creates the folder with mode
  // 0700.
  fetch_once_in(pending, env);
  ASSERT_TRUE(pending.downloaded);
  EXPECT_EQ(pending.downloaded->first, "0.9.0");
  EXPECT_EQ(pending.downloaded->second, pending_path("0.9.0"));
  EXPECT_EQ(read_file(pending_path("0.9.0")), r090);
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The same version with its file present: no second download.
  fetch_once_in(pending, env);
  // Only one release request, since the pending file already belonged to the offered version.
  EXPECT_EQ(server.requests("/releases/0.9.0"), 1);
  // Its file gone: downloaded again under the same name.
  ::unlink(pending_path("0.9.0").c_str());
  fetch_once_in(pending, env);
  EXPECT_EQ(server.requests("/releases/0.9.0"), 2);
  EXPECT_TRUE(exists(pending_path("0.9.0")));

  // Errors keep what is pending.
  for (int status : {404, 500}) {
    // A 404 or 500 for the manifest is an error, not an empty offer, so the pending update stays.
    testsupport::serve_fixed(server, kManifestPath, status, "no");
    fetch_once_in(pending, env);
    ASSERT_TRUE(pending.downloaded);
    EXPECT_TRUE(exists(pending_path("0.9.0")));
  }
  // Unreadable manifest text is also treated as an error and keeps the pending update.
  testsupport::serve_fixed(server, kManifestPath, 200, "{not json");
  fetch_once_in(pending, env);
  EXPECT_TRUE(pending.downloaded);

  // A newer one replaces it and the older file goes.
  publish("0.9.1", r091);
  fetch_once_in(pending, env);
  EXPECT_EQ(pending.downloaded->first, "0.9.1");
  EXPECT_EQ(read_file(pending_path("0.9.1")), r091);
  EXPECT_FALSE(exists(pending_path("0.9.0")));

  // Nothing offered (204, or not newer): forgotten and deleted.
  testsupport::serve_fixed(server, kManifestPath, 204, "");
  // A 204 means nothing is offered, so the pending update is forgotten and its file removed.
  fetch_once_in(pending, env);
  EXPECT_FALSE(pending.downloaded);
  EXPECT_FALSE(exists(pending_path("0.9.1")));
  publish("0.9.1", r091);
  fetch_once_in(pending, env);
  ASSERT_TRUE(pending.downloaded);
  // 0.8.0 equals the current version, so it is not newer and clears the pending update, as a 204
  // does.
  publish("0.8.0", r090);
  fetch_once_in(pending, env);
  EXPECT_FALSE(pending.downloaded);
  EXPECT_FALSE(exists(pending_path("0.9.1")));
}

TEST_F(UpdatePass, WritesNothingThatFailsVerificationOrTheLimits) {
  // Signed for another version than announced.
  publish("0.9.0", "release", "0.9.1");
  // The signature covers 0.9.1 but the manifest says 0.9.0, so nothing is written.
  fetch_once_in(pending, env);
  EXPECT_FALSE(pending.downloaded);
  EXPECT_FALSE(exists(pending_path("0.9.0")));
  // Tampered after signing.
  publish("0.9.0", "release");
  // The same length with only the last byte changed after signing.
  testsupport::serve_fixed(server, "/releases/0.9.0", 200, "releasf");
  fetch_once_in(pending, env);
  EXPECT_FALSE(pending.downloaded);
  EXPECT_FALSE(exists(pending_path("0.9.0")));
  // Larger than the download limit.
  max_release = 1000;
  // 5000 bytes against a 1000-byte limit.
  publish("0.9.0", std::string(5000, 'x'));
  fetch_once_in(pending, env);
  EXPECT_FALSE(pending.downloaded);
  // A manifest larger than its limit is no manifest.
  max_release = 1u << 20;
  // A manifest over 2 MiB long, mostly notes. It is refused by the manifest's own limit, while
  // max_release is back at 1 MiB.
  testsupport::serve_fixed(server, kManifestPath, 200, "{\"version\":\"0.9.0\",\"notes\":\"" + std::string(2u << 20, 'n') + "\"}");
  fetch_once_in(pending, env);
  EXPECT_FALSE(pending.downloaded);
  // None of these attempts left a file, not even a partial one.
  EXPECT_EQ(entries(folder), std::vector<std::string>{});
  // A folder that is not private is refused.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // With the folder at 0755, private_folder refuses it, so even a valid release is not downloaded.
  publish("0.9.0", "release");
  fetch_once_in(pending, env);
  EXPECT_FALSE(pending.downloaded);
  EXPECT_FALSE(exists(pending_path("0.9.0")));
}

// While an install runs, a pass returns without fetching the manifest.
TEST_F(UpdatePass, MakesNoRequestWhileInstalling) {
  publish("0.9.0", "release");
  pending.installing = true;
  fetch_once_in(pending, env);
  EXPECT_EQ(server.requests(kManifestPath), 0);
  EXPECT_FALSE(pending.downloaded);
}

// 0.8.0+hotfix.1 is offered over the current 0.8.0, so build metadata alone counts as newer here.
TEST_F(UpdatePass, BuildMetadataBreaksTheTie) {
  publish("0.8.0+hotfix.1", "release");
  fetch_once_in(pending, env);
  ASSERT_TRUE(pending.downloaded);
  EXPECT_EQ(pending.downloaded->first, "0.8.0+hotfix.1");
}

// The exit install asks the endpoint again and installs only a version that is still offered. The
// AppImage gets the new bytes at mode 0755, the pending file goes, and installing stays set.
TEST_F(UpdatePass, InstallAtExitOnlyWhatIsStillOffered) {
  const std::string release = "#!/bin/sh\necho new\n";
  publish("0.9.0", release);
  fetch_once_in(pending, env);
  ASSERT_TRUE(pending.downloaded);
  install_pending_in(pending, env);
  EXPECT_EQ(read_file(appimage), release);
  struct stat st {};
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(exists(pending_path("0.9.0")));
  EXPECT_TRUE(pending.installing);
  // A second exit does nothing.
  int asked = server.requests(kManifestPath);
  install_pending_in(pending, env);
  // With installing already set, a second call makes no request.
  EXPECT_EQ(server.requests(kManifestPath), asked);
}

TEST_F(UpdatePass, InstallAtExitDropsWhatIsNoLongerOffered) {
  publish("0.9.0", "release");
  fetch_once_in(pending, env);
  ASSERT_TRUE(pending.downloaded);
  // Now 0.9.1 is offered, so the downloaded 0.9.0 is deleted instead of installed.
  publish("0.9.1", "newer release");
  install_pending_in(pending, env);
  EXPECT_EQ(read_file(appimage), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(exists(pending_path("0.9.0")));
}

TEST_F(UpdatePass, InstallAtExitDeletesADamagedRelease) {
  publish("0.9.0", "#!/bin/sh\necho new\n");
  fetch_once_in(pending, env);
  ASSERT_TRUE(pending.downloaded);
  // The pending file is overwritten after download. Verification at exit fails, and the one-line
  // message goes to standard error.
  write_file(pending_path("0.9.0"), "#!/bin/sh\necho bad\n");
  testing::internal::CaptureStderr();
  install_pending_in(pending, env);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "update 0.9.0 was not installed: The signature verification failed\n");
  EXPECT_EQ(read_file(appimage), "#!/bin/sh\necho old\n");
  EXPECT_EQ(entries(folder), std::vector<std::string>{});
}

TEST_F(UpdatePass, InstallAtExitWaitsAtMostFiveSeconds) {
  publish("0.9.0", "release");
  fetch_once_in(pending, env);
  ASSERT_TRUE(pending.downloaded);
  // The manifest answer is delayed 8 s. The bounds of 4900 ms and 7500 ms show the exit check
  // gives up after about five seconds, and the pending file is then removed, not kept.
  testsupport::serve_fixed(server, kManifestPath, 200, "{}", std::chrono::seconds(8));
  auto start = std::chrono::steady_clock::now();
  install_pending_in(pending, env);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(7500));
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_EQ(read_file(appimage), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(exists(pending_path("0.9.0")));
}

TEST_F(UpdatePass, AppImageIsReplacedOnlyFromAMountedAppImage) {
  publish("0.9.0", "release");
  // newer asks the endpoint with no timeout and returns the offered release.
  auto offered = newer(env, std::nullopt);
  ASSERT_TRUE(offered);
  // std::get throws if the client could not be built, which ends the test with an exception.
  auto client = std::get<fw::UpdateClient>(env.client(std::nullopt));
  auto target = env.install_target;
  // With an exe outside a .mount_ folder, install returns an error and leaves the AppImage alone.
  target.exe = "/usr/bin/kestrune";
  EXPECT_TRUE(client.install(*offered, release_file("release"), target));
  target = env.install_target;
  // An appimage path that is a folder also gives an error.
  target.appimage = dir.path();  // a folder, not a file
  EXPECT_TRUE(client.install(*offered, release_file("release"), target));
  // No AppImage path at all gives an error too.
  target.appimage.reset();
  EXPECT_TRUE(client.install(*offered, release_file("release"), target));
  EXPECT_EQ(read_file(appimage), "#!/bin/sh\necho old\n");
  // Bytes that do not verify are never installed.
  EXPECT_EQ(client.install(*offered, release_file("releasf"), env.install_target),
            std::optional<std::string>("The signature verification failed"));
  EXPECT_EQ(read_file(appimage), "#!/bin/sh\necho old\n");
  // The step takes its file over: nothing of it is left, whatever the outcome.
  EXPECT_EQ(entries(folder), std::vector<std::string>{});
  // An empty optional means success, and the AppImage now holds the release bytes.
  EXPECT_FALSE(client.install(*offered, release_file("release"), env.install_target));
  EXPECT_EQ(read_file(appimage), "release");
  EXPECT_EQ(entries(folder), std::vector<std::string>{});
}

TEST_F(UpdatePass, DownloadsThatFailLeaveNoFile) {
  const std::string bytes = "#!/bin/sh\necho 0.9.0\n";
  publish("0.9.0", bytes);
  auto offered = newer(env, std::nullopt);
  ASSERT_TRUE(offered);
  // Set before the client is built, so the 1000-byte limit applies to this client.
  max_release = 1000;
  auto client = std::get<fw::UpdateClient>(env.client(std::nullopt));
  ASSERT_TRUE(private_folder(folder));
  const std::string release = "/releases/0.9.0";
  struct Row {
    const char* name;
    HttpsServer::Handler answer;
    std::string error;  // the whole text, or its start
  };
  std::string tampered = bytes;
  // Flipping the low bit of one byte keeps the length, so only the signature check can catch the
  // change.
  tampered[3] ^= 1;
  const Row rows[] = {
      {"tampered", HttpsServer::bytes(tampered), "The signature verification failed"},
      {"not found", HttpsServer::status(404), "`Download request failed with status: 404 Not Found`"},
      {"broken off", HttpsServer::truncated(900, 300), "request or response body error for url ("},
      {"announced too large", HttpsServer::bytes(std::string(1001, 'x')), "the answer from "},
      {"grows too large", HttpsServer::bytes(std::string(5000, 'x'), 200, false), "the answer from "},
  };
  for (const auto& r : rows) {
    server.handle(release, r.answer);
    auto got = client.download(*offered, folder);
    ASSERT_TRUE(std::holds_alternative<fw::UpdateError>(got)) << r.name;
    // Errors are matched by their start, through rfind at position 0, because the rest of the text
    // varies.
    EXPECT_EQ(std::get<fw::UpdateError>(got).text.rfind(r.error, 0), 0u) << r.name << ": " << std::get<fw::UpdateError>(got).text;
    EXPECT_EQ(entries(folder), std::vector<std::string>{}) << r.name;
  }
  // A good one stays, a private file of its own.
  server.handle(release, HttpsServer::bytes(bytes));
  auto got = client.download(*offered, folder);
  ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::get<fw::UpdateError>(got).text;
  const std::string file = std::get<std::string>(got);
  EXPECT_EQ(read_file(file), bytes);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The kept download is a regular file at mode 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(UpdatePass, LinksAreNeverFollowed) {
  const std::string bytes = "#!/bin/sh\necho 0.9.0\n";
  publish("0.9.0", bytes);
  TempDir elsewhere;
  const std::string outside = elsewhere.path() + "/outside";
  write_file(outside, "not to be touched");

  // A link at the pending update's name is replaced by the release.
  ASSERT_TRUE(private_folder(folder));
  // A link at the pending name pointing outside. The download must replace the link, not write to
  // its target.
  ASSERT_EQ(::symlink(outside.c_str(), pending_path("0.9.0").c_str()), 0);
  fetch_once_in(pending, env);
  ASSERT_TRUE(pending.downloaded);
  struct stat st {};
  ASSERT_EQ(::lstat(pending_path("0.9.0").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(pending_path("0.9.0")), bytes);
  EXPECT_EQ(read_file(outside), "not to be touched");

  // A pending name that has become a link is not installed from at exit,
  // even when it leads to a good release; the link goes, its target stays.
  write_file(elsewhere.path() + "/release", bytes);
  ASSERT_EQ(::unlink(pending_path("0.9.0").c_str()), 0);
  // The real file is swapped for a link to valid release bytes. Install at exit must still refuse
  // it and remove the link.
  ASSERT_EQ(::symlink((elsewhere.path() + "/release").c_str(), pending_path("0.9.0").c_str()), 0);
  install_pending_in(pending, env);
  EXPECT_EQ(read_file(appimage), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(exists(pending_path("0.9.0")));
  EXPECT_EQ(read_file(elsewhere.path() + "/release"), bytes);

  // A link at the folder's name, even to a private folder: nothing is
  // downloaded into it.
  PendingUpdate fresh;
  const std::string target = elsewhere.path() + "/private";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  // Reassigning folder changes what the pending_folder callback returns from here on.
  folder = dir.path() + "/linked";
  // The folder itself is now a link to a 0700 folder, and both a pass and a direct download into
  // it must fail.
  ASSERT_EQ(::symlink(target.c_str(), folder.c_str()), 0);
  fetch_once_in(fresh, env);
  EXPECT_FALSE(fresh.downloaded);
  auto offered = newer(env, std::nullopt);
  ASSERT_TRUE(offered);
  auto client = std::get<fw::UpdateClient>(env.client(std::nullopt));
  EXPECT_TRUE(std::holds_alternative<fw::UpdateError>(client.download(*offered, folder)));
  // Nothing reached the link's target.
  EXPECT_EQ(entries(target), std::vector<std::string>{});
}

// Entries starting with .download are removed, including a link with that prefix, whose target is
// untouched. The pending update file stays.
TEST_F(UpdatePass, PartialDownloadsOfAnEarlierRunAreRemoved) {
  ASSERT_TRUE(private_folder(folder));
  TempDir elsewhere;
  write_file(elsewhere.path() + "/outside", "kept");
  write_file(folder + "/.download-abc123", "cut off");
  ASSERT_EQ(::symlink((elsewhere.path() + "/outside").c_str(), (folder + "/.download-link").c_str()), 0);
  write_file(pending_path("0.9.0"), "a pending update of an earlier run");
  fw::remove_partial_downloads(folder);
  EXPECT_EQ(entries(folder), std::vector<std::string>{"app.kestrune-update-0.9.0"});
  EXPECT_EQ(read_file(elsewhere.path() + "/outside"), "kept");
}

TEST_F(UpdatePass, InstallUpdateCommand) {
  const std::string release = "#!/bin/sh\necho new\n";
  publish("0.9.0", release);
  fetch_once_in(pending, env);
  int restarts = 0, passes = 0;
  auto restart = [&] { ++restarts; };
  auto pass = [&] { ++passes; };

  // Asking for 0.9.1 while 0.9.0 is offered returns kNoUpdate and leaves installing clear.
  EXPECT_EQ(install_update_in(pending, env, "0.9.1", restart, pass).error, std::optional<std::string>(kNoUpdate));
  EXPECT_FALSE(pending.installing);
  // The release route now answers 404. The download error is returned, the pending update is kept
  // and no pass starts.
  testsupport::serve_fixed(server, "/releases/0.9.0", 404, "gone");
  EXPECT_EQ(install_update_in(pending, env, "0.9.0", restart, pass).error,
            std::optional<std::string>("`Download request failed with status: 404 Not Found`"));
  EXPECT_FALSE(pending.installing);
  EXPECT_TRUE(pending.downloaded);  // untouched
  EXPECT_EQ(passes, 0);

  // A failed install: the pending update is gone, one pass is started.
  testsupport::serve_fixed(server, "/releases/0.9.0", 200, release);
  auto saved = env.install_target;
  // With exe outside a .mount_ folder the install fails after its download. The pending update is
  // dropped and exactly one pass is started.
  env.install_target.exe = "/usr/bin/kestrune";
  auto failed = install_update_in(pending, env, "0.9.0", restart, pass);
  ASSERT_TRUE(failed.error);
  EXPECT_FALSE(pending.installing);
  EXPECT_FALSE(pending.downloaded);
  EXPECT_FALSE(exists(pending_path("0.9.0")));
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(restarts, 0);

  env.install_target = saved;
  // A fresh pass brings a pending update back before the successful install.
  fetch_once_in(pending, env);
  auto ok = install_update_in(pending, env, "0.9.0", restart, pass);
  EXPECT_FALSE(ok.error);
  // On success no value is returned, restart runs once and installing stays set.
  EXPECT_FALSE(ok.value);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(pending.installing);
  EXPECT_EQ(read_file(appimage), release);
  EXPECT_FALSE(pending.downloaded);
}

TEST_F(UpdatePass, TwoInstallsAtOnceInstallOnce) {
  const std::string release = "#!/bin/sh\necho new\n";
  publish("0.9.0", release);
  // The release answer is delayed 1.5 s, so the second call arrives while the first is still
  // downloading.
  testsupport::serve_fixed(server, "/releases/0.9.0", 200, release, std::chrono::milliseconds(1500));
  int restarts = 0;
  auto first = std::async(std::launch::async, [&] {
    return install_update_in(pending, env, "0.9.0", [&] { ++restarts; }, [] {});
  });
  // Waits until the first call's release request has reached the server before making the second
  // call.
  ASSERT_TRUE(testsupport::eventually([&] { return server.requests("/releases/0.9.0") == 1; }, std::chrono::seconds(20)));
  auto second = install_update_in(pending, env, "0.9.0", [&] { ++restarts; }, [] {});
  // The second call is refused with kAlreadyInstalling and makes no release request of its own.
  EXPECT_EQ(second.error, std::optional<std::string>(kAlreadyInstalling));
  EXPECT_FALSE(first.get().error);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(server.requests("/releases/0.9.0"), 1);
}

TEST_F(UpdatePass, PackageCopiesInstallThroughPkexec) {
  kind = "deb";
  TempDir bin;
  const std::string log = bin.path() + "/log";
  // A fake pkexec found first on PATH. It writes its arguments to log, copies its third argument,
  // the package file, to log.package, and exits with the number stored in code.
  write_file(bin.path() + "/pkexec",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + log + "\ncat \"$3\" > " + log + ".package\nexit $(cat " +
                 bin.path() + "/code)\n");
  ::chmod((bin.path() + "/pkexec").c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);
  publish("0.9.0", "deb package");
  auto offered = newer(env, std::nullopt);
  ASSERT_TRUE(offered);
  auto client = std::get<fw::UpdateClient>(env.client(std::nullopt));
  auto target = env.install_target;
  // A link at the package's install name is replaced, not written through.
  TempDir elsewhere;
  write_file(elsewhere.path() + "/outside", "kept");
  ASSERT_TRUE(private_folder(folder));
  // A link already sits at update.deb. The install must replace it and leave outside unchanged.
  ASSERT_EQ(::symlink((elsewhere.path() + "/outside").c_str(), (folder + "/update.deb").c_str()), 0);
  struct Row {
    int code;
    std::optional<std::string> error;
  };
  // Exit codes 126 and 127 map to the authentication message, 1 to the install failure and 0 to
  // success. Every run leaves the folder empty.
  for (const Row& r : {Row{0, std::nullopt}, Row{126, "Authentication failed or was cancelled"},
                       Row{127, "Authentication failed or was cancelled"}, Row{1, "Failed to install package"}}) {
    write_file(bin.path() + "/code", std::to_string(r.code));
    EXPECT_EQ(client.install(*offered, release_file("deb package"), target), r.error) << r.code;
    // pkexec receives dpkg, -i and update.deb in the folder.
    EXPECT_EQ(read_file(log), "dpkg\n-i\n" + folder + "/update.deb\n");
    EXPECT_EQ(read_file(log + ".package"), "deb package");
    EXPECT_EQ(entries(folder), std::vector<std::string>{});
  }
  EXPECT_EQ(read_file(elsewhere.path() + "/outside"), "kept");
  kind = "rpm";
  write_file(bin.path() + "/code", "0");
  auto rpm = std::get<fw::UpdateClient>(env.client(std::nullopt));
  // For rpm the command becomes rpm -U on update.rpm.
  EXPECT_FALSE(rpm.install(*offered, release_file("deb package"), target));
  EXPECT_EQ(read_file(log), "rpm\n-U\n" + folder + "/update.rpm\n");
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace

namespace {

// What one check against the loopback endpoint ends with.
std::string check_outcome(const fw::UpdateClient& client) {
  // check gives an error, an offered release or neither, and this returns the text the test
  // compares.
  auto r = client.check();
  if (auto* e = std::get_if<fw::UpdateError>(&r)) return e->text;
  if (std::holds_alternative<fw::OfferedRelease>(r)) return "offered";
  return "nothing offered";
}

}  // namespace

// Manifests that are not JSON to the strict reader end the check at once,
// within the manifest's size limit, whatever their nesting.
TEST_F(UpdatePass, HostileManifestsEndTheCheckAsNotJson) {
  testsupport::serve_fixed(server, "/releases/0.9.0", 200, "release");
  const std::string valid =
      fw::Json{{"version", "0.9.0"},
               {"platforms",
                {{"linux-x86_64",
                  {{"url", server.origin() + "/releases/0.9.0"}, {"signature", key().sign_release("release", "0.9.0")}}}}}}
          .dump();
  testsupport::serve_fixed(server, kManifestPath, 200, valid);
  auto built = env.client(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<fw::UpdateClient>(built));
  const auto& client = std::get<fw::UpdateClient>(built);
  // A valid manifest is offered first, so the failures below come from the bodies, not from the
  // setup.
  ASSERT_EQ(check_outcome(client), "offered");

  const std::string not_json = "the update endpoint's answer is not JSON: ";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // The outer object counts as one level. Inside the manifest, after a 36-byte prefix, the 512th
  // bracket at byte 547 is therefore level 513, while a bare run fails at byte 512.
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + valid, "the text starts with a byte-order mark, which is not JSON"},
      {"513 levels", std::string(513, '[') + std::string(513, ']'),
       "the JSON text nests deeper than 512 arrays and objects at byte 512"},
      {"1 MiB of brackets", std::string((1u << 20) - 1, '['),
       "the JSON text nests deeper than 512 arrays and objects at byte 512"},
      {"100k levels inside the manifest",
       R"({"version":"0.9.0","notes":null,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "the JSON text nests deeper than 512 arrays and objects at byte 547"},
  };
  // Each body must fail within 5 s, so even 100000 levels are refused at the limit rather than
  // read in full.
  for (const auto& c : cases) {
    testsupport::serve_fixed(server, kManifestPath, 200, c.body);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check_outcome(client), not_json + c.error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
}
