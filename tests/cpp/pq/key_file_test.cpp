#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pq/ostrel_key_pair.hpp"
#include "pq/pq_test_support.hpp"

namespace ostrel::pq {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::other_keypair;
using testing::shared_keypair;

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-keyfile-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "key.otsk").string();
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Only the key file itself: no temporary file may be left behind.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
  std::string path_;
};

constexpr uid_t kNobody = 65534;

// Runs `body` in a child process without root's right to write anything, so permission
// refusals show as they do for an ordinary user; returns whether `body` returned true.
template <class F>
bool as_unprivileged(F body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(KeyFile, NewFileIsOwnerOnlyWhateverTheUmask) {
  const mode_t old = ::umask(0);
  auto r = shared_keypair().save_to_file(path_);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(entries(), 1u);
  auto back = OstrelKeyPair::load_from_file(path_);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->public_keys(), shared_keypair().public_keys());
}

TEST_F(KeyFile, ExistingModeIsNarrowedToOwnerReadWrite) {
  for (auto [before, after] : {std::pair{0644u, 0600u}, std::pair{0666u, 0600u}, std::pair{0200u, 0200u}}) {
    {
      std::ofstream(path_) << "old";
    }
    ASSERT_EQ(::chmod(path_.c_str(), before), 0);
    auto r = shared_keypair().save_to_file(path_);
    ASSERT_TRUE(r) << before << ": " << r.error().display();
    EXPECT_EQ(mode_of(path_), after) << std::oct << before;
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
    fs::remove(path_);
  }
}

TEST_F(KeyFile, ReadOnlyFileIsRefusedAtOpen) {
  ASSERT_TRUE(other_keypair().save_to_file(path_));
  ASSERT_EQ(::chmod(path_.c_str(), 0400), 0);
  ASSERT_EQ(::chown(path_.c_str(), ::geteuid() == 0 ? kNobody : ::geteuid(), static_cast<gid_t>(-1)), 0);
  const std::string expected = "serialization error: open key file " + path_ + ": Permission denied";
  EXPECT_TRUE(as_unprivileged([&] { return error_text(shared_keypair().save_to_file(path_)) == expected; }));
  EXPECT_EQ(mode_of(path_), 0400u);
  auto still = OstrelKeyPair::load_from_file(path_);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->id, other_keypair().id);
}

TEST_F(KeyFile, FailedWriteLeavesThePreviousKey) {
  ASSERT_TRUE(other_keypair().save_to_file(path_));
  // A file size limit below the blob makes the write itself fail halfway, as a full disk would.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = shared_keypair().save_to_file(path_);
    const std::string text = error_text(r);
    const bool as_expected = text.starts_with("serialization error: write key file " + path_ + ": ");
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not fail with the write error";
  auto still = OstrelKeyPair::load_from_file(path_);
  ASSERT_TRUE(still) << still.error().display();
  EXPECT_EQ(still->id, other_keypair().id);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(KeyFile, UnwritableDirectoryLeavesThePreviousKey) {
  ASSERT_TRUE(other_keypair().save_to_file(path_));
  // The key file itself stays writable: only a replacement beside it cannot be created.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path_.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  } else {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const std::string expected = "serialization error: open key file " + path_ + ": Permission denied";
  EXPECT_TRUE(as_unprivileged([&] { return error_text(shared_keypair().save_to_file(path_)) == expected; }));
  fs::permissions(dir_, fs::perms::owner_all);
  auto still = OstrelKeyPair::load_from_file(path_);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->id, other_keypair().id);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(KeyFile, ReplacingKeepsASymbolicLink) {
  const std::string real = (dir_ / "real.otsk").string();
  ASSERT_TRUE(other_keypair().save_to_file(real));
  fs::create_symlink(real, path_);
  ASSERT_TRUE(shared_keypair().save_to_file(path_));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(OstrelKeyPair::load_from_file(real)->id, shared_keypair().id);
}

TEST_F(KeyFile, APathWithANulByteIsRefused) {
  // Cut at the NUL, the path would name the file "key.otsk".
  const std::string with_nul = path_ + std::string("\0.bak", 5);
  EXPECT_EQ(error_text(shared_keypair().save_to_file(with_nul)),
            "serialization error: open key file " + with_nul + ": path contains a NUL byte");
  EXPECT_EQ(entries(), 0u);
  ASSERT_TRUE(shared_keypair().save_to_file(path_));
  EXPECT_EQ(error_text(OstrelKeyPair::load_from_file(with_nul)),
            "serialization error: read key file " + with_nul + ": path contains a NUL byte");
}

TEST_F(KeyFile, ATargetThatIsNotARegularFileIsRefusedAndKept) {
  const std::string fifo = (dir_ / "key.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link_to_fifo = (dir_ / "link").string();
  fs::create_symlink(fifo, link_to_fifo);
  const std::string subdir = (dir_ / "sub").string();
  fs::create_directory(subdir);
  std::vector<std::pair<std::string, std::string>> cases = {
      {fifo, "not a regular file"},  // with a reader waiting, the key would have gone down the pipe
      {link_to_fifo, "not a regular file"},
      {subdir, "Is a directory"},
  };
  // A device node of our own: as root, the save once replaced a system device with a key file.
  const std::string device = (dir_ / "null").string();
  if (::geteuid() == 0 && ::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
    cases.emplace_back(device, "not a regular file");
  }
  for (const auto& [target, reason] : cases) {
    EXPECT_EQ(error_text(shared_keypair().save_to_file(target)),
              "serialization error: open key file " + target + ": " + reason);
  }
  struct stat st{};
  EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(link_to_fifo));
  EXPECT_TRUE(fs::is_directory(subdir));
  if (cases.size() == 4) {
    EXPECT_TRUE(::lstat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode));
  }
  EXPECT_EQ(entries(), cases.size());  // nothing was left beside them
}

