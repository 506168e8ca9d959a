// Signed self-updates end to end: the test-configured program, run from
// inside "$TMPDIR/.mount_x/" as a mounted AppImage would be, with APPIMAGE
// naming a script outside it, against a loopback HTTPS endpoint and release
// server, a CA and a release key made at test time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "framework/app.h"
#include "framework/render_policy.h"
#include "support/bus.h"
#include "support/https_server.h"
#include "support/release_keys.h"
#include "support/subprocess.h"

namespace {

using namespace testsupport;

const std::string kManifestPath = "/desktop-update/linux-x86_64.json";

// Uses lstat, so a dangling symlink or a FIFO counts as present. The link is not followed.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Resolves symlinks so that every path built from tmp is canonical. If realpath fails, p is
// returned unchanged.
std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : p;
}

class Update : public ::testing::Test {
 protected:
  // A function-local static holds one key, made on first use and shared by every test in the
  // process. Each signature from publish therefore verifies against the pubkey that start hands to
  // the program.
  static ReleaseKey& key() {
    static ReleaseKey k;
    return k;
  }

  // The probe executable is copied into .mount_x, so the running program's own path lies inside
  // it. The fake AppImage writes old-ran when run. release is the update script, which writes
  // marker, so the presence of marker proves that the installed bytes were started.
  void SetUp() override {
    tmp = real(dir.path());
    ASSERT_EQ(::mkdir((tmp + "/.mount_x").c_str(), 0700), 0);
    program = tmp + "/.mount_x/kestrune";
    write_file(program, read_file(UPDATE_PROBE_EXE));
    ::chmod(program.c_str(), 0755);
    appimage = tmp + "/apps/Kestrune.AppImage";
    ::mkdir((tmp + "/apps").c_str(), 0700);
    write_file(appimage, "#!/bin/sh\necho old > " + tmp + "/old-ran\n");
    ::chmod(appimage.c_str(), 0755);
    marker = tmp + "/restarted";
    release = "#!/bin/sh\necho restarted > " + marker + "\n";
    // This is where the downloaded 0.9.0 is expected to wait. It sits under home/cache because
    // start sets XDG_CACHE_HOME to that directory.
    pending = tmp + "/home/cache/app.kestrune/updates/app.kestrune-update-0.9.0";
  }

  // Serves bytes at /releases/<version>, then a manifest naming that URL with the shared key's
  // signature over the bytes and version. Tests later call serve_fixed on either path to change
  // its answer.
  void publish(const std::string& version, const std::string& bytes) {
    const std::string path = "/releases/" + version;
    testsupport::serve_fixed(server, path, 200, bytes);
    fw::Json manifest{{"version", version},
                      {"platforms",
                       {{"linux-x86_64",
                         {{"url", server.origin() + path}, {"signature", key().sign_release(bytes, version)}}}}}};
    testsupport::serve_fixed(server, kManifestPath, 200, manifest.dump());
  }

  std::unique_ptr<Process> start(const std::string& steps,
                                 std::map<std::string, std::optional<std::string>> env = {}) {
    const std::string home = tmp + "/home";
    // std::map::merge moves only keys that env does not already hold, so values passed by a caller
    // win over these defaults. One test passes std::nullopt to keep a variable out.
    env.merge(std::map<std::string, std::optional<std::string>>{
            {"UPDATE_PROBE", steps},
            {"TMPDIR", tmp},
            {"APPIMAGE", appimage},
            {"MARKER", marker},
            {"KESTRUNE_TEST_UPDATE_ENDPOINT", server.origin() + "/desktop-update/{{target}}-{{arch}}.json"},
            {"KESTRUNE_TEST_UPDATE_PUBKEY", key().pubkey()},
            {"KESTRUNE_TEST_CA_FILE", server.ca_file()},
            {"XDG_CONFIG_HOME", home + "/config"},
            {"XDG_CACHE_HOME", home + "/cache"},
            {"XDG_DATA_HOME", home + "/data"},
            {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home + "/no-system-bus"},
            {"NO_AT_BRIDGE", "1"}});
    return std::make_unique<Process>(std::vector<std::string>{program}, std::move(env), tmp);
  }

  TempDir dir;
  PrivateBus bus;
  HttpsServer server;
  std::string tmp, program, appimage, marker, release, pending;
};

