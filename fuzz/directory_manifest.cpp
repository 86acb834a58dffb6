// The signed directory manifest, as a directory file signed by a root key. Properties: a manifest
// that reads is written back as JSON that reads to an equal manifest, and writing that one gives
// the same text; a file that a directory pinned to the fixed root key loads holds the fixed
// manifest (bundle text and signature), and the directory then serves exactly its bundles.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pq/directory/file_public_key_directory.hpp"
#include "pq/directory/signed_directory_manifest.hpp"
#include "support/check.hpp"
#include "support/signed_objects.hpp"

namespace {

using ostrel::pq::SignedDirectoryManifest;

// The directory reads only files: one per process, rewritten for every input that parses.
struct Fixture {
  SignedDirectoryManifest original = ostrel::fuzz::directory_manifest();
  std::vector<std::uint8_t> root = ostrel::fuzz::fixed_keypair().ml_dsa_verifying_key;
  std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/ostrel-fuzz-manifest-XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    OSTREL_FUZZ_CHECK(fd >= 0, "cannot create the manifest file");
    ::close(fd);
    return tmpl;
  }();
  // A property over loaded files means nothing unless the fixed manifest loads.
  Fixture() {
    const std::string text = original.to_json();
    write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    OSTREL_FUZZ_CHECK(ostrel::pq::FilePublicKeyDirectory::load_signed(path, root).has_value(),
                      "the fixed manifest does not load");
  }
  ~Fixture() { ::unlink(path.c_str()); }

  void write(const std::uint8_t* data, std::size_t size) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    OSTREL_FUZZ_CHECK(fd >= 0, "cannot open the manifest file");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      OSTREL_FUZZ_CHECK(n > 0, "cannot write the manifest file");
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fx;
  const auto first = SignedDirectoryManifest::from_json({reinterpret_cast<const char*>(data), size});
  if (!first) {
    OSTREL_FUZZ_CHECK(!first.error().display().empty(), "a refusal without a text");
    return 0;
  }
  const std::string written = first->to_json();
  const auto second = SignedDirectoryManifest::from_json(written);
  OSTREL_FUZZ_CHECK(second.has_value(), "written manifest refused");
  OSTREL_FUZZ_CHECK(*second == *first, "written manifest reads back different");
  OSTREL_FUZZ_CHECK(second->to_json() == written, "writing not stable");

  fx.write(data, size);
  const auto directory = ostrel::pq::FilePublicKeyDirectory::load_signed(fx.path, fx.root);
  if (!directory) {
    OSTREL_FUZZ_CHECK(!directory.error().display().empty(), "a refusal without a text");
    return 0;
  }
  OSTREL_FUZZ_CHECK(*first == fx.original, "an altered manifest loads");
  const auto bundles = ostrel::fuzz::manifest_bundles();
  OSTREL_FUZZ_CHECK((*directory)->len() == bundles.size(), "the directory holds other bundles");
  for (const auto& b : bundles) {
    const auto found = (*directory)->lookup(b.id);
    OSTREL_FUZZ_CHECK(found && *found == b, "the directory serves another bundle");
  }
  return 0;
}
