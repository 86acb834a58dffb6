/*
 * Covers the session store's error texts, invalidated_record and InMemorySessionStore, whose get
 * and put results run_now drives to completion. The in-memory store keys records by the exact ID
 * string, and after an allocation fails mid-update it reports itself poisoned on every later call.
 */
#include <gtest/gtest.h>

#include <new>

#include "core/heap_probe.hpp"
#include "core/policy_run_task.hpp"
#include "core/session_store_in_memory.hpp"

namespace ostrel::core {
namespace {

using testing::run_now;

constexpr std::string_view kId = "6f1c2a4e-0b1d-4c3e-9a55-2f4b8e7d9c10";

TEST(SessionStore, ErrorTexts) {
  EXPECT_EQ(SessionStoreError::backend_unavailable("x").display(), "session backend unavailable: x");
  EXPECT_EQ(SessionStoreError::corrupt("x").display(), "session store corruption: x");
  EXPECT_EQ(SessionStoreError::other("x").display(), "session store: x");
}

TEST(SessionStore, InvalidatedRecordKeepsWhatExistsOrMakesAPoisonPill) {
  SessionState existing = SessionState::new_session().value();
  existing.action_count = 7;
  // An existing record is copied with invalidated set; the ID argument does not change it.
  const SessionState kept = invalidated_record(existing, "whatever").value();
  EXPECT_TRUE(kept.invalidated);
  EXPECT_EQ(kept.session_id, existing.session_id);
  EXPECT_EQ(kept.action_count, 7u);

  // With no record, the ID text becomes the session ID; text that is not a UUID still yields a
  // record, under a different ID.
  const SessionState pill = invalidated_record(std::nullopt, kId).value();
  EXPECT_TRUE(pill.invalidated);
  EXPECT_EQ(pill.session_id.to_string(), kId);
  EXPECT_EQ(pill.action_count, 0u);
  const SessionState other = invalidated_record(std::nullopt, "abc").value();
  EXPECT_TRUE(other.invalidated);
  EXPECT_NE(other.session_id, pill.session_id);
}

TEST(SessionStore, InMemoryStoreKeepsRecordsUnderTheirExactIds) {
  InMemorySessionStore store;
  EXPECT_EQ(store.len(), 0u);
  EXPECT_TRUE(store.get(kId).ready());  // in process: answered on the spot, never a task
  // A missing record is a successful empty result, not an error.
  EXPECT_FALSE(run_now(store.get(kId)).value().has_value());
  SessionState s = SessionState::new_session().value();
  ASSERT_TRUE(run_now(store.put(kId, s)).has_value());
  // The uppercase spelling is a separate key, so the store holds two records and the lowercase one
  // stays valid.
  ASSERT_TRUE(run_now(store.put("6F1C2A4E-0B1D-4C3E-9A55-2F4B8E7D9C10", invalidated_record(s, kId).value()))
                  .has_value());
  EXPECT_EQ(store.len(), 2u);
  EXPECT_FALSE(run_now(store.get(kId)).value()->invalidated);
  s.action_count = 2;
  // Putting under an existing key replaces the record, so the count stays at two.
  ASSERT_TRUE(run_now(store.put(kId, s)).has_value());
  EXPECT_EQ(store.len(), 2u);
  EXPECT_EQ(run_now(store.get(kId)).value()->action_count, 2u);

  // An update interrupted by a failed allocation leaves a map that can no longer be trusted.
  testing::fail_next_allocation();
  EXPECT_THROW((void)store.put("6f1c2a4e-0b1d-4c3e-9a55-2f4b8e7d9c11", s), std::bad_alloc);
  // After the throw the store reports zero records and answers later calls with an Other error.
  EXPECT_EQ(store.len(), 0u);
  EXPECT_EQ(run_now(store.get(kId)).error().display(), "session store: session lock poisoned");
  EXPECT_EQ(run_now(store.put(kId, s)).error().display(), "session store: session lock poisoned");
  EXPECT_EQ(run_now(store.get(kId)).error().kind, SessionStoreError::Kind::Other);
}

}  // namespace
}  // namespace ostrel::core
