#include "common/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/uuid.hpp"

namespace ostrel::common {

using Kind = FileError::Kind;
using Step = FileError::Step;

std::string FileError::display() const {
  switch (kind) {
    case Kind::System:
      return std::system_category().message(err);
    case Kind::NulInPath:
      return "path contains a NUL byte";
    case Kind::NotRegularFile:
      return "not a regular file";
    case Kind::TooLarge:
      return "larger than the limit of " + std::to_string(limit) + " bytes";
    case Kind::TemporaryName:
      return detail;
  }
  return {};
}

void UniqueFd::reset(int fd) noexcept {
  // The descriptor is gone whatever close reports (Linux never reopens it on EINTR).
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

namespace {

FileError system_error(Step step, int err) { return {.kind = Kind::System, .step = step, .err = err}; }

FileError not_regular(Step step, mode_t mode) {
  return {.kind = Kind::NotRegularFile, .step = step, .directory = S_ISDIR(mode)};
}

Result<void, FileError> check_path(const std::string& path, Step step) {
  if (path.find('\0') != std::string::npos) return fail(FileError{.kind = Kind::NulInPath, .step = step});
  return {};
}

Result<UniqueFd, FileError> open_for_reading(const std::string& path, struct stat& st) {
  if (auto ok = check_path(path, Step::Open); !ok) return fail(std::move(ok.error()));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(system_error(Step::Open, errno));
  if (::fstat(fd.get(), &st) != 0) return fail(system_error(Step::Open, errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(Step::Open, st.st_mode));
  return fd;
}

FileError too_large(std::uint64_t size, std::size_t limit) {
  return {.kind = Kind::TooLarge, .step = Step::Read, .size = size, .limit = limit};
}

// Reads all of `fd` into `buffer` (a std::string or SecureBytes), growing it by `grow`. The
// buffer never grows past limit + 1 bytes: one byte more than allowed tells an oversized file.
template <class Buffer, class Grow>
Result<std::size_t, FileError> read_all(int fd, const struct stat& st, std::size_t limit, Buffer& buffer,
                                        Grow grow) {
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return fail(too_large(static_cast<std::uint64_t>(st.st_size), limit));
  }
  // One byte past the announced size, so that the end is seen without growing.
  grow(buffer, std::min<std::size_t>(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096,
                                     limit + 1));
  std::size_t used = 0;
  for (;;) {
    // The file may grow while it is read.
    if (used == buffer.size()) grow(buffer, std::min(buffer.size() * 2, limit + 1));
    auto* at = reinterpret_cast<char*>(buffer.data()) + used;
    const ssize_t n = ::read(fd, at, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(Step::Read, errno));
    }
    if (n == 0) return used;
    used += static_cast<std::size_t>(n);
    if (used > limit) return fail(too_large(used, limit));
  }
}

}  // namespace

Result<std::string, FileError> read_file(const std::string& path, std::size_t limit) {
  struct stat st{};
  auto fd = open_for_reading(path, st);
  if (!fd) return fail(std::move(fd.error()));
  std::string text;
  auto used = read_all(fd->get(), st, limit, text, [](std::string& s, std::size_t n) { s.resize(n); });
  if (!used) return fail(std::move(used.error()));
  text.resize(*used);
  return text;
}

Result<SecureBytes, FileError> read_secret_file(const std::string& path, std::size_t limit) {
  struct stat st{};
  auto fd = open_for_reading(path, st);
  if (!fd) return fail(std::move(fd.error()));
  SecureBytes buffer;
  // Grown by hand, never by a container that would free an unwiped block.
  auto used = read_all(fd->get(), st, limit, buffer, [](SecureBytes& b, std::size_t n) {
    SecureBytes bigger(n);
    if (!b.empty()) std::memcpy(bigger.data(), b.data(), std::min(n, b.size()));
    b = std::move(bigger);
  });
  if (!used) return fail(std::move(used.error()));
  if (*used == buffer.size()) return buffer;
  return SecureBytes(buffer.span().first(*used));
}

Result<AppendFile, FileError> open_for_append(const std::string& path, mode_t mode) {
  if (auto ok = check_path(path, Step::Open); !ok) return fail(std::move(ok.error()));
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
  AppendFile out;
  out.fd = UniqueFd(::open(path.c_str(), kFlags));
  if (out.fd.get() < 0 && errno == ENOENT) {
    out.fd = UniqueFd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode));
    out.created = out.fd.get() >= 0;
    // Someone else created it in between: append to theirs.
    if (out.fd.get() < 0 && errno == EEXIST) out.fd = UniqueFd(::open(path.c_str(), kFlags));
  }
  if (out.fd.get() < 0) return fail(system_error(Step::Open, errno));
  struct stat st{};
  if (::fstat(out.fd.get(), &st) != 0) return fail(system_error(Step::Open, errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(Step::Open, st.st_mode));
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

Result<void, FileError> sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(system_error(Step::Sync, errno));
  }
  return {};
}

Result<void, FileError> sync_parent_directory(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error(Step::Sync, errno));
  return sync_file(fd.get());
}

namespace {

Result<void, FileError> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(Step::Write, errno));
    }
    if (n == 0) return fail(system_error(Step::Write, EIO));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The file a path names: a symbolic link is followed, so that replacing the file keeps the link
