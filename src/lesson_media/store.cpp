// The store of kept lesson files: named by a hash of the object path, aged
// by their modification times, trimmed by count. No index, nothing else kept.
// A store root that is a symbolic link is walked where it leads: a user may
// have moved the store elsewhere on purpose. Below the root the walk never
// follows a link: a link, a linked media folder included, is listed as a
// file of its own size, and a trim deletes the link itself, never what it
// points to. Reads and writes of a kept file do go through a linked media
// folder; a read also follows a link at the kept name, a write replaces it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <utility>

#include "framework/files.h"
#include "framework/runtime.h"
#include "lesson_media/lesson_media.h"

namespace kestrune::lesson_media {
namespace {

Time time_of(const struct timespec& ts) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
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

// Deletes everything below the root, then the root itself. A root that is
// a link leads to the store's folder: that folder is emptied and the link
// stays, so the store remains where the user put it.
void empty_root(const std::string& root_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
  (void)::rmdir(root_dir.c_str());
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
  // Links are followed, at the kept name and in the folders above it. What
  // is not a regular file once open (a FIFO, a device) is no copy; the open
  // does not wait, so that a FIFO without a writer cannot hold the thread.
  fw::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The store never writes a file over the limit, so a larger one (a link
  // to something else, say) is no copy, and is not read into memory.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kStoreLimit) return std::nullopt;
  Kept k{std::string(), time_of(st.st_mtim)};
  k.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t off = 0;
  char tail[4096];
  for (;;) {
    // Into the sized buffer while it has room; then a small one, so that a
    // file that grew since fstat is read whole without growing the buffer
    // on every read.
    bool room = off < k.bytes.size();
    ssize_t n = room ? ::read(fd.get(), k.bytes.data() + off, k.bytes.size() - off)
                     : ::read(fd.get(), tail, sizeof tail);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    off += static_cast<std::size_t>(n);
    if (off > kStoreLimit) return std::nullopt;  // grew past the limit while read
    if (!room) k.bytes.append(tail, static_cast<std::size_t>(n));
  }
  k.bytes.resize(off);
  return k;
}

std::optional<std::string> write_kept(const std::string& path, const std::string& bytes) {
  const std::string folder_path = std::filesystem::path(path).parent_path();
  if (folder_path.empty()) return "a kept file has a folder";
  // Existing folders are used wherever they lead, links included.
  std::error_code ec;
  std::filesystem::create_directories(folder_path, ec);
  if (ec) return ec.message();
  fw::Fd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fw::error_text(errno);
  const std::string name = std::filesystem::path(path).filename();

  // The temporary file is always a new file of our own: whatever stands at
  // its name (a leftover, or a link) is removed, never written through.
  std::string partial = partial_of(name);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  fw::Fd fd(::openat(folder.get(), partial.c_str(), flags, 0666));
  if (!fd && errno == EEXIST && ::unlinkat(folder.get(), partial.c_str(), 0) == 0)
    fd = fw::Fd(::openat(folder.get(), partial.c_str(), flags, 0666));
  if (!fd) return fw::error_text(errno);
  int err = fw::write_all(fd.get(), bytes);
  if (int closed = fd.close(); !err) err = closed;
  if (err) return fw::error_text(err);
  // The rename replaces whatever stands at the kept name (a link included)
  // with the new file itself.
  if (::renameat(folder.get(), partial.c_str(), folder.get(), name.c_str()) != 0) {
    err = errno;
    ::unlinkat(folder.get(), partial.c_str(), 0);
    return fw::error_text(err);
  }
  return std::nullopt;
}

std::vector<Listed> kept_files(const std::string& root_dir, Time now) {
  std::vector<Listed> out;
  std::vector<std::string> folders{root_dir};
  bool at_root = true;
  while (!folders.empty()) {
    std::string folder = std::move(folders.back());
    folders.pop_back();
    // The root is opened wherever it leads; a folder met in the walk was a
    // real folder when it was listed, and a link put at its name since is
    // not followed.
    const int follow = std::exchange(at_root, false) ? 0 : O_NOFOLLOW;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow);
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
      // Anything else is a file, a link with the size of the link itself.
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
    if (root_dir) empty_root(*root_dir);
  });
}

std::uint64_t lesson_media_bytes(const fw::AppHandle& app) { return store_bytes(root(app)); }

void drop_lesson_media(const fw::AppHandle& app) { drop_store(app.state<LessonMediaState>(), root(app)); }

}  // namespace kestrune::lesson_media
