/*
 * Exercises the bounded file readers, the append opener and the replacing writer, each test
 * working in its own fresh temporary directory. The Files fixture creates that directory with
 * mkdtemp, removes it afterward, and offers helpers that build paths inside it and write text into
 * it. Cases that touch FIFOs or devices, and the run that installs a seccomp filter, go through
 * in_child_with_deadline. The replace test runs twice: once with O_TMPFILE available, and once
 * with a filter that makes such opens fail. Both runs are checked for content, mode, removal of
 * stale leftovers, and the names left behind.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "child_with_deadline.hpp"

namespace ostrel::common {
namespace {

namespace fs = std::filesystem;
using testing::in_child_with_deadline;

// Fixture that gives each test a private directory under the system temp path, plus path and write
// helpers relative to it.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-files-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside tmpl's own buffer, which is why the template is
    // a writable std::string and not a literal.
    dir_ = ::mkdtemp(tmpl.data());
  }
  // remove_all also clears the FIFOs, symlinks and hidden temporary files that the tests leave
  // behind.
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // The temporary ofstream truncates or creates the file and is closed at the end of the
  // statement, so the text is on disk before the next line reads it.
  void write(const std::string& name, const std::string& text) const { std::ofstream(at(name)) << text; }

  fs::path dir_;
};

// Every case runs against both read_file and read_secret_file with a 100-byte bound, and both
// readers must agree on success and on the error text.
TEST_F(Files, ReadRefusesWhatIsNotABoundedRegularFile) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  // limit holds exactly the bound and over holds one byte more, so 100 bytes must be accepted and
  // 101 rejected as TooLarge.
  write("limit", std::string(100, 'x'));
  write("over", std::string(101, 'x'));
  // The symlink to limit must read like limit itself, unlike open_for_append further down, which
  // refuses links.
  fs::create_symlink(at("limit"), at("link"));
  struct Case {
    std::string path;
    std::optional<FileError::Kind> kind;  // none: read whole
    std::string text = {};
    bool directory = false;
  };
  // The explicit length 2 keeps the embedded NUL, where a plain C string literal would end.
  const Case cases[] = {
      {at("limit") + std::string("\0x", 2), FileError::Kind::NulInPath, "path contains a NUL byte"},
      {at("missing"), FileError::Kind::System, "No such file or directory"},
      {dir_.string(), FileError::Kind::NotRegularFile, "not a regular file", true},
      {"/dev/zero", FileError::Kind::NotRegularFile, "not a regular file"},
      {at("fifo"), FileError::Kind::NotRegularFile, "not a regular file"},  // no writer: must not wait
      {at("over"), FileError::Kind::TooLarge, "larger than the limit of 100 bytes"},
      {at("limit"), std::nullopt},
      {at("link"), std::nullopt},
  };
  // The FIFO has no writer, so a reader that waited on it would stall; the deadline turns such a
  // stall into a failure instead of a hang.
  in_child_with_deadline([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      auto text = read_file(c.path, 100);
      auto secret = read_secret_file(c.path, 100);
      if (!c.kind) {
        ASSERT_TRUE(text) << text.error().display();
        ASSERT_TRUE(secret) << secret.error().display();
        EXPECT_EQ(*text, std::string(100, 'x'));
        // The secret buffer is copied out of its span into a string so it can be compared byte for
        // byte with the plain read.
        EXPECT_EQ(std::string(secret->span().begin(), secret->span().end()), *text);
        continue;
      }
      ASSERT_FALSE(text);
      ASSERT_FALSE(secret);
      EXPECT_EQ(text.error().kind, *c.kind);
      EXPECT_EQ(text.error().display(), c.text);
      // Only the directory case expects the error's directory flag to be set.
      EXPECT_EQ(text.error().directory, c.directory);
      EXPECT_EQ(secret.error().display(), c.text);
    }
  });
}

TEST_F(Files, ReadStopsAtTheBoundWhateverTheAnnouncedSize) {
  // Files of the proc file system announce no size and are read by growing the buffer.
  auto whole = read_file("/proc/self/maps", std::size_t{1} << 20);
  ASSERT_TRUE(whole) << whole.error().display();
  ASSERT_GT(whole->size(), 100u);
  auto secret = read_secret_file("/proc/self/maps", std::size_t{1} << 20);
  ASSERT_TRUE(secret);
  EXPECT_GT(secret->size(), 100u);
  // With a bound of 100 on a longer file, both readers must report a read size of 101. The one
  // byte past the bound is what proves the file is too large.
  const FileError cuts[] = {read_file("/proc/self/maps", 100).error(),
                            read_secret_file("/proc/self/maps", 100).error()};
  for (const FileError& cut : cuts) {
    EXPECT_EQ(cut.kind, FileError::Kind::TooLarge);
    EXPECT_EQ(cut.size, 101u);  // never more read than one byte past the bound
  }
  // An empty regular file is a success with an empty buffer, not an error.
  write("empty", "");
  auto empty = read_secret_file(at("empty"), 100);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// open_for_append must refuse FIFOs, symlinks, devices and embedded NULs without waiting. For a
// real file it reports whether it created the file and the file's current size.
TEST_F(Files, AppendOpensOnlyARegularFileAndNeverBlocks) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  write("real", "abc");
  fs::create_symlink(at("real"), at("link"));
  in_child_with_deadline([&] {
    // The expected text is the ENXIO message that a non-blocking write-only open of a FIFO without
    // a reader gives.
    EXPECT_EQ(open_for_append(at("fifo"), 0600).error().display(), "No such device or address");
    // The ELOOP message is what an open with O_NOFOLLOW yields when the last path component is a
    // symlink.
    EXPECT_EQ(open_for_append(at("link"), 0600).error().display(), "Too many levels of symbolic links");
    // /dev/null opens without a system error, so this refusal is the regular-file check.
    EXPECT_EQ(open_for_append("/dev/null", 0600).error().display(), "not a regular file");
    EXPECT_EQ(open_for_append(at("a") + std::string("\0b", 2), 0600).error().display(),
              "path contains a NUL byte");
  });
  auto existing = open_for_append(at("real"), 0600);
  ASSERT_TRUE(existing);
  EXPECT_FALSE(existing->created);
  EXPECT_EQ(existing->size, 3u);
  // umask 022 turns the requested 0666 into 0644; unlike replace_file below, this mode is expected
  // to follow the umask.
  const mode_t old = ::umask(022);
  auto fresh = open_for_append(at("new"), 0666);
  ::umask(old);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->created);
  struct stat st{};
  ASSERT_EQ(::fstat(fresh->fd.get(), &st), 0);
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Returns the file's text, or the error text in angle brackets, so a failed read shows up inside
// the comparison message.
std::string content_of(const std::string& path) {
  auto text = read_file(path, 1 << 20);
  return text ? *text : "<" + text.error().display() + ">";
}

// Returns 0 when stat fails, a mode none of the checked files expects, so a missing file fails the
// mode checks.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Makes every open with O_TMPFILE fail as on a file system without anonymous files.
bool without_anonymous_files() {
#if defined(__x86_64__)
  // Syscalls from other architectures are allowed. For openat only, the filter tests the O_TMPFILE
  // bits other than O_DIRECTORY and answers EOPNOTSUPP when any is set. O_DIRECTORY is left out so
  // that ordinary directory opens pass; every other call falls through to the final allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),  // the flags' low half
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // PR_SET_NO_NEW_PRIVS must come first, because without it an unprivileged process may not
  // install a seccomp filter. Once installed, the filter stays for the rest of the process.
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  // On other architectures the caller's assertion on this result fails, rather than the fallback
  // run going unchecked.
  return false;
#endif
}

// Views the characters as bytes without copying, so the view is valid only while text's storage
// lives; here that storage is string literals.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST_F(Files, ReplaceWorksWithAndWithoutAnonymousFiles) {
  // true keeps O_TMPFILE usable, while false installs the filter first so replace_file has to go
  // through a named hidden temporary file.
  for (bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous file" : "hidden temporary name");
    in_child_with_deadline([&] {
      if (!anonymous) {
        ASSERT_TRUE(without_anonymous_files());
        // The filter holds: this is the path a file system without anonymous files takes.
        ASSERT_LT(::open(dir_.c_str(), O_TMPFILE | O_WRONLY, 0600), 0);
        ASSERT_EQ(errno, EOPNOTSUPP);
      }
      // Separate targets a and b keep the two runs apart, and the final listing expects exactly
      // these two names.
      const std::string path = at(anonymous ? "a" : "b");
      // What a save killed mid-write left beside the target; the next replace removes it.
      const std::string stale = at(anonymous ? ".a.tmp-0123456789ab" : ".b.tmp-0123456789ab");
      write(anonymous ? ".a.tmp-0123456789ab" : ".b.tmp-0123456789ab", "old secret");
      // umask 077 would strip group read from 0640, yet the mode is expected to be set exactly.
      const mode_t old = ::umask(077);
      auto created = replace_file(path, bytes("first"), 0640);
      ::umask(old);
      ASSERT_TRUE(created) << created.error().display();
      EXPECT_EQ(content_of(path), "first");
      EXPECT_EQ(mode_of(path), 0640u);  // as asked, whatever the umask
      // Replacing this 0604 file with a requested 0640 is expected to give 0600: only the bits set
      // in both the old and the requested mode remain (0604 & 0640 = 0600).
      ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
      ASSERT_TRUE(replace_file(path, bytes("second"), 0640));
      EXPECT_EQ(content_of(path), "second");
      EXPECT_EQ(mode_of(path), 0600u);  // never wider than before
      // The leftover with the hidden temporary name must be gone after the replace.
      EXPECT_FALSE(fs::exists(stale));
    });
  }
  // Checked after both runs: no temporary file from either path may remain beside a and b.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace ostrel::common
