#include "secret_service_store.h"

#include <libsecret/secret.h>

#include <string>

namespace morvel {
namespace {

SecretSchema make_schema() {
  SecretSchema schema{};
  schema.name = kSecretServiceSchema.data();
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

const SecretSchema& generic_password_schema() {
  static const SecretSchema schema = make_schema();
  return schema;
}

// Takes ownership of a GError and turns it into a diagnostic text.
std::string take_error(GError* error, std::string_view fallback) {
  std::string text(fallback);
  if (error != nullptr) {
    if (error->message != nullptr) text += std::string(": ") + error->message;
    g_error_free(error);
  }
  return text;
}

// The password text of a found item; an error when the item stayed locked (its unlock refused, dismissed or
// failed) or its secret could not be loaded or is not text.
Result<std::optional<SecretString>> password_of(SecretItem* item) {
  if (secret_item_get_locked(item)) return err_text("secret service item is locked");
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr) return err_text("secret service item has no secret loaded");
  const gchar* text = secret_value_get_text(value);
  Result<std::optional<SecretString>> answer = err_text("secret service item is not text");
  if (text != nullptr) answer = std::optional<SecretString>{SecretString{std::string_view(text)}};
  // The value's memory is libsecret's own, cleared when released.
  secret_value_unref(value);
  return answer;
}

bool usable_name(std::string_view name) { return !name.empty() && name.find('\0') == std::string_view::npos; }

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::string_view service, std::string_view account)
      : service_(service), account_(account) {}

  // The item is searched for with every state, locked ones included, so that a locked item whose unlock is
  // refused or fails is told apart from a missing one: answering "no item" for it would let the caller store
  // a new key over the one the records are sealed with.
  Result<std::optional<SecretString>> read() override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) return std::unexpected(take_error(error, "secret service unreachable"));
    GHashTable* attributes = secret_attributes_build(&generic_password_schema(), "service", service_.c_str(),
                                                     "account", account_.c_str(), nullptr);
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items =
        secret_service_search_sync(service, &generic_password_schema(), attributes, flags, nullptr, &error);
    g_hash_table_unref(attributes);
    Result<std::optional<SecretString>> answer = std::optional<SecretString>();
    if (error != nullptr) {
      answer = std::unexpected(take_error(error, "secret service lookup failed"));
    } else if (items != nullptr) {
      answer = password_of(SECRET_ITEM(items->data));
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    return answer;
  }

  Result<void> store(std::string_view value) override {
    if (value.find('\0') != std::string_view::npos) return err_text("secret service cannot keep a NUL byte");
    const SecretString text(value);
    const std::string label = service_ + " (" + account_ + ")";
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        &generic_password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.data(), nullptr, &error,
        "service", service_.c_str(), "account", account_.c_str(), nullptr);
    if (error != nullptr || !stored) return std::unexpected(take_error(error, "secret service store failed"));
    return {};
  }

 private:
  std::string service_;
  std::string account_;
};

}  // namespace

Result<std::unique_ptr<CredentialEntry>> SecretServiceStore::entry(std::string_view service,
                                                                   std::string_view account) {
  if (!usable_name(service) || !usable_name(account)) return err_text("credential item name unusable");
  return std::make_unique<SecretServiceEntry>(service, account);
}

}  // namespace morvel
