/*
 * Gives Python SignedAuditChain, a chain of signed audit entries held in memory, together with
 * static checks of exported JSON lines and a private function for the command line. An instance
 * holds the shared native chain and the hybrid flag it signs with. Append, export, prune and query
 * go straight to the chain, with signing, export and verification run through unlocked. The static
 * checks read their inputs with the lock held, pin every bytes object or reader with a Ref, then
 * run the native check unlocked. report and failure_text turn a LogCheckFailure into a ValueError,
 * while check_segments turns it into a tuple instead.
 */
#include "py/signed_audit_chain.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pq/audit/log_check.hpp"
#include "pq/audit/verify.hpp"
#include "py/audit_entry.hpp"
#include "py/bind/entry.hpp"
#include "py/interpreter_lock.hpp"
#include "py/ostrel_key_pair.hpp"
#include "py/public_key_bundle.hpp"

namespace ostrel::py {

// Every JSON-lines result goes through here. The text becomes a bytes object of exactly its
// length, so zero bytes inside it are kept.
PyObject* jsonl_to_py(const std::string& text) {
  return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

namespace {

using pq::audit::AuditEntry;
using pq::audit::SignedAuditChain;

// hybrid is optional and defaults to True in construct. The same flag picks the signer and is
// stored on the instance for verify.
constexpr bind::Signature kNew{"SignedAuditChain.__new__()",
                               {bind::required("keypair"), bind::optional("hybrid")}};
constexpr bind::Signature kAppend{"SignedAuditChain.append()", {bind::required("entry")}};
constexpr bind::NoParams kExportJsonl{"SignedAuditChain.export_jsonl()"};
constexpr bind::Signature kPruneBefore{"SignedAuditChain.prune_before()", {bind::required("before")}};
constexpr bind::Signature kEntriesSince{"SignedAuditChain.entries_since_jsonl()", {bind::required("from")}};
constexpr bind::Signature kVerify{"SignedAuditChain.verify()", {bind::required("public_keys")}};
constexpr bind::Signature kVerifyJsonl{
    "SignedAuditChain.verify_jsonl()",
    {bind::required("data"), bind::required("public_keys"), bind::optional("hybrid")}};
constexpr bind::Signature kVerifyJsonlSegments{
    "SignedAuditChain.verify_jsonl_segments()",
    {bind::required("segments"), bind::required("public_keys"), bind::optional("hybrid")}};

bind::PyResult<AuditChainRef> construct(bind::ArgsOf<kNew>& a) {
  auto keypair = a.get<bind::Borrowed<KeyPairRef>>(0);
  if (!keypair) return bind::pending();
  auto hybrid = a.get_or<bool>(1, true);
  if (!hybrid) return bind::pending();
  // The flag is stored beside the chain because verify needs it to build a matching Verifier;
  // is_hybrid reads it too.
  return AuditChainRef{
      std::make_shared<SignedAuditChain>(pq::Signer::from_keypair(*keypair->get().keypair, *hybrid)),
      *hybrid};
}

// Signs without the interpreter lock: appends from several Python threads sign on several cores.
bind::PyResult<std::uint64_t> append(const AuditChainRef& self, bind::ArgsOf<kAppend>& a) {
  auto entry = a.get<bind::Borrowed<AuditEntry>>(0);
  if (!entry) return bind::pending();
  // The entry is immutable and kept alive by the call's arguments.
  auto appended = unlocked([&]() -> common::Result<std::uint64_t, pq::PqError> {
    // The length is read in the same unlocked call, right after the append. Appends run on other
    // threads meanwhile, so the returned length may also count theirs.
    auto r = self.chain->append(entry->get());
    // The error is moved out so that the PyResult below can raise it with the "append failed"
    // prefix.
    if (!r) return std::unexpected(std::move(r.error()));
    return self.chain->len();
  });
  if (!appended) return bind::raise(bind::ErrorKind::Runtime, "append failed", appended.error());
  return *appended;
}

PyObject* export_jsonl(const AuditChainRef& self) {
  // The export runs unlocked. This function returns a PyObject* rather than a PyResult, so an
  // error is raised here and null is returned.
  auto text = unlocked([&] { return self.chain->export_jsonl(); });
  if (!text) {
    bind::raise(bind::ErrorKind::Runtime, "export", text.error());
    return nullptr;
  }
  return jsonl_to_py(*text);
}

bind::PyResult<std::uint64_t> prune_before(const AuditChainRef& self, bind::ArgsOf<kPruneBefore>& a) {
  auto before = a.get<std::uint64_t>(0);
  if (!before) return bind::pending();
  // Runs with the lock held, unlike the export and verification calls, and returns the count the
  // chain reports.
  return self.chain->prune_before(*before);
}

PyObject* entries_since_jsonl(const AuditChainRef& self, bind::ArgsOf<kEntriesSince>& a) {
  auto from = a.get<std::uint64_t>(0);
  if (!from) return nullptr;
  // A refusal from entries_since comes from the caller's index, so it is a ValueError. Only the
  // formatting below runs without the lock.
  auto entries = self.chain->entries_since(*from);
  if (!entries) {
    bind::raise(bind::ErrorKind::Value, "entries_since failed", entries.error());
    return nullptr;
  }
  auto text = unlocked([&] { return pq::audit::export_jsonl(*entries); });
  if (!text) {
    bind::raise(bind::ErrorKind::Runtime, "export", text.error());
    return nullptr;
  }
  return jsonl_to_py(*text);
}

// The entries are copied and checked, signatures on every core, without the interpreter lock.
bind::PyResult<void> verify(const AuditChainRef& self, bind::ArgsOf<kVerify>& a) {
  auto keys = a.get<bind::Borrowed<pq::PublicKeyBundle>>(0);
  if (!keys) return bind::pending();
  // The Verifier is built with the lock held, in the mode stored at construction rather than one
  // chosen by the caller.
  const pq::Verifier verifier = pq::Verifier::from_bundle(keys->get(), self.hybrid);
  auto checked = unlocked([&] {
    const auto entries = self.chain->entries();
    return pq::audit::verify_chain(entries, verifier);
  });
  // A chain that does not verify is reported as ValueError, with the chain's own error text after
  // the prefix.
  if (!checked)
    return bind::raise(bind::ErrorKind::Value, "audit chain verification failed", checked.error());
  return {};
}

// hybrid=None stands for the log's own mode. Read by hand: std::optional<bool> inside a PyResult
// trips a false maybe-uninitialized warning of GCC 12 at -O3.
bind::PyResult<void> read_hybrid(PyObject* obj, std::optional<bool>& out) {
  // Reset first, so that out is empty on every early return, including a failed conversion.
  out.reset();
  // A null pointer counts as not given, the same as None.
  if (obj == nullptr || obj == Py_None) return {};
  auto flag = bind::bool_from_py(obj);
  if (!flag) {
    // The argument name is added to the conversion error, so the message points at hybrid.
    bind::prefix_argument_error("hybrid");
    return bind::pending();
  }
  out = *flag;
  return {};
}

using LogCheck = common::Result<std::uint64_t, pq::audit::LogCheckFailure>;

// The ValueError text of a failed check.
std::string failure_text(const pq::audit::LogCheckFailure& f) {
  using Stage = pq::audit::LogCheckFailure::Stage;
  // ModeMismatch carries a ready message of its own. The other stages put a fixed prefix before
  // the error's display text.
  switch (f.stage) {
    case Stage::Parse:
      return "audit chain parse failed: " + f.error.display();
    case Stage::ModeMismatch:
      return f.message;
    case Stage::Verification:
      return "audit chain verification failed: " + f.error.display();
    case Stage::Stopped:
      return "audit chain check stopped";
  }
  // Reached only for a stage value that the switch does not name.
  return "audit chain check failed";
}

// verify_jsonl and verify_jsonl_segments give the check no progress callback. A Stopped result is
// therefore raised as a fault rather than as a ValueError about the log.
bind::PyResult<std::uint64_t> report(LogCheck r) {
  if (r) return *r;
  if (r.error().stage == pq::audit::LogCheckFailure::Stage::Stopped) {
    return bind::raise(bind::ErrorKind::Fault, "audit log check stopped without a progress callback");
  }
  return bind::raise(bind::ErrorKind::Value, failure_text(r.error()));
}

// The pieces of a `segments` argument, each held by a reference of ours while the lock is let
// go: the sequence itself could be changed by another thread meanwhile.
struct HeldSegments {
  // held keeps each item alive, and texts point into those items' buffers. Both vectors must keep
  // the same items for as long as texts is used.
  std::vector<bind::Ref> held;
  std::vector<std::string_view> texts;
};

bind::PyResult<void> read_segments(PyObject* segments, HeldSegments& out) {
  auto n = bind::sequence_length(segments);
  if (!n) {
    bind::prefix_argument_error("segments");
    return bind::pending();
  }
  // The length is read once. If the sequence shrinks meanwhile, PySequence_GetItem fails and the
  // read ends with an error.
  out.held.reserve(static_cast<std::size_t>(*n));
  out.texts.reserve(static_cast<std::size_t>(*n));
  for (Py_ssize_t i = 0; i < *n; ++i) {
    bind::Ref item = bind::Ref::steal(PySequence_GetItem(segments, i));
    if (!item) return bind::pending();
    auto bytes = exact_bytes_argument(item.get(), "segments");
    if (!bytes) return bind::pending();
    // The view is taken before the Ref is moved into held. Moving the Ref does not move the bytes
    // object, so the view stays valid.
    out.texts.emplace_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    out.held.push_back(std::move(item));
  }
  return {};
}

// The bytes are read in place (they are immutable and held by the call), without the
// interpreter lock.
bind::PyResult<std::uint64_t> verify_jsonl(bind::ArgsOf<kVerifyJsonl>& a) {
  // Arguments are read in order, data first, and the first bad one ends the call.
  auto data = exact_bytes_argument(a.raw(0), "data");
  if (!data) return bind::pending();
  auto keys = a.get<bind::Borrowed<pq::PublicKeyBundle>>(1);
  if (!keys) return bind::pending();
  std::optional<bool> hybrid;
  if (!read_hybrid(a.raw(2), hybrid)) return bind::pending();
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  // check_jsonl gives the entry count or a LogCheckFailure, and report turns either one into the
  // Python result.
  return report(unlocked([&] { return pq::audit::check_jsonl(text, keys->get(), hybrid); }));
}

bind::PyResult<std::uint64_t> verify_jsonl_segments(bind::ArgsOf<kVerifyJsonlSegments>& a) {
  // segments must outlive the unlocked call, because its texts point into the objects it holds.
  HeldSegments segments;
  if (!read_segments(a.raw(0), segments)) return bind::pending();
  auto keys = a.get<bind::Borrowed<pq::PublicKeyBundle>>(1);
  if (!keys) return bind::pending();
  std::optional<bool> hybrid;
  if (!read_hybrid(a.raw(2), hybrid)) return bind::pending();
  return report(
      unlocked([&] { return pq::audit::check_jsonl_segments(segments.texts, keys->get(), hybrid); }));
}

// The command line's audit check: verify_jsonl_segments with a progress callback and an answer
// instead of an exception, so that a failure can be shown with the file and line it is on.
constexpr bind::Signature kCheckSegments{"_check_audit_segments()",
                                         {bind::required("segments"), bind::required("public_keys"),
                                          bind::optional("hybrid"), bind::optional("progress")}};

// (stage, message, segment, line, index or None, reason): the failure as the command line shows it.
PyObject* failure_tuple(const pq::audit::LogCheckFailure& f) {
  using Stage = pq::audit::LogCheckFailure::Stage;
  // The entry index is filled in only when the error says the chain is broken, and never for a
  // mode mismatch, whose details are in message rather than in error. Otherwise the tuple holds
  // None.
  const bool broken = f.stage != Stage::ModeMismatch && f.error.kind == pq::PqError::Kind::ChainBroken;
  // Stopped is not named here, because check_segments handles it before building this tuple; the
  // remaining stages map to three strings.
  const char* stage = f.stage == Stage::Parse          ? "parse"
                      : f.stage == Stage::ModeMismatch ? "mode"
                                                       : "verification";
  const std::string message = failure_text(f);
  // reason is the error's plain text rather than its display text, and it has no prefix. message
  // is the full ValueError text.
  const std::string reason = f.stage == Stage::ModeMismatch ? f.message : f.error.text;
  bind::Ref index =
      broken ? bind::Ref::steal(PyLong_FromUnsignedLongLong(f.error.index)) : bind::Ref::borrow(Py_None);
  bind::Ref message_text = bind::Ref::steal(bind::str_to_py(message));
  bind::Ref reason_text = bind::Ref::steal(bind::str_to_py(reason));
  // Any failed conversion returns null, and the Refs release whatever was made.
  if (!index || !message_text || !reason_text) return nullptr;
  // segment goes out as a Py_ssize_t (n) and line as an unsigned long long (K), matching the
  // casts.
  return Py_BuildValue("(sOnKOO)", stage, message_text.get(), static_cast<Py_ssize_t>(f.segment),
                       static_cast<unsigned long long>(f.line), index.get(), reason_text.get());
}

// A piece the command line reads as the check goes: `read(n)` gives bytes, at most n of them,
// and b"" at the end. Called with the lock taken back; an exception stops the check and stays
// set for the caller. Once the interpreter is exiting the check stops, as with the progress callback.
pq::audit::LogCheckSource read_through(PyObject* read) {
  // read is captured as a raw pointer. The Ref in HeldPieces::readers keeps it alive for as long
  // as the returned function can be called.
  return [read](std::span<char> into) -> std::optional<std::size_t> {
    PythonCall call;
    // An empty optional, returned here and on every failed read, is what stops the check.
    if (!call.entered()) return std::nullopt;
    std::optional<std::size_t> got;
    // Asks for exactly into.size() bytes; e.g. a buffer of 65536 bytes gives read(65536).
    bind::Ref chunk =
        bind::Ref::steal(PyObject_CallFunction(read, "n", static_cast<Py_ssize_t>(into.size())));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (!chunk) {
      // the exception stays set
    } else if (!PyBytes_Check(chunk.get()) || PyBytes_AsStringAndSize(chunk.get(), &data, &size) < 0) {
      // A non-bytes answer raises a type error unless an error is already set; e.g. a file opened
      // in text mode answers with str.
      if (PyErr_Occurred() == nullptr) bind::wrong_type(chunk.get(), "PyBytes");
    } else if (static_cast<std::size_t>(size) > into.size()) {
      // A longer answer would not fit in into, so it is refused before any copy.
      bind::raise(bind::ErrorKind::Value, "read() gave more bytes than asked for");
    } else {
      std::copy_n(data, size, into.data());
      got = static_cast<std::size_t>(size);
    }
    // The chunk's reference is dropped while call still holds the lock.
    chunk = bind::Ref();
    return got;
  };
}

// The pieces of the command line's check: bytes, or objects with a `read` method (files), each
// held by a reference of ours while the lock is let go.
struct HeldPieces {
  // held keeps each item and readers each bound read method. pieces holds views into bytes items,
  // or functions that use a reader, so neither vector may be cleared before pieces is done with.
  std::vector<bind::Ref> held;
  std::vector<bind::Ref> readers;
  std::vector<pq::audit::LogPiece> pieces;
};

bind::PyResult<void> read_pieces(PyObject* segments, HeldPieces& out) {
  auto n = bind::sequence_length(segments);
  if (!n) {
    bind::prefix_argument_error("segments");
    return bind::pending();
  }
  for (Py_ssize_t i = 0; i < *n; ++i) {
    bind::Ref item = bind::Ref::steal(PySequence_GetItem(segments, i));
    if (!item) return bind::pending();
    // Anything that is not bytes but has a read attribute is treated as a reader, e.g. a file
    // opened in binary mode; everything else must be exact bytes.
    if (!PyBytes_Check(item.get()) && PyObject_HasAttrString(item.get(), "read")) {
      bind::Ref read = bind::Ref::steal(PyObject_GetAttrString(item.get(), "read"));
      if (!read) return bind::pending();
      // The function gets the raw pointer, then the Ref is moved into readers. The object stays
      // the same, so the pointer remains valid.
      out.pieces.emplace_back(read_through(read.get()));
      out.readers.push_back(std::move(read));
    } else {
      auto bytes = exact_bytes_argument(item.get(), "segments");
      if (!bytes) return bind::pending();
      out.pieces.emplace_back(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    out.held.push_back(std::move(item));
  }
  return {};
}

// (mode, last index, last hash) of a log that verified, or None when it holds no entry.
PyObject* head_tuple(const pq::audit::LogCheckSummary& s) {
  // A log with no entry has no mode and answers None rather than a tuple.
  if (!s.mode) Py_RETURN_NONE;
  bind::Ref hash = bind::Ref::steal(bind::str_to_py(s.last_hash));
  if (!hash) return nullptr;
  // The mode becomes "hybrid" or "pq-only"; last_index goes out as an unsigned long long (K).
  return Py_BuildValue("(sKO)", *s.mode == pq::audit::ChainMode::Hybrid ? "hybrid" : "pq-only",
                       static_cast<unsigned long long>(s.last_index), hash.get());
}

PyObject* check_segments(bind::ArgsOf<kCheckSegments>& a) {
  HeldPieces pieces;
  if (!read_pieces(a.raw(0), pieces)) return nullptr;
  auto keys = a.get<bind::Borrowed<pq::PublicKeyBundle>>(1);
  if (!keys) return nullptr;
  std::optional<bool> hybrid;
  if (!read_hybrid(a.raw(2), hybrid)) return nullptr;
  // A missing argument (null) and None both leave callback null, so no progress function is set.
  PyObject* callback = a.raw(3) == Py_None ? nullptr : a.raw(3);
  pq::audit::LogCheckProgress progress;
  if (callback != nullptr) {
    // Runs on this thread between windows of lines, with the lock taken back for the call; an
    // exception (Ctrl-C included) stops the check and stays set for the caller. Once the
    // interpreter is exiting the check stops: its result can no longer be handed back.
    progress = [callback](std::size_t segment, std::size_t bytes_read) {
      // callback is borrowed from the call's arguments, which hold it for the whole check.
      PythonCall call;
      if (!call.entered()) return false;
      PyObject* r = PyObject_CallFunction(callback, "nn", static_cast<Py_ssize_t>(segment),
                                          static_cast<Py_ssize_t>(bytes_read));
      // Any return value lets the check go on; only an exception, which stays set, stops it.
      const bool go_on = r != nullptr;
      Py_XDECREF(r);
      return go_on;
    };
  }
  // The check gets the pieces, the mode choice and a progress function that may be empty.
  auto r =
      unlocked([&] { return pq::audit::check_jsonl_pieces(pieces.pieces, keys->get(), hybrid, progress); });
  if (r) {
    bind::Ref head = bind::Ref::steal(head_tuple(*r));
    if (!head) return nullptr;
    // Success answers (entries, None, head); e.g. a log with no entry gives head None.
    return Py_BuildValue("(KOO)", static_cast<unsigned long long>(r->entries), Py_None, head.get());
  }
  // Stopped means a reader or the callback stopped the check. Their exception is already set and
  // is passed on; a fault is raised only if none is set.
  if (r.error().stage == pq::audit::LogCheckFailure::Stage::Stopped) {
    if (PyErr_Occurred() == nullptr) bind::raise(bind::ErrorKind::Fault, "audit log check stopped");
    return nullptr;
  }
  bind::Ref failure = bind::Ref::steal(failure_tuple(r.error()));
  if (!failure) return nullptr;
  // Any other failure is an answer rather than an exception: (None, failure, None).
  return Py_BuildValue("(OOO)", Py_None, failure.get(), Py_None);
}

PyMethodDef check_segments_def = {
    "_check_audit_segments", bind::as_method(&bind::function<kCheckSegments, &check_segments>),
    METH_FASTCALL | METH_KEYWORDS,
    "_check_audit_segments(segments, public_keys, hybrid=None, progress=None)\n--\n\n"
    "Private to the command line: verify_jsonl_segments over pieces given as bytes or as binary "
    "files read as the check goes, that calls progress(segment, bytes_read) between windows of "
    "lines and answers (entries, None, head) or (None, failure, None) with head = (mode, "
    "last_index, last_hash) or None for no entry, and failure = (stage, message, segment, line, "
    "index, reason)."};

std::uint64_t length(const AuditChainRef& self) { return self.chain->len(); }
// The slot behind len(). Unlike the length property, it must return a signed size, hence the cast.
Py_ssize_t len_slot(PyObject* self) {
  // The count is what was ever appended: far below the platform's signed size in practice.
  return static_cast<Py_ssize_t>(bind::instance<AuditChainRef>(self)->value.chain->len());
}
bool is_empty(const AuditChainRef& self) { return self.chain->is_empty(); }
std::string head_hash(const AuditChainRef& self) { return self.chain->head_hash(); }
bool is_hybrid(const AuditChainRef& self) { return self.hybrid; }
std::uint64_t base_index(const AuditChainRef& self) { return self.chain->base_index(); }
std::string anchor_hash(const AuditChainRef& self) { return self.chain->anchor_hash(); }
std::uint64_t resident_entries(const AuditChainRef& self) { return self.chain->resident_entries(); }

// The two verify_jsonl methods are static: they check logs given as bytes and need no chain or
// keypair.
PyMethodDef methods[] = {
    {"append", bind::as_method(&bind::method<AuditChainRef, kAppend, &append>), METH_FASTCALL | METH_KEYWORDS,
     "append($self, entry)\n--\n\n"
     "Signs the AuditEntry and links it at the end of the chain; returns the chain's length. Signing "
     "runs without the interpreter lock."},
    {"export_jsonl", bind::as_method(&bind::method<AuditChainRef, kExportJsonl, &export_jsonl>),
     METH_FASTCALL | METH_KEYWORDS,
     "export_jsonl($self)\n--\n\nThe retained entries as JSON lines (bytes), one line per entry."},
    {"prune_before", bind::as_method(&bind::method<AuditChainRef, kPruneBefore, &prune_before>),
     METH_FASTCALL | METH_KEYWORDS,
     "prune_before($self, before)\n--\n\n"
     "Drops the retained entries with an index below `before`; returns how many. Later appends "
     "continue the same chain."},
    {"entries_since_jsonl",
     bind::as_method(&bind::method<AuditChainRef, kEntriesSince, &entries_since_jsonl>),
     METH_FASTCALL | METH_KEYWORDS,
     "entries_since_jsonl($self, from)\n--\n\nThe retained entries with index >= from, as JSON lines."},
    {"verify", bind::as_method(&bind::method<AuditChainRef, kVerify, &verify>), METH_FASTCALL | METH_KEYWORDS,
     "verify($self, public_keys)\n--\n\n"
     "Checks the whole chain from index 0 with the keys of a PublicKeyBundle, in the chain's own mode. "
     "Runs without the interpreter lock, signatures on every core."},
    {"verify_jsonl", bind::as_method(&bind::function<kVerifyJsonl, &verify_jsonl>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "verify_jsonl(data, public_keys, hybrid=None)\n--\n\n"
     "Checks exported JSON lines (bytes) holding a whole chain from index 0; returns the number of "
     "entries. hybrid=None takes the log's own mode. Runs without the interpreter lock, signatures on "
     "every core, reading the log a window of lines at a time."},
    {"verify_jsonl_segments", bind::as_method(&bind::function<kVerifyJsonlSegments, &verify_jsonl_segments>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "verify_jsonl_segments(segments, public_keys, hybrid=None)\n--\n\n"
     "Checks ordered pieces of one chain (bytes each: files written in turn, then an exported tail); "
     "returns the number of entries over all of them. Empty pieces are ignored."},
    {nullptr, nullptr, 0, nullptr},
};

// Every property is computed from the chain on each read, except is_hybrid, which reads the flag
// stored at construction.
PyGetSetDef properties[] = {
    bind::property("length", &bind::computed<AuditChainRef, &length>, "Number of entries ever appended."),
    bind::property("is_empty", &bind::computed<AuditChainRef, &is_empty>, "True before the first append."),
    bind::property("head_hash", &bind::computed<AuditChainRef, &head_hash>,
                   "entry_hash of the newest entry, or \"genesis\"."),
    bind::property("is_hybrid", &bind::computed<AuditChainRef, &is_hybrid>,
                   "True when entries are signed with ML-DSA-65 and Ed25519."),
    bind::property("base_index", &bind::computed<AuditChainRef, &base_index>,
                   "Index of the oldest retained entry."),
    bind::property("anchor_hash", &bind::computed<AuditChainRef, &anchor_hash>,
                   "previous_hash of the oldest retained entry (head_hash when none is retained)."),
    bind::property("resident_entries", &bind::computed<AuditChainRef, &resident_entries>,
                   "Number of entries held in memory."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The check function is made with no self object and with _ostrel_engine as its module name, which
// becomes its __module__.
PyObject* check_audit_segments_function() {
  bind::Ref module_name = bind::Ref::steal(PyUnicode_FromString("_ostrel_engine"));
  // If the name cannot be created, null is returned with Python's error set.
  if (!module_name) return nullptr;
  return PyCFunction_NewEx(&check_segments_def, nullptr, module_name.get());
}

}  // namespace ostrel::py

// len is set, so len(chain) works through len_slot in addition to the length property.
PyObject* ostrel::py::bind::ClassInfo<ostrel::py::AuditChainRef>::create_type() {
  return make_class<py::AuditChainRef>({
      .qualified_name = "builtins.SignedAuditChain",
      .doc = "SignedAuditChain(keypair, hybrid=True)\n--\n\n"
             "A tamper-evident audit log in memory: each AuditEntry is signed with the keypair (ML-DSA-65, "
             "plus Ed25519 when hybrid) and linked to its predecessor by a SHA-256 hash chain. Signing and "
             "verification run without the interpreter lock, so Python threads appending or verifying at "
             "once use every core.",
      .constructor = &constructor<py::AuditChainRef, py::kNew, &py::construct>,
      .methods = py::methods,
      .getset = py::properties,
      .len = &py::len_slot,
  });
}
