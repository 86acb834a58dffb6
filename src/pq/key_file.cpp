// Key files: the secret keypair blob on disk, owner-only.
//
// A key file is often the only copy of a secret key, so it is never truncated in place: the
// blob goes to a new file in the same directory, which is synced, given its final mode and
// renamed over the old one, and the directory is synced so the rename itself survives a crash.
// Until the rename, the previous file is untouched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/secure_bytes.hpp"
#include "common/uuid.hpp"
#include "pq/ostrel_key_pair.hpp"

namespace ostrel::pq {

using common::fail;
using common::Result;

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

PqError file_error(std::string_view what, const std::string& path, std::string_view reason) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return PqError::serialization(std::move(text));
}

PqError file_error(std::string_view what, const std::string& path, int err) {
  return file_error(what, path, os_error(err));
}

// A secret keypair blob is a few kilobytes; the bound keeps a path such as /dev/zero or a runaway
// file from filling memory before the blob reader could refuse it.
constexpr std::size_t kMaxKeyFileBytes = std::size_t{1} << 20;

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now, reporting the error a deferred write may only show here.
  int close() noexcept {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

// The file a path names: a symbolic link is followed, so that replacing the key file keeps the
// link and replaces what it points to, as writing through it would.
std::filesystem::path target_of(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) return resolved;
  }
  return path;
}

// A fresh name beside the target; created exclusively, so an existing file is never reused.
Result<std::string, common::RandomError> temporary_name(const std::filesystem::path& target) {
  auto drawn = common::Uuid::new_v4();
  if (!drawn) return fail(std::move(drawn.error()));
  const std::string id = drawn->to_string();
  std::string name = ".";
  name.append(target.filename().string());
  name.append(".tmp-");
  name.append(std::string_view(id).substr(0, 8));
  name.append(std::string_view(id).substr(9, 4));
  const std::filesystem::path dir = target.parent_path();
  return (dir.empty() ? std::filesystem::path(name) : dir / name).string();
}

}  // namespace

Result<void, PqError> OstrelKeyPair::save_to_file(const std::string& path) const {
  // The blob, wiped on every exit (its own destructor).
  auto blob = to_secret_bytes();
  if (!blob) return fail(std::move(blob.error()));

  const std::filesystem::path target = target_of(path);

  // The final mode. An existing file keeps at most its owner read and write bits.
  mode_t mode = 0600;
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 0600;
    // An existing file this process may not write is refused, as writing it in place would be.
    // O_NONBLOCK keeps a FIFO in place of the key file from blocking the call.
    const int probe = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (probe < 0) return fail(file_error("open key file", path, errno));
    ::close(probe);
  }

  // The new file, owner-only from its first byte.
  auto temp_name = temporary_name(target);
  if (!temp_name)
    return fail(PqError::serialization(common::with_context("key file name", temp_name.error())));
  const std::string& temp = *temp_name;
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(file_error("open key file", path, errno));
  struct RemoveUnlessRenamed {
    const std::string& temp;
    bool renamed = false;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(temp.c_str());
    }
  } cleanup{temp};

  // Write and sync.
  if (int err = write_all(fd.get(), blob->span()); err != 0)
    return fail(file_error("write key file", path, err));
  if (::fsync(fd.get()) != 0) return fail(file_error("sync key file", path, errno));
  // The blob is no longer needed.
  blob->clear();
  // The mode decided above, set before the file takes the key file's name.
  if (::fchmod(fd.get(), mode) != 0) return fail(file_error("chmod key file", path, errno));
  if (int err = fd.close(); err != 0) return fail(file_error("write key file", path, err));

  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(file_error("write key file", path, errno));
  cleanup.renamed = true;

  // The rename is durable only once the directory holding it is.
  const std::filesystem::path dir =
      target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return fail(file_error("sync key file", path, errno));
  if (::fsync(dir_fd.get()) != 0) return fail(file_error("sync key file", path, errno));
  return {};
}

Result<OstrelKeyPair, PqError> OstrelKeyPair::load_from_file(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer waits for one, possibly forever; a key
  // file is a regular file, anything else is refused before a read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(file_error("read key file", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(file_error("read key file", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(file_error("read key file", path, "not a regular file"));
  const std::string too_large = "larger than the limit of " + std::to_string(kMaxKeyFileBytes) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > kMaxKeyFileBytes) {
    return fail(file_error("read key file", path, too_large));
  }

  // Grown by hand, never by a container that would free an unwiped block.
  std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  common::SecureBytes buffer(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      common::SecureBytes bigger(buffer.size() * 2);
      std::memcpy(bigger.data(), buffer.data(), used);
      buffer = std::move(bigger);
    }
    const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_error("read key file", path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // The file may grow while it is read.
    if (used > kMaxKeyFileBytes) return fail(file_error("read key file", path, too_large));
  }
  return from_secret_bytes(buffer.span().first(used));
}

}  // namespace ostrel::pq
