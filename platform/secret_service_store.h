// The credential store of the user's desktop session: the freedesktop Secret Service (GNOME Keyring, KWallet,
// ...) reached through libsecret. Items are generic passwords with the attributes `service` and `account` in
// the session's default collection. Used by the application shell as the store of the record key.
#pragma once
#include <memory>
#include <optional>
#include <string_view>

#include "credential_store.h"

namespace morvel {

// The schema name under which items are stored; lookups match it too, so other programs' items that happen to
// carry the same attributes are never read or replaced.
inline constexpr std::string_view kSecretServiceSchema = "com.morvel.app.GenericPassword";

class SecretServiceStore final : public CredentialStore {
 public:
  // Refuses an empty text or one with a NUL byte for either name. Nothing talks to the session bus until the
  // entry is read or stored.
  Result<std::unique_ptr<CredentialEntry>> entry(std::string_view service, std::string_view account) override;
};

}  // namespace morvel
