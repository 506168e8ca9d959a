// The store of kept lesson files: named by a hash of the object path, aged
// by their modification times, trimmed by count. No index, nothing else kept.
// The store lives in the user's cache folder, where another program could
// place links: nothing is read, written or deleted through a link or through
// a store folder that is not a real folder of this user.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "framework/runtime.h"
#include "lesson_media/lesson_media.h"

namespace kestrune::lesson_media {
namespace {

Time time_of(const struct timespec& ts) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The temporary file a write goes through: the ending replaced by the
// process id and "partial".
std::string partial_of(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? path.substr(0, dot) : path;
  return stem + "." + std::to_string(getpid()) + ".partial";
}

bool is_partial(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;  // no extension, or a name like ".partial"
  return name.compare(dot + 1, std::string::npos, "partial") == 0;
}

std::string os_error(int err) { return std::strerror(err); }

// A store folder is used only when it is a real folder (not a link to one)
// owned by this user: the store never reads, writes or deletes through a
// folder someone else placed or pointed elsewhere. Opened without following
// a link at its own name; -1 when it is not such a folder.
int open_store_folder(int at, const char* name) {
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  explicit operator bool() const { return fd >= 0; }
};

// A kept file's place: it lies two levels below the store's root (root,
// media folder, file).
struct Place {
  std::string root, folder, name;
};

std::optional<Place> place_of(const std::string& path) {
  std::string folder = parent_of(path);
  std::string root_dir = parent_of(folder);
  if (folder.empty() || root_dir.empty()) return std::nullopt;
  return Place{root_dir, folder.substr(root_dir.size() + 1), path.substr(folder.size() + 1)};
}

// The media folder of a kept path, checked together with the root above it.
int open_folder_of(const Place& place) {
  Fd root_fd(open_store_folder(AT_FDCWD, place.root.c_str()));
  if (!root_fd) return -1;
  return open_store_folder(root_fd.fd, place.folder.c_str());
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string LessonFile::kept_at(const std::string& root) const {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char b : rest) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  return root + "/" + std::string(folder) + "/" + name + "." + ending(rest);
}

std::optional<std::string> root(const fw::AppHandle& app) {
  auto cache = app.app_cache_dir();
  if (!cache || cache->empty()) return std::nullopt;
  return *cache + "/lesson-media";
}

bool fresh(Time modified, Time now) { return modified > now || now - modified <= kFreshFor; }

std::optional<Kept> read_kept(const std::string& path) {
  auto place = place_of(path);
  if (!place) return std::nullopt;
  Fd folder(open_folder_of(*place));
  if (!folder) return std::nullopt;
  // A link at the kept name is no copy; nor is anything that is not a
  // regular file (opened without waiting, so that a pipe cannot hold us).
  int fd = ::openat(folder.fd, place->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Kept k{std::string(), time_of(st.st_mtim)};
  k.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t off = 0;
  char tail[4096];
  for (;;) {
    // Into the sized buffer while it has room; then a small one, so that a
    // file that grew since fstat is read whole without growing the buffer
    // on every read.
    bool room = off < k.bytes.size();
    ssize_t n = room ? ::read(fd, k.bytes.data() + off, k.bytes.size() - off) : ::read(fd, tail, sizeof tail);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    if (!room) k.bytes.append(tail, static_cast<std::size_t>(n));
    off += static_cast<std::size_t>(n);
  }
  k.bytes.resize(off);
  ::close(fd);
  return k;
}

std::optional<std::string> write_kept(const std::string& path, const std::string& bytes) {
  auto place = place_of(path);
  if (!place) return "a kept file has a folder";
  // What lies above the store's root is the user's own cache folder; the
  // root and the media folder are made here and must be the store's own.
  if (std::string above = parent_of(place->root); !above.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(above, ec);
    if (ec) return ec.message();
  }
  if (::mkdir(place->root.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
  Fd root_fd(open_store_folder(AT_FDCWD, place->root.c_str()));
  if (!root_fd) return "the store's folder is not a folder of this user";
  if (::mkdirat(root_fd.fd, place->folder.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
  Fd folder(open_store_folder(root_fd.fd, place->folder.c_str()));
  if (!folder) return "the store's folder is not a folder of this user";

  // The temporary file is always a new file of our own: whatever stands at
  // its name (a leftover, or a link) is removed, never written through.
  std::string partial = partial_of(place->name);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(folder.fd, partial.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST && ::unlinkat(folder.fd, partial.c_str(), 0) == 0)
    fd = ::openat(folder.fd, partial.c_str(), flags, 0666);
  if (fd < 0) return os_error(errno);
  bool ok = write_all(fd, bytes);
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return os_error(err);
  // The rename replaces whatever stands at the kept name (a link included)
  // with the new file itself.
  if (::renameat(folder.fd, partial.c_str(), folder.fd, place->name.c_str()) != 0) {
    err = errno;
    ::unlinkat(folder.fd, partial.c_str(), 0);
    return os_error(err);
  }
  return std::nullopt;
}

std::vector<Listed> kept_files(const std::string& root_dir, Time now) {
  std::vector<Listed> out;
  // A root that is a link, or not this user's folder, is not walked: its
  // files are not the store's to count or delete.
  Fd root_fd(open_store_folder(AT_FDCWD, root_dir.c_str()));
  if (!root_fd) return out;
  std::vector<std::string> folders{root_dir};
  while (!folders.empty()) {
    std::string folder = std::move(folders.back());
    folders.pop_back();
    int fd = folder == root_dir ? ::dup(root_fd.fd) : open_store_folder(AT_FDCWD, folder.c_str());
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = folder + "/" + name;
      struct stat st{};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(path);
        continue;
      }
      // A link never answers (kept files are opened without following
      // one), so it is swept at once, the link itself and never its target.
      if (S_ISLNK(st.st_mode)) {
        ::unlinkat(fd, name.c_str(), 0);
        continue;
      }
      Time modified = time_of(st.st_mtim);
      if (is_partial(name)) {
        if (modified < now && now - modified > kPartialAge) ::unlinkat(fd, name.c_str(), 0);
        continue;
      }
      out.push_back(Listed{path, static_cast<std::uint64_t>(st.st_size), modified});
    }
    ::closedir(dir);
  }
  return out;
}

void trim(const std::string& root_dir, std::size_t keep, Time now) {
  auto files = kept_files(root_dir, now);
  if (files.size() <= keep) return;
  std::stable_sort(files.begin(), files.end(), [](const Listed& a, const Listed& b) { return a.modified < b.modified; });
  for (std::size_t i = 0; i < files.size() - keep; ++i) ::unlink(files[i].path.c_str());
}

std::uint64_t store_bytes(const std::optional<std::string>& root_dir) {
  if (!root_dir) return 0;
  auto total = fw::rt::blocking([r = *root_dir] {
    std::uint64_t sum = 0;
    for (const auto& f : kept_files(r)) sum += f.size;
    return sum;
  });
  return total.value_or(0);
}

void drop_store(LessonMediaState& state, const std::optional<std::string>& root_dir) {
  {
    std::lock_guard lock(state.too_large_mu);
    state.too_large.clear();
  }
  (void)fw::rt::blocking([disk = state.disk, root_dir] {
    std::lock_guard lock(disk->mu);
    ++disk->generation;
    if (root_dir) {
      std::error_code ec;
      std::filesystem::remove_all(*root_dir, ec);
    }
  });
}

std::uint64_t lesson_media_bytes(const fw::AppHandle& app) { return store_bytes(root(app)); }

void drop_lesson_media(const fw::AppHandle& app) { drop_store(app.state<LessonMediaState>(), root(app)); }

}  // namespace kestrune::lesson_media
