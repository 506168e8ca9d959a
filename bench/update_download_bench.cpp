// A release download as the update pass makes it: the offered release is
// fetched from a loopback HTTPS server and verified against a minisign
// signature made at bench time with the real tool, then installed from its
// file as an AppImage copy installs it. Reports the process's peak resident
// memory during each step against its level before it. Not part of CTest;
// see README.md.
//
//   update_download_bench [MiB (500)] [--legacy]
//
// The release is written to a temporary folder in pieces and served from
// that file in pieces, so neither the bench nor its server holds it whole;
// what grows is the update client's own memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "framework/updater.h"
#include "support/https_server.h"
#include "support/release_keys.h"
#include "support/subprocess.h"

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

// Starts the peak (VmHWM) afresh from the present resident size.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// `mib` MiB of pseudo-random bytes (they do not compress), written in pieces.
void write_release(const std::string& path, std::uint64_t mib) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::vector<std::uint64_t> piece((1u << 20) / 8);
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (auto& w : piece) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const char* p = reinterpret_cast<const char*>(piece.data());
    std::size_t left = piece.size() * 8;
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w <= 0) std::abort();
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  ::close(fd);
}

// Serves `path` in 256 KiB pieces with its length.
testsupport::HttpsServer::Handler serve_file(std::string path) {
  return [path](const testsupport::HttpsServer::Request&, testsupport::HttpsServer::Reply& reply) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (!reply.head(200, {{"Content-Type", "application/octet-stream"}}, static_cast<std::uint64_t>(size))) {
      ::close(fd);
      return;
    }
    std::string piece(256u << 10, '\0');
    for (off_t at = 0; at < size;) {
      ssize_t n = ::pread(fd, piece.data(), piece.size(), at);
      if (n <= 0 || !reply.write(piece.substr(0, static_cast<std::size_t>(n)))) break;
      at += n;
    }
    ::close(fd);
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 500;
  bool legacy = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--legacy") == 0)
      legacy = true;
    else
      mib = std::strtoull(argv[i], nullptr, 10);
  }
  testsupport::TempDir dir;
  const std::string release = dir.path() + "/release.AppImage";
  auto t0 = std::chrono::steady_clock::now();
  write_release(release, mib);
  testsupport::ReleaseKey key;
  const std::string signature =
      key.sign_file(release, "timestamp:1765000000\tfile:kestrune.AppImage\tversion:0.9.0", legacy);
  auto t1 = std::chrono::steady_clock::now();

  testsupport::HttpsServer server;
  server.handle("/release", serve_file(release));
  fw::Json manifest{{"version", "0.9.0"},
                    {"platforms", {{"linux-x86_64", {{"url", server.origin() + "/release"}, {"signature", signature}}}}}};
  testsupport::serve_fixed(server, "/manifest.json", 200, manifest.dump());

  fw::UpdateClientOptions o;
  o.settings = std::get<fw::UpdaterSettings>(fw::parse_updater_settings(
      {{"endpoints", {server.origin() + "/manifest.json"}}, {"pubkey", key.pubkey()}, {"requireSignedVersion", true}}));
  o.current_version = "0.8.0";
  o.kind_name = "appimage";
  o.ca_file = server.ca_file();
  auto client = std::get<fw::UpdateClient>(fw::UpdateClient::build(std::move(o)));
  auto checked = client.check();
  auto* offered = std::get_if<fw::OfferedRelease>(&checked);
  if (!offered) {
    std::fprintf(stderr, "the check offered nothing\n");
    return 1;
  }

  const std::string folder = dir.path() + "/updates";
  if (::mkdir(folder.c_str(), 0700) != 0) return 1;
  if (!reset_peak()) std::fprintf(stderr, "could not reset the peak; VmHWM counts from the start\n");
  const long before = status_kib("VmRSS");
  auto t2 = std::chrono::steady_clock::now();
  auto downloaded = client.download(*offered, folder);
  auto t3 = std::chrono::steady_clock::now();
  const long peak = status_kib("VmHWM");
  const long after = status_kib("VmRSS");
  if (auto* e = std::get_if<fw::UpdateError>(&downloaded)) {
    std::fprintf(stderr, "download failed: %s\n", e->text.c_str());
    return 1;
  }
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("release %llu MiB, %s signature (made in %lld ms)\n", static_cast<unsigned long long>(mib),
              legacy ? "legacy" : "prehashed", static_cast<long long>(ms(t1 - t0)));
  std::printf("download and verification: %lld ms\n", static_cast<long long>(ms(t3 - t2)));
  std::printf("RSS before %ld KiB, peak %ld KiB, after %ld KiB: peak growth %.1f MiB\n", before, peak, after,
              (peak - before) / 1024.0);

  // The install step from that file, as in an AppImage copy: verified
  // again, then copied over the AppImage.
  fw::InstallTarget target;
  target.temp_dir = dir.path();
  target.exe = dir.path() + "/.mount_x/kestrune";
  target.appimage = dir.path() + "/Kestrune.AppImage";
  testsupport::write_file(*target.appimage, "old");
  reset_peak();
  const long install_before = status_kib("VmRSS");
  auto t4 = std::chrono::steady_clock::now();
  auto failed = client.install(*offered, std::get<std::string>(downloaded), target);
  auto t5 = std::chrono::steady_clock::now();
  const long install_peak = status_kib("VmHWM");
  if (failed) {
    std::fprintf(stderr, "install failed: %s\n", failed->c_str());
    return 1;
  }
  std::printf("install: %lld ms; RSS before %ld KiB, peak %ld KiB: peak growth %.1f MiB\n",
              static_cast<long long>(ms(t5 - t4)), install_before, install_peak,
              (install_peak - install_before) / 1024.0);
  return 0;
}
