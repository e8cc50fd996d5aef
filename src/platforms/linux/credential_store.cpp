/*
 * Keeps secrets in the desktop's Secret Service through libsecret's blocking calls. Reading,
 * writing and erasing name an entry by the same schema and the same two attributes, so what one
 * stores the others find. A GError from these three goes to raise, which takes ownership of it and
 * picks the exception type. credential_store_open reports a missing service as
 * CredentialStoreUnavailable, whatever the cause.
 */
#include "platforms/credential_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace pelorin::platforms {
namespace {

// Entries use the generic schema with "service" and "username" attributes, which the desktop's
// own keyring tools show and search.
const SecretSchema* schema() {
  // DONT_MATCH_NAME leaves the schema name out of searches, so an entry with equal attributes
  // stored under another schema name matches too.
  static const SecretSchema generic = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &generic;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorHolder = std::unique_ptr<GError, ErrorFree>;

std::string describe(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

// Errors that mean the store cannot be reached, rather than one operation failing.
bool is_unavailable(const GError* error) {
  // The D-Bus and I/O domains count whatever their code; of libsecret's own errors only IS_LOCKED
  // does.
  return error != nullptr && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                              g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED));
}

[[noreturn]] void raise(const std::string& what, GError* raw) {
  // Owned before the text is built, so each throw below frees it.
  ErrorHolder error(raw);
  const std::string text = what + ": " + describe(error.get());
  if (is_unavailable(error.get())) throw CredentialStoreUnavailable(text);
  throw CredentialStoreError(text);
}

}  // namespace

void credential_store_open() {
  GError* error = nullptr;
  // OPEN_SESSION also negotiates the session that carries secrets, so a service that cannot do
  // this fails here and not at the first read.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    ErrorHolder owned(error);
    throw CredentialStoreUnavailable("Secret Service unavailable: " + describe(owned.get()));
  }
  g_object_unref(service);
}

std::optional<std::string> credential_read(const std::string& service, const std::string& user) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "username",
                                              user.c_str(), nullptr);
  // A null secret comes back both for a failure and for a missing entry; only the error tells them
  // apart, so it is tested first.
  if (error != nullptr) raise("Secret Service lookup failed", error);
  if (secret == nullptr) return std::nullopt;
  std::string text(secret);
  secret_password_free(secret);
  return text;
}

void credential_write(const std::string& service, const std::string& user, const std::string& label,
                      const std::string& secret) {
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                 "service", service.c_str(), "username", user.c_str(), nullptr);
  if (error != nullptr) raise("Secret Service store failed", error);
  // FALSE without an error still throws, so a normal return means the secret was stored.
  if (!stored) throw CredentialStoreError("Secret Service store failed");
}

bool credential_erase(const std::string& service, const std::string& user) {
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                      "username", user.c_str(), nullptr);
  // FALSE can mean "failed" or "nothing matched"; with errors ruled out, only the second is left.
  if (error != nullptr) raise("Secret Service delete failed", error);
  return removed != FALSE;
}

}  // namespace pelorin::platforms
