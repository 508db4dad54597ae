/*
 * Keeps all items in one map and hands out entries that hold just a reference to the store and
 * their key, so two entries for the same pair see the same item. Reads and stores through an entry
 * are counted and obey the injected faults, while put() and get() go straight to the map and touch
 * neither. One mutex guards the items, faults and counters.
 */
#include "memory_credential_store.h"

namespace morvel {

// Entries refer back to their store, which must outlive them (as a test's fixture does).
class MemoryCredentialStore::Entry final : public CredentialEntry {
 public:
  Entry(MemoryCredentialStore& store, Key key) : store_(store), key_(std::move(key)) {}

  Result<std::optional<SecretString>> read() override {
    std::lock_guard<std::mutex> lock(store_.mutex_);
    ++store_.reads_;
    // `stored_` is set by a successful store through an entry and never cleared; put() does not
    // set it, so prepared items stay readable under read_after_store.
    if (store_.faults_.read || (store_.faults_.read_after_store && store_.stored_)) {
      return err_text("credential store refused the read");
    }
    const auto found = store_.items_.find(key_);
    // A missing item is a success without a value, which callers must keep apart from the error
    // above.
    if (found == store_.items_.end()) return std::optional<SecretString>();
    return std::optional<SecretString>(found->second);
  }

  Result<void> store(std::string_view value) override {
    std::lock_guard<std::mutex> lock(store_.mutex_);
    ++store_.stores_;
    if (store_.faults_.store) return err_text("credential store refused the write");
    SecretString kept(value);
    // Storing "abc" then keeps "abc-altered" and still answers success, so only reading it back
    // reveals the difference.
    if (store_.faults_.store_keeps_other) kept.append("-altered");
    store_.items_.insert_or_assign(key_, std::move(kept));
    store_.stored_ = true;
    return {};
  }

 private:
  MemoryCredentialStore& store_;
  Key key_;
};

Result<std::unique_ptr<CredentialEntry>> MemoryCredentialStore::entry(std::string_view service,
                                                                      std::string_view account) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Empty names are refused even with no fault set.
  if (faults_.entry || service.empty() || account.empty()) return err_text("credential store unavailable");
  return std::make_unique<Entry>(*this, Key(service, account));
}

void MemoryCredentialStore::set_faults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

void MemoryCredentialStore::put(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.insert_or_assign(Key(service, account), SecretString(value));
}

std::optional<std::string> MemoryCredentialStore::get(std::string_view service,
                                                      std::string_view account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = items_.find(Key(service, account));
  if (found == items_.end()) return std::nullopt;
  return std::string(found->second.view());
}

std::size_t MemoryCredentialStore::item_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

std::size_t MemoryCredentialStore::read_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

std::size_t MemoryCredentialStore::store_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stores_;
}

}  // namespace morvel
