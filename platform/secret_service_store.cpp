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

bool usable_name(std::string_view name) { return !name.empty() && name.find('\0') == std::string_view::npos; }

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::string_view service, std::string_view account)
      : service_(service), account_(account) {}

  Result<std::optional<SecretString>> read() override {
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(&generic_password_schema(), nullptr, &error, "service",
                                                  service_.c_str(), "account", account_.c_str(), nullptr);
    if (error != nullptr) {
      if (password != nullptr) secret_password_free(password);
      return std::unexpected(take_error(error, "secret service lookup failed"));
    }
    if (password == nullptr) return std::optional<SecretString>();
    std::optional<SecretString> value{SecretString{std::string_view(password)}};
    // Clears the text before giving the memory back.
    secret_password_free(password);
    return value;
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