// and replaces what it points to, as writing through it would.
std::filesystem::path target_of(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) return resolved;
  }
  return path;
}

std::filesystem::path directory_of(const std::filesystem::path& target) {
  return target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
}

// The hidden names of temporary files beside `target`: this prefix and 12 hex digits.
std::string temporary_prefix(const std::filesystem::path& target) {
  // Appended, not concatenated: GCC 12 at -O3 takes "." + string for an overlapping copy.
  std::string prefix = ".";
  prefix.append(target.filename().string());
  prefix.append(".tmp-");
  return prefix;
}

// A fresh hidden name beside the target. Never reused: it is created exclusively.
Result<std::string, FileError> temporary_name(const std::filesystem::path& target) {
  auto drawn = Uuid::new_v4();
  if (!drawn) {
    return fail(
        FileError{.kind = Kind::TemporaryName, .step = Step::Open, .detail = drawn.error().display()});
  }
  const std::string id = drawn->to_string();
  std::string name = temporary_prefix(target);
  name.append(std::string_view(id).substr(0, 8));
  name.append(std::string_view(id).substr(9, 4));
  return (directory_of(target) / name).string();
}

// The directory holding the target, locked against every other replace in it for as long as a
// temporary name may exist. Under the lock, a temporary name of the target is a leftover of a
// process that died holding it, and goes.
Result<UniqueFd, FileError> lock_directory(const std::filesystem::path& target) {
  UniqueFd dir(::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(system_error(Step::Open, errno));
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(system_error(Step::Open, errno));
  }
  const std::string prefix = temporary_prefix(target);
  const int listed = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (entries == nullptr) {
    if (listed >= 0) ::close(listed);
    return dir;  // nothing swept this time; the next replace tries again
  }
  while (const dirent* e = ::readdir(entries)) {
    const std::string_view name(e->d_name);
    if (name.size() == prefix.size() + 12 && name.starts_with(prefix) &&
        name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos) {
      ::unlinkat(dir.get(), e->d_name, 0);
    }
  }
  ::closedir(entries);
  return dir;
}

// Removes a temporary name on every exit before it was renamed into place.
struct RemoveUnlessRenamed {
  std::string name;
  ~RemoveUnlessRenamed() {
    if (!name.empty()) ::unlink(name.c_str());
  }
};

// Gives the anonymous file `fd` the name `name`. Through /proc first: linking by descriptor
// (AT_EMPTY_PATH) needs a capability on most kernels.
int link_anonymous(int fd, const std::string& name) {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

}  // namespace

Result<void, FileError> replace_file(const std::string& path, std::span<const std::uint8_t> data,
                                     mode_t mode) {
  if (auto ok = check_path(path, Step::Open); !ok) return fail(std::move(ok.error()));
  const std::filesystem::path target = target_of(path);

  mode_t final_mode = mode;
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) {
    // Replacing a device node or a FIFO would destroy it (as root, a system device).
    if (S_ISDIR(st.st_mode)) return fail(system_error(Step::Open, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(not_regular(Step::Open, st.st_mode));
    final_mode = st.st_mode & mode;
    // A file this process may not write is refused, as writing it in place would be.
    UniqueFd probe(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (probe.get() < 0) return fail(system_error(Step::Open, errno));
  }

  auto temp = temporary_name(target);
  if (!temp) return fail(std::move(temp.error()));
  const std::filesystem::path dir = directory_of(target);

  // Owner-only from its first byte; anonymous until complete where the file system allows.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  const bool anonymous = fd.get() >= 0;
  UniqueFd locked;
  RemoveUnlessRenamed cleanup;
  if (!anonymous) {
    // EOPNOTSUPP: the file system has no anonymous files; EISDIR or EINVAL: the kernel does not
    // know the flag. Anything else (no permission, no space) is the answer.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return fail(system_error(Step::Open, errno));
    }
    auto lock = lock_directory(target);
    if (!lock) return fail(std::move(lock.error()));
    locked = std::move(*lock);
    fd = UniqueFd(::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return fail(system_error(Step::Open, errno));
    cleanup.name = *temp;
  }

  if (auto w = write_all(fd.get(), data); !w) return w;
  if (auto s = sync_file(fd.get()); !s) return s;
  // The mode decided above, set before the file takes the target's name.
  if (::fchmod(fd.get(), final_mode) != 0) return fail(system_error(Step::Chmod, errno));
  if (anonymous) {
    // rename() is the only way to replace a name in one step, and it needs a name to move: the
    // file gets one only now that it is complete, for the two calls until the rename. A crash
    // between them leaves that name, which the next replace removes.
    auto lock = lock_directory(target);
    if (!lock) return fail(std::move(lock.error()));
    locked = std::move(*lock);
    if (int err = link_anonymous(fd.get(), *temp); err != 0) return fail(system_error(Step::Write, err));
    cleanup.name = *temp;
  }
  if (int err = fd.close(); err != 0) return fail(system_error(Step::Write, err));
  if (::rename(temp->c_str(), target.c_str()) != 0) return fail(system_error(Step::Write, errno));
  cleanup.name.clear();
  // The rename is durable only once the directory holding it is.
  return sync_file(locked.get());
}

}  // namespace ostrel::common