// wait-pending holds the probe until 0.9.0 has been downloaded. On quit it is written over
// APPIMAGE and the pending file is removed, but nothing is started.
TEST_F(Update, PendingUpdateIsInstalledAtQuit) {
  publish("0.9.0", release);
  auto p = start("wait-pending,quit");
  ASSERT_TRUE(p->wait_output("pending 0.9.0", std::chrono::seconds(60), false)) << p->stderr_text();
  auto st = p->wait(std::chrono::seconds(30));
  EXPECT_TRUE(st.exited && st.code == 0) << p->stderr_text();
  EXPECT_EQ(read_file(appimage), release);
  EXPECT_FALSE(exists(pending));
  EXPECT_FALSE(exists(marker));  // installed for the next start, not restarted
}

TEST_F(Update, NothingIsInstalledAtExitWhenTheEndpointNoLongerOffersIt) {
  struct Answer {
    int status;
    std::string body;
    std::chrono::milliseconds delay;
  };
  // Both passes share one fixture, so publish runs again each time to undo the manifest that the
  // previous pass replaced. The 200 answer is delayed 6 s, past the program's own 5 s bound.
  for (const auto& answer : {Answer{204, "", {}}, Answer{200, "{}", std::chrono::seconds(6)}}) {
    SCOPED_TRACE(answer.status);
    publish("0.9.0", release);
    // The go file gates the quit, so the manifest can be swapped after the download is pending and
    // before the quit asks again. unlink clears the file left by the previous pass.
    const std::string go = tmp + "/go";
    ::unlink(go.c_str());
    auto p = start("wait-pending,wait-file:" + go + ",quit");
    ASSERT_TRUE(p->wait_output("pending 0.9.0", std::chrono::seconds(60), false)) << p->stderr_text();
    ASSERT_TRUE(exists(pending));
    testsupport::serve_fixed(server, kManifestPath, answer.status, answer.body, answer.delay);
    write_file(go, "");
    auto begun = std::chrono::steady_clock::now();
    auto st = p->wait(std::chrono::seconds(30));
    auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_TRUE(st.exited && st.code == 0) << p->stderr_text();
    // The ask is bounded by 5 s; the rest is the page's quit on a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(8000));
    // The AppImage still holds the old script and the pending download is gone: an update that is
    // no longer offered is dropped, not installed.
    EXPECT_EQ(read_file(appimage), "#!/bin/sh\necho old > " + tmp + "/old-ran\n");
    EXPECT_FALSE(exists(pending));
  }
}

TEST_F(Update, InstallUpdateFromThePageReplacesTheAppImageAndRestarts) {
  publish("0.9.0", release);
  auto p = start("wait-pending,install:0.9.0");
  ASSERT_TRUE(p->wait_output("pending 0.9.0", std::chrono::seconds(60), false)) << p->stderr_text();
  auto st = p->wait(std::chrono::seconds(60));
  EXPECT_TRUE(st.exited && st.code == 0) << p->stderr_text();
  // The install call never gets an answer, because the program is replaced and exits first. So no
  // "install " line may appear.
  EXPECT_EQ(p->stdout_text().find("install "), std::string::npos) << "the call was answered: " << p->stdout_text();
  EXPECT_EQ(read_file(appimage), release);
  // The new copy starts after the old one exits and runs on its own, so marker is polled rather
  // than read at once.
  EXPECT_TRUE(eventually([&] { return exists(marker); }, std::chrono::seconds(20)));
  EXPECT_EQ(read_file(marker), "restarted\n");
  EXPECT_FALSE(exists(pending));
}

// The restarted copy decides its drawing switches afresh: it gets the user's
// own switch, never the one the old copy set for itself (on a machine without
// a GPU render node it sets the compositing switch).
TEST_F(Update, TheRestartedCopyGetsTheUsersEnvironmentWithoutTheShellsOwnSwitches) {
  const std::string part = marker + ".part";
  // The update prints both WebKit switches (or "unset") and XDG_CACHE_HOME into .part, then
  // renames it. marker therefore appears only once it is complete, and the eventually below never
  // reads half a file.
  publish("0.9.0", "#!/bin/sh\nprintf '%s|' \"${WEBKIT_DISABLE_COMPOSITING_MODE-unset}\" "
                   "\"${WEBKIT_DISABLE_DMABUF_RENDERER-unset}\" \"$XDG_CACHE_HOME\" > " + part +
                   " && mv " + part + " " + marker + "\n");
  // The program starts with the compositing switch absent and the dmabuf switch set to 1. The
  // child must see exactly these, "unset|1|", whatever the old copy set for itself.
  auto p = start("wait-pending,install:0.9.0",
                 {{fw::kDisableCompositingVar, std::nullopt}, {fw::kDisableDmabufRendererVar, "1"}});
  ASSERT_TRUE(p->wait_output("pending 0.9.0", std::chrono::seconds(60), false)) << p->stderr_text();
  auto st = p->wait(std::chrono::seconds(60));
  EXPECT_TRUE(st.exited && st.code == 0) << p->stderr_text();
  ASSERT_TRUE(eventually([&] { return exists(marker); }, std::chrono::seconds(20))) << p->stderr_text();
  EXPECT_EQ(read_file(marker), "unset|1|" + tmp + "/home/cache|");
}

