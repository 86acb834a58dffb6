/*
 * Exposes a key directory to Python as PublicKeyDirectory. DirectoryRef holds either an in-memory
 * or a file-backed directory: each factory fills exactly one pointer and sets the other to null.
 * Operations common to both (fetch, length, is_empty and len()) go through self.directory().
 * insert and remove check for the in-memory backing and raise otherwise, while reload does nothing
 * without a file backing. Two static functions build the files the file factories read: an
 * unsigned JSON array of bundles, or a manifest signed with a root ML-DSA seed.
 */
#include "py/public_key_directory.hpp"

#include <string>

#include "pq/directory/signed_directory_manifest.hpp"
#include "py/bind/entry.hpp"
#include "py/blocking.hpp"
#include "py/interpreter_lock.hpp"
#include "py/public_key_bundle.hpp"

namespace ostrel::py {

namespace {

constexpr bind::Signature kInMemory{"PublicKeyDirectory.in_memory()", {bind::optional("bundles")}};
constexpr bind::Signature kFromFile{"PublicKeyDirectory.from_file()", {bind::required("path")}};
constexpr bind::Signature kFromSignedFile{
    "PublicKeyDirectory.from_signed_file()",
    {bind::required("path"), bind::required("root_ml_dsa_verifying_key")}};
constexpr bind::Signature kFetch{"PublicKeyDirectory.fetch()", {bind::required("key_id")}};
constexpr bind::Signature kInsert{"PublicKeyDirectory.insert()", {bind::required("bundle")}};
constexpr bind::Signature kRemove{"PublicKeyDirectory.remove()", {bind::required("key_id")}};
constexpr bind::NoParams kReload{"PublicKeyDirectory.reload()"};
constexpr bind::Signature kBuildUnsigned{"PublicKeyDirectory.build_unsigned_manifest()",
                                         {bind::required("bundles")}};
constexpr bind::Signature kBuildSigned{"PublicKeyDirectory.build_signed_manifest()",
                                       {bind::required("bundles"), bind::required("ml_dsa_signing_key")}};

// Copies each char into a byte vector, so manifests reach Python as bytes rather than str.
std::vector<std::uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// With no bundles argument the empty default is used, which gives an empty directory.
bind::PyResult<DirectoryRef> in_memory(bind::ArgsOf<kInMemory>& a) {
  auto bundles = a.get_or<std::vector<pq::PublicKeyBundle>>(0, {});
  if (!bundles) return bind::pending();
  return DirectoryRef{pq::InMemoryPublicKeyDirectory::from_bundles(*bundles), nullptr};
}

// Waits on: the file system, without the interpreter lock.
bind::PyResult<DirectoryRef> from_file(bind::ArgsOf<kFromFile>& a) {
  // path is moved into load_unsigned inside the lambda and not read again. A load failure is
  // reported as a Value error, like other bad-file cases in these bindings.
  auto path = a.get<std::string>(0);
  if (!path) return bind::pending();
  auto dir = unlocked([&] { return pq::FilePublicKeyDirectory::load_unsigned(std::move(*path)); });
  if (!dir) return bind::raise(bind::ErrorKind::Value, "directory load", dir.error());
  return DirectoryRef{nullptr, std::move(*dir)};
}

// Waits on: the file system, without the interpreter lock.
bind::PyResult<DirectoryRef> from_signed_file(bind::ArgsOf<kFromSignedFile>& a) {
  // Both arguments are converted before the lock is released. The path and the root key are then
  // moved into load_signed, which does the loading inside unlocked.
  auto path = a.get<std::string>(0);
  if (!path) return bind::pending();
  auto root = a.get<std::vector<std::uint8_t>>(1);
  if (!root) return bind::pending();
  auto dir =
      unlocked([&] { return pq::FilePublicKeyDirectory::load_signed(std::move(*path), std::move(*root)); });
  if (!dir) return bind::raise(bind::ErrorKind::Value, "directory load", dir.error());
  return DirectoryRef{nullptr, std::move(*dir)};
}

// Waits on: PublicKeyDirectory::fetch, which answers from memory at once for both backings.
bind::PyResult<pq::PublicKeyBundle> fetch(const DirectoryRef& self, bind::ArgsOf<kFetch>& a) {
  auto key_id = a.get<std::string>(0);
  if (!key_id) return bind::pending();
  auto bundle = wait_on_runtime(self.directory()->fetch(*key_id));
  if (!bundle) return bind::pending();
  if (!*bundle) return bind::raise(bind::ErrorKind::Value, "directory fetch", bundle->error());
  return std::move(**bundle);
}

// The bundle is converted before the backing is checked. A bad argument is therefore reported even
// on a file directory.
bind::PyResult<void> insert(const DirectoryRef& self, bind::ArgsOf<kInsert>& a) {
  auto bundle = a.get<pq::PublicKeyBundle>(0);
  if (!bundle) return bind::pending();
  if (!self.in_memory)
    return bind::raise(bind::ErrorKind::Value, "insert only supported on in-memory directories");
  self.in_memory->insert(std::move(*bundle));
  return {};
}

// The in-memory remove gives an optional. has_value turns it into True or False, so a missing id
// is not an error.
bind::PyResult<bool> remove(const DirectoryRef& self, bind::ArgsOf<kRemove>& a) {
  auto key_id = a.get<std::string_view>(0);
  if (!key_id) return bind::pending();
  if (!self.in_memory)
    return bind::raise(bind::ErrorKind::Value, "remove only supported on in-memory directories");
  return self.in_memory->remove(*key_id).has_value();
}

// Waits on: the file system, without the interpreter lock.
bind::PyResult<void> reload(const DirectoryRef& self) {
  if (!self.file) return {};
  auto r = unlocked([&] { return self.file->reload(); });
  if (!r) return bind::raise(bind::ErrorKind::Value, "directory reload", r.error());
  return {};
}

// A static function that uses no directory. Serialization failures are reported as Runtime errors.
bind::PyResult<std::vector<std::uint8_t>> build_unsigned_manifest(bind::ArgsOf<kBuildUnsigned>& a) {
  auto bundles = a.get<std::vector<pq::PublicKeyBundle>>(0);
  if (!bundles) return bind::pending();
  auto json = pq::bundles_to_json(*bundles);
  if (!json) return bind::raise(bind::ErrorKind::Runtime, "serialize bundles", json.error());
  return text_bytes(*json);
}

// The seed is read into common::SecureBytes and passed to the signer as a span. A failure to build
// the manifest is a Runtime error, and the manifest's JSON is returned as bytes.
bind::PyResult<std::vector<std::uint8_t>> build_signed_manifest(bind::ArgsOf<kBuildSigned>& a) {
  auto bundles = a.get<std::vector<pq::PublicKeyBundle>>(0);
  if (!bundles) return bind::pending();
  auto seed = a.get<common::SecureBytes>(1);
  if (!seed) return bind::pending();
  auto manifest = pq::build_signed_manifest(*bundles, seed->span());
  if (!manifest) return bind::raise(bind::ErrorKind::Runtime, "build manifest", manifest.error());
  return text_bytes(manifest->to_json());
}

// Both properties derive from len(), so an empty directory reads as length 0 and is_empty True.
std::size_t length(const DirectoryRef& self) { return self.directory()->len(); }
bool is_empty(const DirectoryRef& self) { return self.directory()->len() == 0; }

std::string repr_text(const DirectoryRef& self) {
  return std::string("PublicKeyDirectory(kind=") + (self.in_memory ? "in_memory" : "file") +
         ", length=" + std::to_string(self.directory()->len()) + ")";
}

// Unlike the methods above, this slot is not wrapped by bind::method, so it does that wrapper's
// work by hand. It takes a shared borrow on the instance before reading it, and returns -1,
// CPython's error value for a length slot, when the borrow is refused. It also catches every C++
// exception and turns it into a Python error, because an exception leaving a noexcept function
// would call std::terminate.
Py_ssize_t len_slot(PyObject* self) noexcept {
  try {
    auto* inst = bind::instance<DirectoryRef>(self);
    auto borrow = bind::SharedBorrow::acquire(inst->borrow);
    if (!borrow) return -1;
    return static_cast<Py_ssize_t>(inst->value.directory()->len());
  } catch (...) {
    bind::set_from_current_exception();
    return -1;
  }
}

// METH_STATIC entries get neither cls nor self, which matches the builder functions being free of
// any directory.
PyMethodDef methods[] = {
    {"in_memory", bind::as_method(&bind::function<kInMemory, &in_memory>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "in_memory($cls, bundles=...)\n--\n\nA directory held in memory, changed with insert and remove."},
    {"from_file", bind::as_method(&bind::function<kFromFile, &from_file>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_file($cls, path)\n--\n\nA directory over a JSON file holding an array of public bundles "
     "(unsigned)."},
    {"from_signed_file", bind::as_method(&bind::function<kFromSignedFile, &from_signed_file>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_signed_file($cls, path, root_ml_dsa_verifying_key)\n--\n\nA directory over a manifest whose "
     "ML-DSA-65 "
     "signature must verify under the pinned root key, at load and at every reload."},
    {"fetch", bind::as_method(&bind::method<DirectoryRef, kFetch, &fetch>), METH_FASTCALL | METH_KEYWORDS,
     "fetch($self, key_id)\n--\n\nThe bundle published under key_id."},
    {"insert", bind::as_method(&bind::method<DirectoryRef, kInsert, &insert>), METH_FASTCALL | METH_KEYWORDS,
     "insert($self, bundle)\n--\n\nAdds or replaces the bundle under its id (in-memory directories only)."},
    {"remove", bind::as_method(&bind::method<DirectoryRef, kRemove, &remove>), METH_FASTCALL | METH_KEYWORDS,
     "remove($self, key_id)\n--\n\nRemoves the bundle; False when there was none (in-memory directories "
     "only)."},
    {"reload", bind::as_method(&bind::method<DirectoryRef, kReload, &reload>), METH_FASTCALL | METH_KEYWORDS,
     "reload($self)\n--\n\nRe-reads a file directory; on failure the previous contents stay in force."},
    {"build_unsigned_manifest", bind::as_method(&bind::function<kBuildUnsigned, &build_unsigned_manifest>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "build_unsigned_manifest(bundles)\n--\n\nThe JSON array of the bundles, loadable with from_file."},
    {"build_signed_manifest", bind::as_method(&bind::function<kBuildSigned, &build_signed_manifest>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "build_signed_manifest(bundles, ml_dsa_signing_key)\n--\n\nA manifest over the bundles signed with the "
     "root's 32-byte ML-DSA-65 seed, loadable with from_signed_file."},
    {nullptr, nullptr, 0, nullptr},
};

// Computed on each read from the current backing, so a reload can change the values.
PyGetSetDef properties[] = {
    bind::property("length", &bind::computed<DirectoryRef, &length>, "Number of bundles."),
    bind::property("is_empty", &bind::computed<DirectoryRef, &is_empty>,
                   "Whether the directory holds no bundle."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

}  // namespace ostrel::py

// Registering len_slot makes len() work on instances, alongside the length property.
PyObject* ostrel::py::bind::ClassInfo<ostrel::py::DirectoryRef>::create_type() {
  return make_class<py::DirectoryRef>({
      .qualified_name = "builtins.PublicKeyDirectory",
      .doc = "Maps key ids to the PublicKeyBundles of the signers whose tokens a service accepts: held in "
             "memory, or loaded from a file (unsigned, or signed by a pinned root key).",
      .methods = py::methods,
      .getset = py::properties,
      .repr = &repr<py::DirectoryRef, &py::repr_text>,
      .len = &py::len_slot,
  });
}
