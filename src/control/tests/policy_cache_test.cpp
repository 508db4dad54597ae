/*
 * Checks how the policy survives restarts through two stores: the cache file with the signed
 * document, and the checkpoint and permit items in the record store. Each simulated launch gets a
 * fresh clock and policy state and loads the cache; the directory, signing key and record store
 * are shared by all launches of a test. Loading restores the document but opens no permit. Only
 * the later sync with the record store brings a permit back, replaces an older document, or
 * suspends the permit when the two stores disagree.
 */
#include "control/policy_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control_fixtures.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

using fakes::control_payload;
using fakes::ControlSigner;
using fakes::kTestNow;
using fakes::TemporaryDirectory;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One installation: its data directory and record store, and a policy state per launch.
class PolicyCacheTest : public ::testing::Test {
 protected:
  // The report callback captures this, so a launch must stay at one address; launch() keeps it
  // behind a unique_ptr. The clock is declared before the state because the state is constructed
  // with it.
  struct Launch {
    explicit Launch(PolicyCacheTest& test, std::uint64_t wall_ms)
        : clock(wall_ms), state(test.signer.key, clock) {
      state.report_line = [this](std::string_view line) { lines.emplace_back(line); };
    }
    FakeClock clock;
    PolicyState state;
    std::vector<std::string> lines;
  };

  PolicyCacheTest() {
    Result<RecordStore> opened = open_record_store((dir.path() / "chat.sqlite").string(), Bytes(32, 7));
    // Throws because the fatal gtest assertions cannot be used in a constructor.
    if (!opened) throw std::runtime_error(opened.error());
    store.emplace(std::move(*opened));
  }

  // Loads the cache but does not sync, so a test can look at the state between the two steps.
  std::unique_ptr<Launch> launch(std::uint64_t wall_ms) {
    auto next = std::make_unique<Launch>(*this, wall_ms);
    load_policy_cache(next->state, cache());
    return next;
  }
  std::filesystem::path cache() const { return dir.path() / "control.json"; }
  // An empty result means that the item was never stored. An item stored as JSON null comes back
  // as a present null, and the paused-document test relies on that difference.
  std::optional<Json> vault(std::string_view item) { return vault_get(*store, item).value(); }

  TemporaryDirectory dir;
  ControlSigner signer;
  // Optional because it is opened in the constructor body, and because the records-slot test moves
  // it away.
  std::optional<RecordStore> store;
};

// With no document held, the sync succeeds and still leaves the file and both items absent, so a
// first start leaves no trace that a later one could mistake for a checkpoint.
TEST_F(PolicyCacheTest, FirstStartWritesNothingUntilADocumentIsConfirmed) {
  auto first = launch(kTestNow);
  EXPECT_TRUE(first->state.version_allowed.load());
  ASSERT_TRUE(sync_policy_checkpoint(first->state, *store));
  EXPECT_FALSE(std::filesystem::exists(cache()));
  EXPECT_FALSE(vault(kCheckpointItem).has_value());
  EXPECT_FALSE(vault(kPermitItem).has_value());
  EXPECT_EQ(policy_status(first->state)["localAllowed"], true);
}

TEST_F(PolicyCacheTest, LoadingTheCacheTable) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool version_allowed;
    const char* phase;
  };
  // A document from the cache is not a confirmation, so even a good one only reaches "checking". A
  // paused one disables at once. A file that cannot be read or verified closes version_allowed,
  // while a missing file, as in the first-start test, leaves it open.
  const Case cases[] = {
      {"active document", signer.text(control_payload()), true, "checking"},
      {"paused document", signer.text(control_payload(7, false)), false, "disabled"},
      {"not JSON", std::string("{"), false, "checking"},
      {"another key", ControlSigner().text(control_payload()), false, "checking"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::write_file(cache(), *c.content);
    // A new launch per case keeps the result of one file from reaching the next.
    auto run = launch(kTestNow);
    EXPECT_EQ(run->state.version_allowed.load(), c.version_allowed);
    EXPECT_EQ(policy_status(run->state)["phase"], c.phase);
    EXPECT_FALSE(usage_confirmed_recently(run->state));
  }
}