TEST_F(KeyFile, KilledWhileSavingLeavesNoSecretBehind) {
  ASSERT_TRUE(other_keypair().save_to_file(path_));
  const OstrelKeyPair& saved = shared_keypair();  // made here, not once per child
  std::mt19937 rng(::getpid());
  for (int round = 0; round < 15; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)saved.save_to_file(path_);
    }
    ::usleep(2000 + rng() % 20000);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  // The secret is written to a file without a name; it gets one for the two calls before the
  // rename, so only the last kill can have left one, and the next save removes it.
  EXPECT_LE(entries(), 2u);
  auto back = OstrelKeyPair::load_from_file(path_);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(back->id == saved.id || back->id == other_keypair().id);
  ASSERT_TRUE(other_keypair().save_to_file(path_));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"key.otsk"});
}

TEST_F(KeyFile, ConcurrentSavesAllSucceedAndLeaveOneFile) {
  // A save removes the temporary names that crashed saves left: never one another save still uses.
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> savers;
    for (int t = 0; t < 4; ++t) {
      savers.emplace_back([&, t] {
        const OstrelKeyPair& kp = t % 2 ? shared_keypair() : other_keypair();
        for (int i = 0; i < 25; ++i) failures += !kp.save_to_file(path_).has_value();
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(OstrelKeyPair::load_from_file(path_));
}

TEST_F(KeyFile, LoadFailuresNameTheFile) {
  auto missing = OstrelKeyPair::load_from_file(path_);
  EXPECT_EQ(error_text(missing),
            "serialization error: read key file " + path_ + ": No such file or directory");
  {
    std::ofstream(path_) << "OTPB\x01{}";
  }
  EXPECT_EQ(error_text(OstrelKeyPair::load_from_file(path_)),
            "serialization error: keypair magic mismatch (not a OTSK blob)");
  auto dir = OstrelKeyPair::load_from_file(dir_.string());
  EXPECT_TRUE(error_text(dir).starts_with("serialization error: read key file ")) << error_text(dir);
}

TEST_F(KeyFile, EndlessAndOversizedInputsAreRefusedWithoutReadingThemWhole) {
  const std::string fifo = (dir_ / "key.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(path_).close();
  fs::resize_file(path_, (std::size_t{1} << 20) + 1);  // sparse, just over the bound
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},  // no writer: opening it must not wait for one
      {dir_.string(), "not a regular file"},
      {path_, "larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(OstrelKeyPair::load_from_file(c.path)),
              "serialization error: read key file " + c.path + ": " + c.reason);
  }
}

}  // namespace
}  // namespace ostrel::pq
