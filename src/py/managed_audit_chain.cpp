/*
 * Binds a managed signed audit chain to Python as the ManagedAuditChain class. construct checks
 * the arguments, builds the retention and sink-failure policies and a standard-error reporter,
 * creates the native chain and records it in a process-wide list of weak pointers. Methods and
 * properties forward to the shared chain, and signing and file work run inside unlocked so the
 * interpreter lock is released. Property reads and export_tail_jsonl first pass usable_here, which
 * refuses them in a forked child. An exit callback closes each chain still alive, and releasing a
 * ManagedChainRef drops its pointer without the interpreter lock.
 */
#include "py/managed_audit_chain.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/caller_text.hpp"
#include "py/audit_entry.hpp"
#include "py/bind/entry.hpp"
#include "py/interpreter_lock.hpp"
#include "py/ostrel_key_pair.hpp"
#include "py/signed_audit_chain.hpp"

namespace ostrel::py {

namespace {

using pq::audit::ManagedAuditChain;

// Chains alive at interpreter exit are closed by an exit callback, so that entries still in
// memory reach the file even when their Python object is never released (a reference cycle, a
// module global finalization skips).
std::mutex live_mu;
// Weak pointers, so this list never keeps a chain alive on its own; expired ones are pruned by
// track.
std::vector<std::weak_ptr<ManagedAuditChain>> live_chains;  // guarded by live_mu

// Strong references are copied out under live_mu, and the closes run after the mutex is released
// and without the interpreter lock, so a slow write or fsync neither holds live_mu nor blocks
// other Python threads.
void close_live_chains() {
  std::vector<std::shared_ptr<ManagedAuditChain>> chains;
  {
    std::lock_guard lock(live_mu);
    for (auto& weak : live_chains) {
      if (auto chain = weak.lock()) chains.push_back(std::move(chain));
    }
  }
  unlocked([&] {
    for (auto& chain : chains) (void)chain->close();  // a failure is reported by the chain's own hook
    // The references are dropped while still outside the interpreter lock: where one is the last,
    // the chain is destroyed here rather than at the end of the function.
    chains.clear();
  });
}

// Each call first drops expired entries, so the list only holds chains that were alive at some
// track: with three released chains and two live ones, three entries remain after adding this one.
void track(const std::shared_ptr<ManagedAuditChain>& chain) {
  std::lock_guard lock(live_mu);
  std::erase_if(live_chains, [](const auto& weak) { return weak.expired(); });
  live_chains.push_back(chain);
}

// construct reads these by position, 0 for keypair through 8 for buffer_ceiling; reordering the
// entries changes which value each index returns.
constexpr bind::Signature kNew{
    "ManagedAuditChain.__new__()",
    {bind::required("keypair"), bind::required("sink_path"), bind::optional("hybrid"),
     bind::optional("max_entries"), bind::optional("max_bytes"), bind::optional("flush_interval_secs"),
     bind::optional("min_retained"), bind::optional("on_sink_failure"), bind::optional("buffer_ceiling")}};
constexpr bind::Signature kAppend{"ManagedAuditChain.append()", {bind::required("entry")}};
constexpr bind::NoParams kFlush{"ManagedAuditChain.flush()"};
constexpr bind::NoParams kDrain{"ManagedAuditChain.drain()"};
constexpr bind::NoParams kExportTail{"ManagedAuditChain.export_tail_jsonl()"};
constexpr bind::NoParams kStats{"ManagedAuditChain.stats()"};

// A double's shortest round-trip text fits in 32 characters, so the conversion error is not
// checked; NaN and infinity come out as "nan" and "inf".
std::string seconds_text(double s) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, s);
  (void)ec;
  return std::string(buf, end);
}