TEST_F(PolicyCacheTest, CacheIsWrittenAtomicallyAndPrivately) {
  auto run = launch(kTestNow);
  const std::string text = signer.text(control_payload());
  ASSERT_TRUE(apply_control_document(run->state, text, true));
  ASSERT_TRUE(write_policy_cache(run->state, cache()));
  EXPECT_EQ(fakes::read_file(cache()), text);
  struct stat info {};
  ASSERT_EQ(::stat(cache().c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".control-")) << entry.path();
  }
  // Unchanged content is not rewritten.
  ::chmod(cache().c_str(), 0640);
  // The changed mode serves as a marker: a rewrite would bring back 0600, so finding 0640
  // afterwards shows that the file was left alone.
  ASSERT_TRUE(write_policy_cache(run->state, cache()));
  ASSERT_EQ(::stat(cache().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  // A bare file name has no folder part and gets its own error, distinct from a folder that is
  // named but does not exist.
  Result<void> no_folder = write_policy_cache(run->state, "control.json");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), kPolicyCacheFolderInvalid);
  Result<void> missing_folder = write_policy_cache(run->state, dir.path() / "gone" / "control.json");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), kPolicyCacheNotCreated);
}

TEST_F(PolicyCacheTest, PermitRestoredAfterAnOfflineRestart) {
  auto first = launch(kTestNow);
  ASSERT_TRUE(apply_control_document(first->state, signer.text(control_payload()), true));
  ASSERT_TRUE(sync_policy_checkpoint(first->state, *store));
  ASSERT_TRUE(vault(kPermitItem).has_value());
  EXPECT_EQ((*vault(kPermitItem))["expiresAt"], kTestNow + kPermitLifetimeMs);

  const std::uint64_t later = kTestNow + 3'600'000;
  auto second = launch(later);
  // The cached document alone does not open local transport; the stored permit counts only after
  // the sync below has read it.
  EXPECT_FALSE(local_transport_permitted(second->state));
  ASSERT_TRUE(sync_policy_checkpoint(second->state, *store));
  EXPECT_TRUE(local_transport_permitted(second->state));
  // The recent confirmation is not restored with the permit. It takes a new confirmed document to
  // open that gate.
  EXPECT_FALSE(usage_confirmed_recently(second->state));
  EXPECT_EQ(policy_status(second->state)["localTransportExpiresAt"], kTestNow + kPermitLifetimeMs);
  // The monotonic deadline is the time left of the day.
  second->clock.advance(milliseconds(kPermitLifetimeMs - 3'600'000 - 1));
  second->clock.set_wall_ms(later);
  // With the wall clock put back to one hour after confirmation, only the monotonic deadline can
  // refuse. Of a day of 86,400,000 ms, 82,800,000 are left after that hour: the permit holds at
  // 82,799,999 and ends one millisecond later.
  EXPECT_TRUE(local_transport_permitted(second->state));
  second->clock.advance(milliseconds(1));
  second->clock.set_wall_ms(later);
  EXPECT_FALSE(local_transport_permitted(second->state));
}

TEST_F(PolicyCacheTest, ClockSetBackBeyondFiveMinutesSuspendsThePermit) {
  // The two cases lie one second to either side of the five-minute limit. They share the record
  // store, so the second round starts with the items left by the first.
  for (const auto& [back, refused] : {std::pair{seconds(299), false}, std::pair{seconds(301), true}}) {
    SCOPED_TRACE(back.count());
    auto first = launch(kTestNow);
    ASSERT_TRUE(apply_control_document(first->state, signer.text(control_payload()), true));
    ASSERT_TRUE(sync_policy_checkpoint(first->state, *store));

    auto second = launch(kTestNow - static_cast<std::uint64_t>(milliseconds(back).count()));
    // The document is confirmed again here, so the launch has a fresh permit of its own. The
    // refusal comes from the sync, which finds the wall clock too far behind the stored
    // lastSeenAt.
    ASSERT_TRUE(apply_control_document(second->state, signer.text(control_payload()), true));
    Result<void> synced = sync_policy_checkpoint(second->state, *store);
    if (refused) {
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error(), kClockSetBack);
      EXPECT_FALSE(local_transport_permitted(second->state));
      EXPECT_EQ(policy_status(second->state)["localTransportPersistenceError"], true);
      EXPECT_EQ(second->lines,
                std::vector<std::string>{std::string(kPermitSuspendedLine) + std::string(kClockSetBack)});
    } else {
      ASSERT_TRUE(synced) << synced.error();
      EXPECT_TRUE(local_transport_permitted(second->state));
    }
    // lastSeenAt never goes down.
    EXPECT_EQ((*vault(kCheckpointItem))["lastSeenAt"], kTestNow);
  }
}

