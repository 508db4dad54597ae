// The system credential store that keeps the record key in keychain protection mode: generic-password items
// named by (service, account). The protection settings and the opening of the local records use it; the
// Secret Service implementation serves the desktop, the in-memory one the tests. Items are never deleted.
#pragma once
#include <memory>
#include <optional>
#include <string_view>

#include "morvel/result.h"
#include "morvel/secret.h"

namespace morvel {

// One item of the store, (service, account). Its errors are diagnostics for the caller, which answers its own
// user-facing text in their place; they never carry a secret.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The item's password text; nullopt when the store has no such item. An error for every other failure
  // (store unreachable, access denied, a prompt dismissed). May wait for the user to answer a system prompt,
  // so it is never called on the main thread.
  virtual Result<std::optional<SecretString>> read() = 0;
  // Creates the item with `value` as its password text, or replaces the text of an existing one. May wait for
  // the user like read().
  virtual Result<void> store(std::string_view value) = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // A handle for the item (service, account); nothing is read or written yet. Fails when the store cannot
  // serve such an item (an empty service or account, a text with a NUL byte, ...). Any thread may call it.
  virtual Result<std::unique_ptr<CredentialEntry>> entry(std::string_view service,
                                                         std::string_view account) = 0;
};

}  // namespace morvel