// None yields no interval. Otherwise seconds become nanoseconds rounded to the nearest, halves
// away from zero: 0.25 gives 250000000 ns and 1.5e-9 gives 2 ns.
bind::PyResult<std::optional<std::chrono::nanoseconds>> interval_from(std::optional<double> secs) {
  if (!secs) return std::optional<std::chrono::nanoseconds>();
  // The largest interval a signed 64-bit count of nanoseconds holds, about 292 years.
  constexpr double kLimit = 9.2e9;
  // The range test comes before the multiplication, so llround only sees at most 9.2e9 * 1e9 =
  // 9.2e18, below the signed 64-bit limit of about 9.22e18; negative values, NaN and infinities
  // raise ValueError.
  if (!std::isfinite(*secs) || *secs < 0 || *secs > kLimit) {
    return bind::raise(bind::ErrorKind::Value,
                       "flush_interval_secs must be a finite, non-negative number of "
                       "seconds of at most 9.2e9, got " +
                           seconds_text(*secs));
  }
  return std::optional<std::chrono::nanoseconds>(std::chrono::nanoseconds(std::llround(*secs * 1e9)));
}

// Entries a close could not write are lost with the object, at a time (release, interpreter
// exit) when the host may have no log collector left or none at all: they are reported on the
// process's standard error too, as a raising listener callback is. The path and the error text
// are the host's (or the system's): cut, and control characters escaped, to stay one line.
pq::audit::ManagedAuditChain::UnwrittenReport report_on_stderr(const std::string& sink_path) {
  // The path is cut and escaped once, when the reporter is built; each report then writes a single
  // line and flushes standard error so the line is out even if the process ends right after.
  return [path = common::escape_control_characters(common::caller_text(sink_path))](
             const pq::audit::UnwrittenEntries& lost) {
    std::string line = "[ostrel] ManagedAuditChain closed with " + std::to_string(lost.entries) +
                       " audit entries not written to '" + path + "': ";
    line += common::escape_control_characters(common::caller_text(lost.error.display()));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

// Each get yields an empty result with the Python error already set when conversion fails, and
// pending passes that error on. Defaults: hybrid True, min_retained 256, on_sink_failure "buffer",
// buffer_ceiling 1000000; the three retention limits are optional values.
bind::PyResult<ManagedChainRef> construct(bind::ArgsOf<kNew>& a) {
  auto keypair = a.get<bind::Borrowed<KeyPairRef>>(0);
  if (!keypair) return bind::pending();
  auto sink_path = a.get<std::string>(1);
  if (!sink_path) return bind::pending();
  auto hybrid = a.get_or<bool>(2, true);
  if (!hybrid) return bind::pending();
  auto max_entries = a.get<std::optional<std::uint64_t>>(3);
  if (!max_entries) return bind::pending();
  auto max_bytes = a.get<std::optional<std::uint64_t>>(4);
  if (!max_bytes) return bind::pending();
  auto interval_secs = a.get<std::optional<double>>(5);
  if (!interval_secs) return bind::pending();
  auto min_retained = a.get_or<std::uint64_t>(6, 256);
  if (!min_retained) return bind::pending();
  auto on_failure = a.get_or<std::string>(7, "buffer");
  if (!on_failure) return bind::pending();
  auto ceiling = a.get_or<std::uint64_t>(8, 1'000'000);
  if (!ceiling) return bind::pending();

  // Both kinds carry the same ceiling. The comparison is exact and case-sensitive, so "Buffer" or
  // "" raises ValueError.
  pq::audit::SinkFailurePolicy policy;
  if (*on_failure == "buffer") {
    policy = {pq::audit::SinkFailurePolicy::Kind::Buffer, *ceiling};
  } else if (*on_failure == "reject") {
    policy = {pq::audit::SinkFailurePolicy::Kind::Reject, *ceiling};
  } else {
    return bind::raise(bind::ErrorKind::Value,
                       "on_sink_failure must be 'buffer' or 'reject', got '" + *on_failure + "'");
  }
  auto interval = interval_from(*interval_secs);
  if (!interval) return bind::pending();

  // Called before the chain is created, so the exit callback is in place by the time track records
  // the chain.
  run_at_interpreter_exit(&close_live_chains);
  pq::audit::RetentionPolicy retention{.max_entries = *max_entries,
                                       .max_bytes = *max_bytes,
                                       .flush_interval = *interval,
                                       .min_retained = *min_retained,
                                       .on_sink_failure = policy};
  // The reporter copies the path before the next statement moves sink_path into the file sink;
  // swapping these two steps would build the reporter from a moved-from string.
  auto report = report_on_stderr(*sink_path);
  auto managed = ManagedAuditChain::create(pq::Signer::from_keypair(*keypair->get().keypair, *hybrid),
                                           std::make_shared<pq::audit::FileAuditSink>(std::move(*sink_path)),
                                           retention, std::move(report));
  // A creation failure becomes RuntimeError carrying the chain's own error text.
  if (!managed) return bind::raise(bind::ErrorKind::Runtime, managed.error().text);
  // Shared ownership lets the live list hold a weak pointer alongside the Python object's strong
  // one, and lets the exit callback take a strong reference of its own.
  std::shared_ptr<ManagedAuditChain> shared(std::move(*managed));
  track(shared);
  return ManagedChainRef(std::move(shared), *hybrid);
}

// Signing and the backpressure test run without the interpreter lock.
bind::PyResult<std::uint64_t> append(const ManagedChainRef& self, bind::ArgsOf<kAppend>& a) {
  auto entry = a.get<bind::Borrowed<pq::audit::AuditEntry>>(0);
  if (!entry) return bind::pending();
  // The returned length is read right after the append, within the same call that runs without the
  // interpreter lock.
  auto appended = unlocked([&]() -> common::Result<std::uint64_t, pq::PqError> {
    auto r = self.chain->append(entry->get());
    if (!r) return std::unexpected(std::move(r.error()));
    return self.chain->chain().len();
  });
  if (!appended) return bind::raise(bind::ErrorKind::Runtime, "append failed", appended.error());
  return *appended;
}

// Waits on: a flush cycle in progress, then the file system (write, fsync), without the
// interpreter lock.
bind::PyResult<std::uint64_t> flush(const ManagedChainRef& self) {
  auto r = unlocked([&] { return self.chain->flush(); });
  if (!r) return bind::raise(bind::ErrorKind::Runtime, "flush failed", r.error());
  return *r;
}

// Counterpart of flush that writes every resident entry, not just those beyond min_retained; the
// count written is returned.
bind::PyResult<std::uint64_t> drain(const ManagedChainRef& self) {
  auto r = unlocked([&] { return self.chain->drain(); });
  if (!r) return bind::raise(bind::ErrorKind::Runtime, "drain failed", r.error());
  return *r;
}

// In a forked child the chain's lock may be held for good by the parent's worker: every read of
// the chain is refused there before it could wait on that lock.
bind::PyResult<void> usable_here(const ManagedChainRef& self) {
  // The chain reports why it is not usable here, and that text becomes the RuntimeError message.
  if (auto usable = self.chain->usable_here(); !usable) {
    return bind::raise(bind::ErrorKind::Runtime, usable.error().display());
  }
  return {};
}

// The usability check comes before the lock is released, and jsonl_to_py runs after it is taken
// back, since building Python objects needs the interpreter lock.
PyObject* export_tail_jsonl(const ManagedChainRef& self) {
  if (!usable_here(self)) return nullptr;
  auto text = unlocked([&] { return self.chain->export_tail_jsonl(); });
  if (!text) {
    bind::raise(bind::ErrorKind::Runtime, "export", text.error());
    return nullptr;
  }
  return jsonl_to_py(*text);
}

// Not gated by usable_here: a refusal comes from stats() itself. Any failed conversion or failed
// SetItem returns nullptr with the error set, and the Refs free what was already built.
PyObject* stats(const ManagedChainRef& self) {
  const auto got = self.chain->stats();
  if (!got) {
    bind::raise(bind::ErrorKind::Runtime, got.error().display());
    return nullptr;
  }
  const pq::audit::ManagedStats& s = *got;
  bind::Ref dict = bind::Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // All seven conversions run while the array is built, before the loop; the loop then stops at
  // the first null value.
  const std::pair<const char*, bind::Ref> items[] = {
      {"entries_appended", bind::Ref::steal(bind::to_py(s.entries_appended))},
      {"entries_evicted", bind::Ref::steal(bind::to_py(s.entries_evicted))},
      {"resident_entries", bind::Ref::steal(bind::to_py(s.resident_entries))},
      {"resident_bytes", bind::Ref::steal(bind::to_py(s.resident_bytes))},
      {"sink_failures", bind::Ref::steal(bind::to_py(s.sink_failures))},
      {"sink_healthy", bind::Ref::steal(bind::to_py(s.sink_healthy))},
      {"last_flush_index", bind::Ref::steal(bind::to_py(s.last_flush_index))},
  };
  for (const auto& [key, value] : items) {
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// A property of the chain, read only in the process that created it.
template <class R, R (*Read)(const pq::audit::SignedAuditChain&)>
bind::PyResult<R> chain_property(const ManagedChainRef& self) {
  // pending passes on the error raised by usable_here.
  if (!usable_here(self)) return bind::pending();
  return Read(self.chain->chain());
}
std::uint64_t length(const pq::audit::SignedAuditChain& c) { return c.len(); }
// len() needs a Py_ssize_t, and -1 tells the interpreter an error is set, here by usable_here.
Py_ssize_t len_slot(PyObject* self) {
  auto n = chain_property<std::uint64_t, &length>(bind::instance<ManagedChainRef>(self)->value);
  return n ? static_cast<Py_ssize_t>(*n) : -1;
}
bool is_empty(const pq::audit::SignedAuditChain& c) { return c.is_empty(); }
std::string head_hash(const pq::audit::SignedAuditChain& c) { return c.head_hash(); }
// Reads the flag stored at construction rather than the chain, so it answers even where
// chain_property would refuse.
bool is_hybrid(const ManagedChainRef& self) { return self.hybrid; }
std::uint64_t base_index(const pq::audit::SignedAuditChain& c) { return c.base_index(); }
std::string anchor_hash(const pq::audit::SignedAuditChain& c) { return c.anchor_hash(); }
std::uint64_t resident_bytes(const pq::audit::SignedAuditChain& c) { return c.resident_bytes(); }
std::uint64_t resident_entries(const pq::audit::SignedAuditChain& c) { return c.resident_entries(); }

// Each entry wraps its function with the matching signature, which rejects any argument beyond
// those declared; the null row ends the table.
PyMethodDef methods[] = {
    {"append", bind::as_method(&bind::method<ManagedChainRef, kAppend, &append>),
     METH_FASTCALL | METH_KEYWORDS,
     "append($self, entry)\n--\n\n"
     "Signs and links the AuditEntry; returns the chain's length. Raises RuntimeError when the "
     "backpressure policy refuses it. Signing runs without the interpreter lock."},
    {"flush", bind::as_method(&bind::method<ManagedChainRef, kFlush, &flush>), METH_FASTCALL | METH_KEYWORDS,
     "flush($self)\n--\n\n"
     "Writes all but the newest min_retained entries to the file, forces them to disk, then drops them "
     "from memory; returns how many were written."},
    {"drain", bind::as_method(&bind::method<ManagedChainRef, kDrain, &drain>), METH_FASTCALL | METH_KEYWORDS,
     "drain($self)\n--\n\nAs flush, but writes every entry held in memory."},
    {"export_tail_jsonl", bind::as_method(&bind::method<ManagedChainRef, kExportTail, &export_tail_jsonl>),
     METH_FASTCALL | METH_KEYWORDS,
     "export_tail_jsonl($self)\n--\n\n"
     "The entries still in memory as JSON lines: the file's content followed by these is the whole chain."},
    {"stats", bind::as_method(&bind::method<ManagedChainRef, kStats, &stats>), METH_FASTCALL | METH_KEYWORDS,
     "stats($self)\n--\n\n"
     "A dict: entries_appended, entries_evicted, resident_entries, resident_bytes, sink_failures, "
     "sink_healthy, last_flush_index."},
    {nullptr, nullptr, 0, nullptr},
};

// Every getter but is_hybrid goes through chain_property, so these reads are refused in a forked
// child.
PyGetSetDef properties[] = {
    bind::property("length", &bind::computed<ManagedChainRef, &chain_property<std::uint64_t, &length>>, "Number of entries ever appended."),
    bind::property("is_empty", &bind::computed<ManagedChainRef, &chain_property<bool, &is_empty>>, "True before the first append."),
    bind::property("head_hash", &bind::computed<ManagedChainRef, &chain_property<std::string, &head_hash>>,
                   "entry_hash of the newest entry, or \"genesis\"."),
    bind::property("is_hybrid", &bind::computed<ManagedChainRef, &is_hybrid>,
                   "True when entries are signed with ML-DSA-65 and Ed25519."),
    bind::property("base_index", &bind::computed<ManagedChainRef, &chain_property<std::uint64_t, &base_index>>,
                   "Index of the oldest entry still in memory."),
    bind::property("anchor_hash", &bind::computed<ManagedChainRef, &chain_property<std::string, &anchor_hash>>,
                   "previous_hash of the oldest entry in memory (head_hash when none is)."),
    bind::property("resident_bytes", &bind::computed<ManagedChainRef, &chain_property<std::uint64_t, &resident_bytes>>,
                   "Estimated memory held by the entries in memory."),
    bind::property("resident_entries", &bind::computed<ManagedChainRef, &chain_property<std::uint64_t, &resident_entries>>,
                   "Number of entries held in memory."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// A moved-from value holds no chain and skips the unlocked call. Otherwise, when this is the last
// reference, the chain closes here and waits on the file system, which is why the lock is released
// first.
ManagedChainRef::~ManagedChainRef() {
  if (chain) unlocked([&] { chain.reset(); });
}

}  // namespace ostrel::py

// Besides methods and properties, the len slot makes len(obj) go through len_slot and so through
// the same fork check as length.
PyObject* ostrel::py::bind::ClassInfo<ostrel::py::ManagedChainRef>::create_type() {
  return make_class<py::ManagedChainRef>({
      .qualified_name = "builtins.ManagedAuditChain",
      .doc =
          "ManagedAuditChain(keypair, sink_path, hybrid=True, max_entries=None, max_bytes=None, "
          "flush_interval_secs=None, min_retained=256, on_sink_failure=..., buffer_ceiling=1000000)\n--\n\n"
          "A signed audit chain with bounded memory. A worker thread (started when max_entries, max_bytes or "
          "flush_interval_secs is set) appends the oldest entries to the JSON-lines file at sink_path, "
          "forces them to disk and only then drops them from memory. on_sink_failure is 'buffer' (keep "
          "appending while the file fails) or 'reject' (refuse appends while the file fails and a "
          "threshold is exceeded); under either, at most buffer_ceiling entries are held. Whatever is "
          "still in memory is written when the object is released or the interpreter exits; entries that "
          "last write cannot take are reported on standard error. In a forked child the object refuses "
          "every call. Signing, file writes and verification run without the interpreter lock.",
      .constructor = &constructor<py::ManagedChainRef, py::kNew, &py::construct>,
      .methods = py::methods,
      .getset = py::properties,
      .len = &py::len_slot,
  });
}