TEST_F(PolicyCacheTest, StoredPermitWithAWrongLifetimeIsIgnored) {
  auto first = launch(kTestNow);
  const std::string text = signer.text(control_payload());
  // Applied as unconfirmed, so no permit is issued by the document itself and only the stored one
  // can open the gate.
  ASSERT_TRUE(apply_control_document(first->state, text, false));
  // The permit has to carry the binding of the held document; with it right, the lifetime is the
  // one thing wrong in the first attempt.
  const std::string binding = control_document_binding(control_payload());
  Json permit = Json::parse(R"({"v":1})");
  permit["binding"] = binding;
  permit["confirmedAt"] = kTestNow - 1000;
  // One millisecond longer than a permit may last. The confirmation lies a second in the past, so
  // the current time is inside the window and does not cause the refusal.
  permit["expiresAt"] = kTestNow - 1000 + kPermitLifetimeMs + 1;
  ASSERT_TRUE(vault_put(*store, kPermitItem, permit));
  ASSERT_TRUE(sync_policy_checkpoint(first->state, *store));
  EXPECT_FALSE(local_transport_permitted(first->state));
  permit["expiresAt"] = kTestNow - 1000 + kPermitLifetimeMs;
  ASSERT_TRUE(vault_put(*store, kPermitItem, permit));
  ASSERT_TRUE(sync_policy_checkpoint(first->state, *store));
  EXPECT_TRUE(local_transport_permitted(first->state));
}

TEST_F(PolicyCacheTest, NewerCheckpointReplacesAnOlderCache) {
  auto first = launch(kTestNow);
  ASSERT_TRUE(apply_control_document(first->state, signer.text(control_payload(8)), true));
  ASSERT_TRUE(sync_policy_checkpoint(first->state, *store));
  // Puts the file one revision behind the checkpoint, as if an old copy had been restored.
  fakes::write_file(cache(), signer.text(control_payload(7)));

  auto second = launch(kTestNow + 1000);
  EXPECT_EQ(held_control_document(second->state)->payload["revision"], 7);
  // The sync takes revision 8 from the checkpoint into the policy state and also rewrites the
  // cache file, so the next launch does not start from revision 7 again.
  ASSERT_TRUE(sync_policy_checkpoint(second->state, *store));
  EXPECT_EQ(held_control_document(second->state)->payload["revision"], 8);
  EXPECT_EQ(fakes::read_file(cache()), signer.text(control_payload(8)));
}

TEST_F(PolicyCacheTest, SameRevisionConflictSuspendsThePermit) {
  auto first = launch(kTestNow);
  ASSERT_TRUE(apply_control_document(first->state, signer.text(control_payload(7)), true));
  ASSERT_TRUE(sync_policy_checkpoint(first->state, *store));
  std::filesystem::remove(cache());  // the cache was lost; the network now answers another revision 7

  auto second = launch(kTestNow + 1000);
  // With the cache gone this launch holds no document to compare against, so a different payload
  // under the same revision is accepted and its permit is open until the sync meets the
  // checkpoint.
  ASSERT_TRUE(
      apply_control_document(second->state, signer.text(with(control_payload(7), "reason", "other")), true));
  EXPECT_TRUE(local_transport_permitted(second->state));
  // Repeating the sync must not settle the conflict: neither side is newer, so the error stays and
  // the permit remains suspended.
  for (int i = 0; i < 2; ++i) {
    Result<void> synced = sync_policy_checkpoint(second->state, *store);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), kCheckpointConflict);
  }
  EXPECT_FALSE(local_transport_permitted(second->state));
  EXPECT_EQ(policy_status(second->state)["localTransportPersistenceError"], true);
  // The same error twice prints its line once.
  EXPECT_EQ(second->lines.size(), 1u);
}

