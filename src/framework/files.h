// Small helpers for files and descriptors: the text of a system error, a
// descriptor that closes itself, writing all bytes, replacing a file in one
// step and opening a folder private to this user.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace fw {

// The system's description of an error number, as UTF-8 ("No such file or
// directory").
std::string error_text(int err);
// The description followed by the number: "No such file or directory (os
// error 2)".
std::string os_error(int err);

// Owns a file descriptor and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { (void)close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes it now: 0, or the error number of the close.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, going on after a signal interrupts a write.
// 0, or the error number.
int write_all(int fd, std::string_view bytes);

// Replaces the file at `path` in one step, so that a reader, or the disk
// after a crash, has the old file whole or the new one whole. `fill` writes
// the new contents to a new temporary file beside it, named as the file
// with ".tmp" added (whatever stood at that name is removed first), and
// gives 0 or an error number. The temporary file takes the old file's
// permission bits, reaches the disk and is renamed over the old file, and
// the rename reaches the disk with the folder. A symbolic link at `path`
// stays a link: the file it leads to is replaced. 0, or the error number;
// nothing of a failed attempt is left behind.
int replace_file(const std::string& path, const std::function<int(int fd)>& fill);

// The error of `open_private_folder` for a folder that is not private.
inline constexpr int kNotPrivate = -1;
// Opens the folder at `path` that only this user may use, making it (mode
// 0700) when it is missing. An existing one must be a real folder (a link
// at its name is refused, not followed), owned by this user and of mode
// 0700. Its descriptor; or the error number, or kNotPrivate.
std::variant<Fd, int> open_private_folder(const std::string& path);

}  // namespace fw