TEST_F(Update, BannerOffersThePendingUpdateAndRestartsIntoIt) {
  publish("0.9.0", release);
  auto p = start("wait-pending,banner,restart-to-update");
  ASSERT_TRUE(p->wait_output("banner ", std::chrono::seconds(60), false)) << p->stderr_text();
  EXPECT_NE(p->stdout_text().find(R"(banner "Kestrune 0.9.0 is available.|Restart to update|Not now")"),
            std::string::npos)
      << p->stdout_text();
  auto st = p->wait(std::chrono::seconds(60));
  EXPECT_TRUE(st.exited && st.code == 0) << p->stderr_text();
  EXPECT_EQ(read_file(appimage), release);
  EXPECT_TRUE(eventually([&] { return exists(marker); }, std::chrono::seconds(20)));
}

TEST_F(Update, InstallUpdateReportsAFailedDownload) {
  publish("0.9.0", release);
  // This replaces the download route that publish just served, so the manifest still offers 0.9.0
  // but fetching it fails.
  testsupport::serve_fixed(server, "/releases/0.9.0", 404, "gone");
  // No wait-pending here: install is asked at once, and its error text is reported back.
  auto p = start("install:0.9.0,quit");
  ASSERT_TRUE(p->wait_output("install ", std::chrono::seconds(60), false)) << p->stderr_text();
  EXPECT_NE(p->stdout_text().find(R"(install {"err":"`Download request failed with status: 404 Not Found`"})"),
            std::string::npos)
      << p->stdout_text();
  p->wait(std::chrono::seconds(30));
  EXPECT_EQ(read_file(appimage), "#!/bin/sh\necho old > " + tmp + "/old-ran\n");
}

TEST_F(Update, TwoInstallsAtOnceInstallOnce) {
  publish("0.9.0", release);
  auto p = start("wait-pending,install-twice:0.9.0");
  ASSERT_TRUE(p->wait_output("pending 0.9.0", std::chrono::seconds(60), false)) << p->stderr_text();
  // The count is taken once the background download has finished, so the check below sees only the
  // install's own request.
  int downloads = server.requests("/releases/0.9.0");
  // The 1.5 s delay keeps the first install downloading while the second arrives, and the second
  // is refused with the "already being installed" error.
  testsupport::serve_fixed(server, "/releases/0.9.0", 200, release, std::chrono::milliseconds(1500));
  ASSERT_TRUE(p->wait_output("install ", std::chrono::seconds(60), false)) << p->stderr_text();
  EXPECT_NE(p->stdout_text().find(R"(install {"err":"An update is already being installed."})"), std::string::npos)
      << p->stdout_text();
  auto st = p->wait(std::chrono::seconds(60));
  EXPECT_TRUE(st.exited && st.code == 0) << p->stderr_text();
  // Exactly one more request: the refused install never downloads.
  EXPECT_EQ(server.requests("/releases/0.9.0"), downloads + 1);
  EXPECT_TRUE(eventually([&] { return exists(marker); }, std::chrono::seconds(20)));
}

TEST_F(Update, DebCopyAsksOnEveryReadyUpdateAndNeverInTheBackground) {
  // The script marks the copied program as a DEB build before it runs.
  auto r = run({"/usr/bin/python3", KESTRUNE_SOURCE_DIR "/scripts/set-package-kind.py", program, "DEB"});
  ASSERT_EQ(r.code, 0) << r.err;
  publish("0.9.0", release);
  auto p = start("ready,ready,quit");
  auto st = p->wait(std::chrono::seconds(60));
  EXPECT_TRUE(st.exited && st.code == 0) << p->stderr_text();
  // Each "ready" asks the endpoint afresh: two manifest requests and zero downloads. A DEB copy
  // only reports the version and never fetches it.
  EXPECT_EQ(p->stdout_text(), "ready {\"ok\":\"0.9.0\"}\nready {\"ok\":\"0.9.0\"}\n");
  EXPECT_EQ(server.requests(kManifestPath), 2);
  EXPECT_EQ(server.requests("/releases/0.9.0"), 0);
}

}  // namespace
