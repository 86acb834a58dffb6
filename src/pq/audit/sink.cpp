#include "pq/audit/sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file.hpp"

namespace ostrel::pq::audit {

using common::fail;
using common::Result;

namespace {

PqError sink_error(const char* step, int err) {
  return PqError::serialization(std::string("audit sink ") + step + ": " + std::strerror(err));
}

PqError sink_error(const char* step, const common::FileError& err) {
  return PqError::serialization(std::string("audit sink ") + step + ": " + err.display());
}

// Cuts the file back to `length` and forces that to disk; 0 or an errno.
int truncate_to(int fd, off_t length) {
  int r;
  do {
    r = ::ftruncate(fd, length);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  if (auto synced = common::sync_file(fd); !synced) return synced.error().err;
  return 0;
}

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
  // Never follows a symbolic link (the log could be redirected into any file this process may
  // write) and never blocks (a FIFO at the path would hold the worker and exit forever); only a
  // regular file is written.
  auto opened = common::open_for_append(path_, 0666);
  if (!opened) return fail(sink_error("open", opened.error()));
  common::UniqueFd& fd = opened->fd;
  const auto before = static_cast<off_t>(opened->size);

  // Undoes a failed write or sync so that the file ends with whole lines again.
  auto undo = [&](PqError error) -> Result<void, PqError> {
    if (truncate_to(fd.get(), before) != 0) {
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
  if (auto synced = common::sync_file(fd.get()); !synced) return undo(sink_error("fsync", synced.error()));
  if (opened->created) {
    // The new file's name must be as durable as its content.
    if (auto synced = common::sync_parent_directory(path_); !synced) {
      return undo(sink_error("fsync", synced.error()));
    }
  }
  return {};
}

}  // namespace ostrel::pq::audit