TEST_F(PolicyCacheTest, PausedDocumentClearsTheStoredPermit) {
  auto first = launch(kTestNow);
  ASSERT_TRUE(apply_control_document(first->state, signer.text(control_payload(7)), true));
  ASSERT_TRUE(sync_policy_checkpoint(first->state, *store));
  ASSERT_TRUE(apply_control_document(first->state, signer.text(control_payload(8, false)), true));
  ASSERT_TRUE(sync_policy_checkpoint(first->state, *store));
  // The item still exists but holds null: the permit is cleared by overwriting it, not by deleting
  // it.
  ASSERT_TRUE(vault(kPermitItem).has_value());
  EXPECT_TRUE(vault(kPermitItem)->is_null());

  // The pause outlasts a restart; one second later neither the cache nor the record store brings
  // the old permit back.
  auto second = launch(kTestNow + 1000);
  ASSERT_TRUE(sync_policy_checkpoint(second->state, *store));
  EXPECT_FALSE(local_transport_permitted(second->state));
  EXPECT_FALSE(second->state.version_allowed.load());
}

TEST_F(PolicyCacheTest, MalformedCheckpointIsRefused) {
  auto run = launch(kTestNow);
  // Taken against version 1, raw "e30" and lastSeenAt 1, each case changes a single field: the
  // version, the padding of the raw text, the sign of the time, or the raw text itself.
  const Json cases[] = {
      Json::parse(R"({"v":2,"raw":"e30","lastSeenAt":1})"),
      Json::parse(R"({"v":1,"raw":"e30=","lastSeenAt":1})"),
      Json::parse(R"({"v":1,"raw":"e30","lastSeenAt":-1})"),
      Json::parse(R"({"v":1,"raw":"ew","lastSeenAt":1})"),
  };
  for (const Json& checkpoint : cases) {
    SCOPED_TRACE(compact(checkpoint));
    ASSERT_TRUE(vault_put(*store, kCheckpointItem, checkpoint));
    Result<void> synced = sync_policy_checkpoint(run->state, *store);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), kCheckpointInvalid);
  }
}

// Covers the three states of the slot. No open records is a success with the value false, a
// poisoned lock is an error, and open records give true once the checkpoint is synced.
TEST_F(PolicyCacheTest, SyncWithTheRecordsSlot) {
  auto run = launch(kTestNow);
  RecordsSlot empty;
  Result<bool> none = sync_checkpoint_with_records(run->state, empty);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  RecordsSlot broken;
  broken.lock(kRecordsBusy)->poison();
  Result<bool> refused = sync_checkpoint_with_records(run->state, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kPermitRecordsBusy);

  RecordsSlot open;
  **open.lock(kRecordsBusy) = share_local_records(LocalRecords(std::move(*store), SecretBytes(32, 1)));
  // A moved-from optional still holds a value, so it is reset to keep the fixture from using a
  // store that now belongs to the slot.
  store.reset();
  ASSERT_TRUE(apply_control_document(run->state, signer.text(control_payload()), true));
  Result<bool> synced = sync_checkpoint_with_records(run->state, open);
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_TRUE(*synced);
}

// Equal messages are kept once, and different ones are joined by a full-width semicolon with the
// first argument in front.
TEST(PolicyErrors, MergeTable) {
  using Opt = std::optional<std::string>;
  EXPECT_EQ(merge_policy_errors(Opt(), Opt()), Opt());
  EXPECT_EQ(merge_policy_errors(Opt("a"), Opt()), Opt("a"));
  EXPECT_EQ(merge_policy_errors(Opt(), Opt("b")), Opt("b"));
  EXPECT_EQ(merge_policy_errors(Opt("a"), Opt("a")), Opt("a"));
  EXPECT_EQ(merge_policy_errors(Opt("a"), Opt("b")), Opt("a；b"));
}

}  // namespace
}  // namespace morvel
