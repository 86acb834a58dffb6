#include "common/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "child_with_deadline.hpp"

namespace ostrel::common {
namespace {

namespace fs = std::filesystem;
using testing::in_child_with_deadline;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-files-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(at(name)) << text; }

  fs::path dir_;
};

TEST_F(Files, ReadRefusesWhatIsNotABoundedRegularFile) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  write("limit", std::string(100, 'x'));
  write("over", std::string(101, 'x'));
  fs::create_symlink(at("limit"), at("link"));
  struct Case {
    std::string path;
    std::optional<FileError::Kind> kind;  // none: read whole
    std::string text = {};
    bool directory = false;
  };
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
  in_child_with_deadline([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      auto text = read_file(c.path, 100);
      auto secret = read_secret_file(c.path, 100);
      if (!c.kind) {
        ASSERT_TRUE(text) << text.error().display();
        ASSERT_TRUE(secret) << secret.error().display();
        EXPECT_EQ(*text, std::string(100, 'x'));
        EXPECT_EQ(std::string(secret->span().begin(), secret->span().end()), *text);
        continue;
      }
      ASSERT_FALSE(text);
      ASSERT_FALSE(secret);
      EXPECT_EQ(text.error().kind, *c.kind);
      EXPECT_EQ(text.error().display(), c.text);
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
  const FileError cuts[] = {read_file("/proc/self/maps", 100).error(),
                            read_secret_file("/proc/self/maps", 100).error()};
  for (const FileError& cut : cuts) {
    EXPECT_EQ(cut.kind, FileError::Kind::TooLarge);
    EXPECT_EQ(cut.size, 101u);  // never more read than one byte past the bound
  }
  write("empty", "");
  auto empty = read_secret_file(at("empty"), 100);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Files, AppendOpensOnlyARegularFileAndNeverBlocks) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  write("real", "abc");
  fs::create_symlink(at("real"), at("link"));
  in_child_with_deadline([&] {
    EXPECT_EQ(open_for_append(at("fifo"), 0600).error().display(), "No such device or address");
    EXPECT_EQ(open_for_append(at("link"), 0600).error().display(), "Too many levels of symbolic links");
    EXPECT_EQ(open_for_append("/dev/null", 0600).error().display(), "not a regular file");
    EXPECT_EQ(open_for_append(at("a") + std::string("\0b", 2), 0600).error().display(),
              "path contains a NUL byte");
  });
  auto existing = open_for_append(at("real"), 0600);
  ASSERT_TRUE(existing);
  EXPECT_FALSE(existing->created);
  EXPECT_EQ(existing->size, 3u);
  const mode_t old = ::umask(022);
  auto fresh = open_for_append(at("new"), 0666);
  ::umask(old);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->created);
  struct stat st{};
  ASSERT_EQ(::fstat(fresh->fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace ostrel::common
