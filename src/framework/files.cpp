#include "framework/files.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace fw {

namespace {

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a chain of symbolic links at `path` leads to (`path` itself when
// it is no link); ELOOP after 40 links, as the kernel counts.
std::variant<std::string, int> link_target(const std::string& path) {
  std::string target = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    if (hops == 40) return ELOOP;
    gchar* link = g_file_read_link(target.c_str(), nullptr);
    if (!link) return target;
    target = link[0] == '/' ? std::string(link) : parent_of(target) + "/" + link;
    g_free(link);
  }
}

}  // namespace

// g_strerror rather than strerror: its text is UTF-8 whatever the locale's
// character set, and it may be called from any thread.
std::string error_text(int err) { return g_strerror(err); }

std::string os_error(int err) { return error_text(err) + " (os error " + std::to_string(err) + ")"; }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  // The descriptor is gone even when close reports an error: never retried.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int replace_file(const std::string& path, const std::function<int(int fd)>& fill) {
  auto resolved = link_target(path);
  if (auto* err = std::get_if<int>(&resolved)) return *err;
  const std::string& target = std::get<std::string>(resolved);

  // A fixed name, so that the leftover of a crash is replaced by the next
  // attempt instead of piling up; created new, never through a link.
  const std::string temp = target + ".tmp";
  struct stat old {};
  const bool had_old = ::stat(target.c_str(), &old) == 0;
  (void)::unlink(temp.c_str());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return errno;
  auto fail = [&](int err) {
    (void)fd.close();
    (void)::unlink(temp.c_str());
    return err;
  };
  if (had_old && ::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno);
  if (int err = fill(fd.get())) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (int err = fd.close()) return fail(err);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the folder.
  if (Fd dir(::open(parent_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) (void)::fsync(dir.get());
  return 0;
}

std::variant<Fd, int> open_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  // The owner is compared with the effective user: the kernel gives a new
  // folder that owner and checks access as that user. The real user differs
  // only in a set-user-id program, which would refuse its own folder.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700)
    return kNotPrivate;
  return fd;
}

}  // namespace fw
