/*
 * Checks the in-memory credential store through the entries it hands out, while put() and get()
 * set up and inspect items from outside. A read has two layers, failure or success and then item
 * or no item, and the tests keep them apart. Injected faults make single steps fail or misbehave.
 */
#include "memory_credential_store.h"

#include <gtest/gtest.h>

namespace morvel {
namespace {

// Only for entries expected to exist, since the result is dereferenced even after a failed EXPECT;
// refusals are tested on store.entry directly.
std::unique_ptr<CredentialEntry> entry_of(MemoryCredentialStore& store, std::string_view service) {
  auto entry = store.entry(service, "cache-v1");
  EXPECT_TRUE(entry.has_value());
  return std::move(*entry);
}

TEST(MemoryCredentialStore, MissingItemIsNotAFailure) {
  MemoryCredentialStore store;
  auto read = entry_of(store, "svc")->read();
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
}

TEST(MemoryCredentialStore, KeepsItemsPerServiceAndAccount) {
  MemoryCredentialStore store;
  ASSERT_TRUE(entry_of(store, "a")->store("one").has_value());
  ASSERT_TRUE(entry_of(store, "a")->store("two").has_value());
  store.put("b", "cache-v1", "three");
  store.put("a", "other", "four");

  auto read = entry_of(store, "a")->read();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->view(), "two");
  EXPECT_EQ(store.get("b", "cache-v1"), "three");
  // a/cache-v1, b/cache-v1 and a/other make three. put() and get() leave the store and read counts
  // alone.
  EXPECT_EQ(store.item_count(), 3u);
  EXPECT_EQ(store.store_count(), 2u);
  EXPECT_EQ(store.read_count(), 1u);
}

TEST(MemoryCredentialStore, RefusesUnusableNames) {
  MemoryCredentialStore store;
  EXPECT_FALSE(store.entry("", "cache-v1").has_value());
  EXPECT_FALSE(store.entry("svc", "").has_value());
}

TEST(MemoryCredentialStore, InjectedFaults) {
  MemoryCredentialStore store;
  store.put("svc", "cache-v1", "kept");

  store.set_faults({.entry = true});
  EXPECT_FALSE(store.entry("svc", "cache-v1").has_value());

  // Each call replaces the earlier faults: entry_of works again here.
  store.set_faults({.read = true});
  EXPECT_FALSE(entry_of(store, "svc")->read().has_value());

  store.set_faults({.store = true});
  EXPECT_FALSE(entry_of(store, "svc")->store("new").has_value());
  EXPECT_EQ(store.get("svc", "cache-v1"), "kept");

  // The store reports success yet keeps something else, so only reading back reveals it.
  store.set_faults({.store_keeps_other = true});
  EXPECT_TRUE(entry_of(store, "svc")->store("new").has_value());
  EXPECT_NE(store.get("svc", "cache-v1"), "new");

  // A new store, because this fault needs a read before the first store to succeed.
  MemoryCredentialStore fresh;
  fresh.set_faults({.read_after_store = true});
  EXPECT_TRUE(entry_of(fresh, "svc")->read().has_value());
  EXPECT_TRUE(entry_of(fresh, "svc")->store("x").has_value());
  EXPECT_FALSE(entry_of(fresh, "svc")->read().has_value());
}

}  // namespace
}  // namespace morvel
