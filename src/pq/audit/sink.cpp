#include "pq/audit/sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel::pq::audit {

using common::fail;
using common::Result;

namespace {

PqError sink_error(const char* step, int err) {
  return PqError::serialization(std::string("audit sink ") + step + ": " + std::strerror(err));
}

int fsync_retrying(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Cuts the file back to `length` and forces that to disk; 0 or an errno.
int truncate_to(int fd, off_t length) {
  int r;
  do {
    r = ::ftruncate(fd, length);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  if (fsync_retrying(fd) < 0) return errno;
  return 0;
}

// The directory holding `path`, for making a newly created file's name durable.
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

FileAuditSink::~FileAuditSink() {
  if (pending_.fd >= 0) ::close(pending_.fd);
}

Result<void, PqError> FileAuditSink::repair_pending() {
  if (pending_.fd < 0) return {};
  if (const int err = truncate_to(pending_.fd, static_cast<off_t>(pending_.length)); err != 0) {
    return fail(sink_error("truncate", err));
  }
  ::close(pending_.fd);
  pending_ = {};
  return {};
}

Result<void, PqError> FileAuditSink::append_segment(std::span<const SignedAuditEntry> entries) {
  if (entries.empty()) return {};
  auto text = export_jsonl(entries);
  if (!text) return fail(std::move(text.error()));

  std::lock_guard lock(mu_);
  if (auto r = repair_pending(); !r) return r;
  // open() would stop at a NUL and write to another file than the one named.
  if (path_.find('\0') != std::string::npos) {
    return fail(PqError::serialization("audit sink open: path contains a NUL byte"));
  }
  bool created = false;
  int raw = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (raw < 0 && errno == ENOENT) {
    raw = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_CREAT | O_EXCL, 0666);
    created = raw >= 0;
    // Someone else created it in between: append to theirs.
    if (raw < 0 && errno == EEXIST) raw = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (raw < 0) return fail(sink_error("open", errno));
  Fd fd(raw);

  struct stat st{};
  if (::fstat(fd.get(), &st) < 0) return fail(sink_error("open", errno));
  const off_t before = st.st_size;
  // Only a regular file has a length to go back to (a pipe or device takes what it takes).
  const bool regular = S_ISREG(st.st_mode);

  // Undoes a failed write or sync so that the file ends with whole lines again.
  auto undo = [&](PqError error) -> Result<void, PqError> {
    if (regular && truncate_to(fd.get(), before) != 0) {
      pending_ = Repair{fd.release(), static_cast<long long>(before)};
    }
    return fail(std::move(error));
  };

  const char* p = text->data();
  std::size_t left = text->size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return undo(sink_error("write", errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fsync_retrying(fd.get()) < 0) return undo(sink_error("fsync", errno));
  if (created) {
    // The new file's name must be as durable as its content.
    Fd dir(::open(parent_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || fsync_retrying(dir.get()) < 0) return undo(sink_error("fsync", errno));
  }
  return {};
}

}  // namespace ostrel::pq::audit
