// The Secret Service store against a real Secret Service: the test runs itself again inside a private session
// bus (dbus-run-session) with a freshly unlocked GNOME Keyring whose files live in a temporary directory, so
// the user's own keyring is never touched.
#include "secret_service_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace morvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInSessionVariable = "MORVEL_SECRET_SERVICE_SESSION";
constexpr const char* kBusStartedFile = "bus-started";

bool on_path(const std::string& program) {
  const char* path = ::getenv("PATH");
  if (path == nullptr) return false;
  std::string list(path);
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const fs::path candidate = fs::path(list.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Inside the private session: starts the keyring daemon unlocked with a throw-away password.
void start_keyring() {
  FILE* daemon = ::popen("gnome-keyring-daemon --unlock --components=secrets >/dev/null", "w");
  ASSERT_NE(daemon, nullptr) << "cannot start gnome-keyring-daemon";
  std::fputs("morvel-test-keyring", daemon);
  ASSERT_EQ(::pclose(daemon), 0) << "gnome-keyring-daemon did not start";
}

class SecretServiceSession : public ::testing::Test {
 protected:
  // Inside the session the checks run here; outside, this runs the copy inside the session and reports its
  // outcome, or skips when no session bus can be had.
  void SetUp() override {
    if (::getenv(kInSessionVariable) != nullptr) {
      const char* marker = ::getenv("MORVEL_SECRET_SERVICE_MARKER");
      if (marker != nullptr) std::fclose(std::fopen(marker, "w"));
      start_keyring();
      in_session_ = true;
      return;
    }
    if (!on_path("dbus-run-session") || !on_path("dbus-daemon")) {
      GTEST_SKIP() << "no session bus can be started: dbus-run-session/dbus-daemon not installed "
                      "(scripts/install-deps installs dbus-daemon and gnome-keyring)";
    }
    char pattern[] = "/tmp/morvel-secret-service-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
      ADD_FAILURE() << "cannot create a temporary directory";
      return;
    }
    const fs::path root(made);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    const fs::path marker = root / kBusStartedFile;
    const std::string command =
        std::string("env ") + kInSessionVariable + "=1 MORVEL_SECRET_SERVICE_MARKER=" + quoted(marker) +
        " HOME=" + quoted(root) + " XDG_DATA_HOME=" + quoted(root / "data") +
        " XDG_RUNTIME_DIR=" + quoted(root / "run") + " dbus-run-session -- " +
        quoted(fs::read_symlink("/proc/self/exe")) + " --gtest_filter=" + quoted(current_test_name());
    const int status = std::system(command.c_str());
    const bool bus_started = fs::exists(marker);
    fs::remove_all(root);
    if (!bus_started) {
      GTEST_SKIP() << "no session bus can be started (dbus-run-session exited with status " << status << ")";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the checks inside the private session failed (see their output above)";
  }

  bool in_session_ = false;
};

TEST_F(SecretServiceSession, TellsMissingItemsApartAndKeepsWhatIsStored) {
  if (!in_session_) return;
  SecretServiceStore store;
  auto entry = store.entry("com.morvel.app.test.cache", "cache-v1");
  ASSERT_TRUE(entry.has_value()) << entry.error();

  auto missing = (*entry)->read();
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  ASSERT_TRUE((*entry)->store(key).has_value());
  auto read = (*entry)->read();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->view(), key);

  // A second store replaces the text of the one item.
  ASSERT_TRUE((*entry)->store("replaced").has_value());
  auto again = (*store.entry("com.morvel.app.test.cache", "cache-v1"))->read();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->view(), "replaced");

  // Items are told apart by both names.
  for (const auto& [service, account] : {std::pair{"com.morvel.app.other.cache", "cache-v1"},
                                         std::pair{"com.morvel.app.test.cache", "cache-v2"}}) {
    SCOPED_TRACE(std::string(service) + "/" + account);
    auto other = (*store.entry(service, account))->read();
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->has_value());
  }
}

// Locks the session's default collection, as a screen lock or the user would.
void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error != nullptr ? error->message : "");
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error != nullptr ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  GList* locked = nullptr;
  const gint count = secret_service_lock_sync(service, objects, nullptr, &locked, &error);
  EXPECT_EQ(error, nullptr) << (error != nullptr ? error->message : "");
  EXPECT_EQ(count, 1);
  if (error != nullptr) g_error_free(error);
  g_list_free_full(locked, g_object_unref);
  g_list_free(objects);
  EXPECT_TRUE(secret_collection_get_locked(collection));
  g_object_unref(collection);
  g_object_unref(service);
}

// An item in a locked collection whose unlock cannot be had (no prompt can be shown here, as when the user
// dismisses it) is a failure: the records' key is there, only unreadable. Reading it as "no item" would let
// the opening or a protection switch store a new key over it.
TEST_F(SecretServiceSession, LockedItemIsAFailureNotAMissingItem) {
  if (!in_session_) return;
  SecretServiceStore store;
  auto entry = store.entry("com.morvel.app.test.cache", "cache-v1");
  ASSERT_TRUE(entry.has_value()) << entry.error();
  ASSERT_TRUE((*entry)->store("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8").has_value());
  lock_default_collection();

  auto read = (*entry)->read();
  EXPECT_FALSE(read.has_value()) << "a locked item read as " << (read->has_value() ? "a value" : "missing");
  // Nor can a store go past the lock.
  EXPECT_FALSE((*entry)->store("replaced").has_value());
  // A missing item stays missing, locked collection or not.
  auto other = (*store.entry("com.morvel.app.other.cache", "cache-v1"))->read();
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_FALSE(other->has_value());
}

TEST(SecretServiceStore, RefusesUnusableNames) {
  SecretServiceStore store;
  EXPECT_FALSE(store.entry("", "cache-v1").has_value());
  EXPECT_FALSE(store.entry("svc", "").has_value());
  EXPECT_FALSE(store.entry(std::string_view("a\0b", 3), "cache-v1").has_value());
}

// A store that cannot be reached must answer a failure, never "no such item": the caller would otherwise take
// the records for new and create a key over them.
TEST(SecretServiceStore, UnreachableServiceIsAFailureNotAMissingItem) {
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvel-no-bus", 1), 0);
  SecretServiceStore store;
  auto entry = store.entry("com.morvel.app.test.cache", "cache-v1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE((*entry)->read().has_value());
  EXPECT_FALSE((*entry)->store("value").has_value());
}

}  // namespace
}  // namespace morvel
