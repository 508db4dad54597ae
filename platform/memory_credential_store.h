// A credential store held in memory, for tests: it behaves like the system store and can be told to fail at
// each step, so the callers' failure paths (denied access, a store that does not keep what it was given) can
// be tried. Safe to use from several threads.
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "credential_store.h"

namespace morvel {

class MemoryCredentialStore final : public CredentialStore {
 public:
  // Failures to inject; each applies to every later call until changed.
  struct Faults {
    bool entry = false;              // creating a handle fails
    bool read = false;               // every read fails (the item neither found nor missing)
    bool store = false;              // every store fails and keeps nothing
    bool store_keeps_other = false;  // a store answers success but keeps a different text
    bool read_after_store = false;   // reads fail once something has been stored through this store
  };

  Result<std::unique_ptr<CredentialEntry>> entry(std::string_view service, std::string_view account) override;

  void set_faults(const Faults& faults);
  // Puts an item in place directly, as if another run had stored it.
  void put(std::string_view service, std::string_view account, std::string_view value);
  // The item's text, when present.
  std::optional<std::string> get(std::string_view service, std::string_view account) const;
  std::size_t item_count() const;
  // Calls that reached the store through an entry (failed ones included).
  std::size_t read_count() const;
  std::size_t store_count() const;

 private:
  class Entry;
  using Key = std::pair<std::string, std::string>;

  mutable std::mutex mutex_;
  Faults faults_;
  std::map<Key, SecretString> items_;
  std::size_t reads_ = 0;
  std::size_t stores_ = 0;
  bool stored_ = false;
};

}  // namespace morvel
