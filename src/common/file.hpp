#pragma once
// Files named by a path that a caller, an operator or an attacker may choose: policy documents,
// key files, key directories, the audit log. Every such file is read and written here, so the
// rules hold for all of them at once:
// - a path with a NUL byte is refused (the system would stop at the NUL and use another file);
// - only regular files are read or written: a device (/dev/zero, a disk) or a FIFO may never end
//   or may block, and writing one could destroy it;
// - opening never blocks: O_NONBLOCK, so a FIFO without a peer fails instead of waiting forever;
// - a read stops at a size bound, so a runaway file cannot fill memory;
// - interrupted system calls are retried.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/secure_bytes.hpp"

namespace ostrel::common {

struct FileError {
  enum class Kind {
    System,          // a system call failed; err: its errno
    NulInPath,       // the path holds a NUL byte
    NotRegularFile,  // the path names a directory, device, FIFO or socket
    TooLarge,        // more than `limit` bytes; size: the bytes seen when it was noticed
    TemporaryName,   // no name could be drawn for a temporary file; detail: why
  };
  // Where it failed: callers that name the step in their messages ("open key file", "sync key file").
  enum class Step { Open, Read, Write, Sync, Chmod };

  Kind kind;
  Step step;
  int err = 0;
  bool directory = false;  // NotRegularFile: the path names a directory
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  std::string detail{};

  // The system's error text, "path contains a NUL byte", "not a regular file",
  // "larger than the limit of {limit} bytes", or the detail of a failed name draw.
  std::string display() const;
};

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;
  // Closes now; 0 or the errno a deferred write may only report here.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// The whole content of the regular file at `path`, at most `limit` bytes. A symbolic link to a
// regular file is followed. Step Open for a failed open or a file that is not regular, Read for
// a failed read or one past the limit.
Result<std::string, FileError> read_file(const std::string& path, std::size_t limit);
// The same, for a file holding a secret: every buffer it passed through is wiped.
Result<SecureBytes, FileError> read_secret_file(const std::string& path, std::size_t limit);

struct AppendFile {
  UniqueFd fd;
  bool created = false;  // made by this open: its name is durable only once its directory is synced
  std::uint64_t size = 0;
};
// The regular file at `path` opened for appending, created with `mode` (less the umask) when
// absent. A symbolic link at `path` is refused like any other non-regular file: an appender that
// followed one could be redirected into any file its process may write.
Result<AppendFile, FileError> open_for_append(const std::string& path, mode_t mode);

// fsync, retried when interrupted. Step Sync.
Result<void, FileError> sync_file(int fd);
// Makes a name just created or renamed in the directory holding `path` survive a crash.
Result<void, FileError> sync_parent_directory(const std::string& path);

// Puts `data` at `path` in one step: readers see the old file or the new one, never a part, and
// the new one is on disk (content and name) before this returns. Until then the old file is
// untouched. A symbolic link at `path` is kept and the regular file it names is replaced; any
// other existing target that is not a regular file is refused, as is one this process may not
// write. A new file gets `mode`; an existing one keeps only those bits of `mode` it already has,
// so replacing never widens who may read it.
//
// The content is written to an anonymous file (O_TMPFILE) that gets a name only once complete
// and synced, so a crash meanwhile leaves nothing behind. On a file system without anonymous
// files it goes to a hidden name beside the target, removed on every failure but a crash.
Result<void, FileError> replace_file(const std::string& path, std::span<const std::uint8_t> data,
                                     mode_t mode);

}  // namespace ostrel::common
