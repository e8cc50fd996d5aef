/*
 * Keeps connection secrets as one JSON text per connection in a credential store, with an index
 * file that decides whether the store is asked at all. `read` looks in the index first and opens
 * the store only for a listed connection; `save` validates, merges the changes into the stored
 * fields, updates the store and then rewrites the index. Bad input leaves as InvalidInput, while
 * index and store failures are logged and turned into DesktopUnavailable with a fixed text.
 */
#include "features/accounts/connection_vault.hpp"

#include <array>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platforms/credential_store.hpp"

namespace pelorin::accounts {
namespace {

constexpr const char* kServicePrefix = "pelorin-gateway";
constexpr const char* kIndexFile = "connection-vault.json";
// `validate` names these entries by position, so a fourth field needs a change there too.
constexpr std::array<const char*, 3> kFields = {"password", "passphrase", "tunnelToken"};
// Counted in code points, not bytes.
constexpr std::size_t kFieldLimit = 16384;

// The vault's failures reach the phone as account-service unavailability.
[[noreturn]] void fail(const char* text) { throw DesktopUnavailable(text, "credential-vault"); }

Json read_index(const std::filesystem::path& data_dir) {
  Json index = read_json(data_dir / kIndexFile, Json::object());
  if (!index.is_object()) throw std::runtime_error("connection vault index is not an object");
  return index;
}

// Only the JSON value true counts; false, a number or a text is treated as not listed.
bool indexed(const Json& index, const std::string& connection_id) {
  const auto found = index.find(connection_id);
  return found != index.end() && *found == true;
}

// The stored entry's fields; an empty entry gives an empty object.
Json parse_entry(const std::optional<std::string>& text) {
  // Only known fields holding text are copied. Anything else in the entry is dropped, and is gone
  // from the store after the next `save` that writes it.
  Json fields = Json::object();
  if (!text || text->empty()) return fields;
  const Json stored = Json::parse(*text);
  if (!stored.is_object()) throw std::runtime_error("connection vault entry is not an object");
  for (const char* field : kFields) {
    const auto value = stored.find(field);
    if (value != stored.end() && value->is_string()) fields[field] = *value;
  }
  return fields;
}

void validate(const Json& changes) {
  if (!changes.is_object()) throw InvalidInput(kVaultBadFields);
  for (const auto& [key, value] : changes.items()) {
    if (key == "clear") {
      if (!value.is_boolean()) throw InvalidInput(kVaultBadClear);
      continue;
    }
    if (key != kFields[0] && key != kFields[1] && key != kFields[2]) throw InvalidInput(kVaultBadFields);
    if (!value.is_string()) throw InvalidInput(kVaultBadFields);
    const std::string& text = value.get_ref<const std::string&>();
    // UTF-8 validity is settled first, so code points are counted only in well-formed text.
    if (!is_valid_utf8(text) || text.find('\0') != std::string::npos || code_point_count(text) > kFieldLimit) {
      throw InvalidInput(kVaultBadFields);
    }
  }
}

class SystemCredentialStore final : public CredentialStore {
 public:
  void open() override { platforms::credential_store_open(); }
  std::optional<std::string> read(const std::string& service, const std::string& user) override {
    return platforms::credential_read(service, user);
  }
  void write(const std::string& service, const std::string& user, const std::string& label,
             const std::string& secret) override {
    platforms::credential_write(service, user, label, secret);
  }
  void erase(const std::string& service, const std::string& user) override {
    platforms::credential_erase(service, user);
  }
};

}  // namespace

// One instance, built on the first call. Vaults keep a reference to it, so it has to be static.
CredentialStore& system_credential_store() {
  static SystemCredentialStore store;
  return store;
}

std::string ConnectionVault::service_name(const std::filesystem::path& data_dir) {
  std::error_code ignored;
  // Resolves links and relative parts, so different spellings of one directory give the same name.
  // On an error the result is empty and the plain absolute path is used instead.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(data_dir), ignored);
  if (resolved.empty()) resolved = std::filesystem::absolute(data_dir);
  // Trailing slashes are cut, so "/data/" and "/data" hash alike, while "/" itself stays. Changing
  // any step of this normalisation changes the hash, and entries saved under the old name are no
  // longer found.
  std::string text = resolved.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::string(kServicePrefix) + "." + sha256_hex(text).substr(0, 24);
}

Json ConnectionVault::read(const std::filesystem::path& data_dir, const std::string& connection_id) const {
  // The unavailable case must be caught before `std::exception`, or it would be reported as an
  // ordinary read failure.
  try {
    if (!indexed(read_index(data_dir), connection_id)) return Json::object();
    store_.open();
    return parse_entry(store_.read(service_name(data_dir), connection_id));
  } catch (const platforms::CredentialStoreUnavailable& e) {
    log_warning(std::string("Connection vault unavailable: ") + e.what());
    fail(kVaultUnavailable);
  } catch (const std::exception& e) {
    log_warning("Connection vault read failed: connection=" + connection_id + " cause=" + e.what());
    fail(kVaultReadFailed);
  }
}

void ConnectionVault::save(const std::filesystem::path& data_dir, const std::string& connection_id,
                           const Json& changes) const {
  // Stays outside the try block, so that InvalidInput reaches the caller instead of becoming a
  // save failure. The typed accesses below rely on it.
  validate(changes);
  const bool clear = changes.value("clear", false);
  bool any_field = false;
  // A field given as empty text counts as present here, although the merge below ignores it.
  for (const char* field : kFields) any_field = any_field || changes.contains(field);
  try {
    Json index = read_index(data_dir);
    const bool known = indexed(index, connection_id);
    // Clearing a connection that isn't listed has nothing to remove, so neither the store nor the
    // index file is touched.
    if (clear && !known && !any_field) return;

    store_.open();
    const std::string service = service_name(data_dir);
    // Without an index entry the store isn't read, so a leftover secret can't slip into the merge.
    const Json old = known ? parse_entry(store_.read(service, connection_id)) : Json::object();
    // With password "a" and passphrase "b" stored, the changes password "c" and passphrase "" give
    // "c" and "b"; with `clear` as well, only "c" remains.
    Json fields = clear ? Json::object() : old;
    for (const char* field : kFields) {
      const auto value = changes.find(field);
      if (value != changes.end() && !value->get_ref<const std::string&>().empty()) fields[field] = *value;
    }
    // No fields left means no entry: the secret and its index mark go together.
    if (!fields.empty()) {
      store_.write(service, connection_id, "Pelorin gateway connection " + connection_id, fields.dump());
      index[connection_id] = true;
    } else {
      store_.erase(service, connection_id);
      index.erase(connection_id);
    }
    // Written last, so a store operation that throws leaves the index file as it was.
    write_json(data_dir / kIndexFile, index);
  } catch (const platforms::CredentialStoreUnavailable& e) {
    log_warning(std::string("Connection vault unavailable: ") + e.what());
    fail(kVaultUnavailable);
  } catch (const std::exception& e) {
    log_warning("Connection vault save failed: connection=" + connection_id + " cause=" + e.what());
    fail(kVaultSaveFailed);
  }
}

}  // namespace pelorin::accounts
