// The credential store on libsecret: one schema whose two attributes are the service (always
// "app.zarni.desktop") and the account (the entry's name), in the default collection. The
// secret texts handed back by libsecret are freed with secret_password_free, which wipes them.
#include "zq/platform/credentials.h"

#include <libsecret/secret.h>

#include "zq/i18n.h"

#include <algorithm>
#include <memory>

namespace zq::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"app.zarni.desktop.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct SecretFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};

// What the failure means to the user, in the interface's language: no keyring at all, a locked one
// (or its unlock prompt dismissed), or another failure.
const char* failure_key(const GError* e) {
  if (!e) return "native.keys.failed";
  if ((e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) ||
      g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return "native.keys.locked";
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_FAILED:
        return "native.keys.missing";
      default:
        break;
    }
  }
  // No session bus to ask: nothing there to keep secrets either.
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) || g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED))
    return "native.keys.missing";
  return "native.keys.failed";
}

// The translated reason with the store's own text after it in brackets.
std::string failure_text(GError* e, const char* fallback) {
  std::string detail = e && e->message && e->message[0] ? e->message : fallback;
  return zq::i18n::translate(failure_key(e)) + " (" + detail + ")";
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_credential(std::string_view name) {
  std::string account(name);
  GError* raw = nullptr;
  std::unique_ptr<gchar, SecretFree> secret(secret_password_lookup_sync(
      schema(), nullptr, &raw, "service", std::string(CREDENTIAL_SERVICE).c_str(), "account", account.c_str(), nullptr));
  std::unique_ptr<GError, ErrorFree> error(raw);
  if (error) return std::unexpected(failure_text(error.get(), "the credential store could not be read"));
  if (!secret) return std::optional<std::string>();
  return std::optional<std::string>(std::string(secret.get()));
}

std::expected<void, std::string> write_credential(std::string_view name, std::string_view secret) {
  std::string account(name);
  std::string value(secret);
  std::string label = "Zarni: " + account;
  GError* raw = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                           &raw, "service", std::string(CREDENTIAL_SERVICE).c_str(), "account",
                                           account.c_str(), nullptr);
  std::unique_ptr<GError, ErrorFree> error(raw);
  // Wipe our copy of the secret before it goes back to the allocator.
  std::fill(value.begin(), value.end(), '\0');
  if (error || !ok) return std::unexpected(failure_text(error.get(), "the credential store could not be written"));
  return {};
}

std::expected<void, std::string> delete_credential(std::string_view name) {
  std::string account(name);
  GError* raw = nullptr;
  // False without an error means that there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &raw, "service", std::string(CREDENTIAL_SERVICE).c_str(), "account",
                             account.c_str(), nullptr);
  std::unique_ptr<GError, ErrorFree> error(raw);
  if (error) return std::unexpected(failure_text(error.get(), "the credential store could not be changed"));
  return {};
}

}  // namespace zq::platform
