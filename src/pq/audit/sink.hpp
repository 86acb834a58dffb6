#pragma once
// Durable destinations of evicted audit entries.
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/error.hpp"
#include "pq/audit/entry.hpp"
#include "pq/pq_error.hpp"

namespace ostrel::pq::audit {

// Shared between threads. Success means the entries will survive a crash: only then may the
// caller drop its copies.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // A run of consecutive entries, possibly empty, following whatever the sink took last.
  virtual common::Result<void, PqError> append_segment(
      std::span<const SignedAuditEntry> entries) = 0;
};

// Appends JSON lines to a file that is opened and closed on every write, so that it can be moved
// away (rotated) between writes: the next write creates a new file at the path. The path must
// name the regular file itself: a symbolic link, a FIFO or a device there fails the write with
// "audit sink open: ..." (a link could redirect the log into any file the process may write; a
// FIFO would block the writer), and the entries stay with the caller.
//
// The file only ever holds whole lines: a write or fsync that fails is undone by truncating the
// file back to its length before the write, so that the retry that follows does not leave a
// partial line or a second copy of the same entries. Should even that truncation fail, the file
// is kept open and truncated before the next write goes ahead (wherever the file has been moved).
class FileAuditSink final : public AuditSink {
 public:
  explicit FileAuditSink(std::string path) : path_(std::move(path)) {}
  ~FileAuditSink() override;

  FileAuditSink(const FileAuditSink&) = delete;
  FileAuditSink& operator=(const FileAuditSink&) = delete;

  // Serialization "audit sink open: {}", "audit sink write: {}", "audit sink fsync: {}" with the
  // system's error text; "audit sink truncate: {}" when an earlier failed write cannot be undone.
  common::Result<void, PqError> append_segment(
      std::span<const SignedAuditEntry> entries) override;

  const std::string& path() const noexcept { return path_; }

 private:
  // A file left longer than its last whole line, still to be cut back.
  struct Repair {
    int fd = -1;
    long long length = 0;
  };

  common::Result<void, PqError> repair_pending();

  const std::string path_;
  std::mutex mu_;
  Repair pending_;  // fd -1: nothing to repair
};

}  // namespace ostrel::pq::audit
