// The key in the desktop's Secret Service (org.freedesktop.secrets).
//
// Linux decisions:
// - One item under our own schema "org.orvex.Studio.Key" with the single
//   attribute "purpose" = "credentials", in the default collection (the login
//   keyring), whose unlocking the desktop ties to the user's sign-in. The
//   secret is the key in hex, since Secret Service passwords travel as text.
// - Only a session bus named by DBUS_SESSION_BUS_ADDRESS is used. Without it
//   GDBus would try to autolaunch a bus through X11, which can hang or leave
//   a stray daemon; with it, a short probe checks that a Secret Service is
//   running or can be started before the synchronous libsecret calls run.
// - A key that exists but is locked (the unlock prompt was dismissed or
//   cannot be shown) is an error, never a reason to store a new key.
// - Any libsecret error comes back as an Error; the caller then uses the key
//   file, so a broken keyring never stops the studio from saving.
// - The Secret Service replaces an item with the same attributes, so two
//   processes storing at once would each keep their own key. create() takes
//   an flock on a lock file beside the key file while it looks and stores.

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/secrets/key_store.hpp"
#include "platform/sys/private_files.hpp"
#include "platform/sys/file_lock.hpp"

namespace orvex::secrets {
namespace {

constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr int kProbeTimeoutMs = 3000;
constexpr const char* kAttribute = "purpose";
constexpr const char* kAttributeValue = "credentials";
constexpr const char* kItemLabel = "Orvex Studio credential key";

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.orvex.Studio.Key";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kAttribute;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::string to_hex(const Key& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(key.size() * 2);
  for (std::size_t i = 0; i < key.size(); ++i) {
    hex += digits[key.data()[i] >> 4];
    hex += digits[key.data()[i] & 0xf];
  }
  return hex;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Key> from_hex(const char* hex) {
  if (std::strlen(hex) != kKeySize * 2) return std::nullopt;
  Key key;
  for (std::size_t i = 0; i < kKeySize; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key.data()[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return key;
}

// Overwrites a secret text before it is freed.
void wipe_string(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

// Bus calls with a short timeout, so a wedged bus costs seconds, not minutes.
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* args, const GVariantType* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, reply_type,
                                                G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = call_bus(bus, "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool name_is_activatable(GDBusConnection* bus, const char* name) {
  GVariant* reply = call_bus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (!reply) return false;
  bool found = false;
  GVariantIter* names = nullptr;
  const gchar* each = nullptr;
  g_variant_get(reply, "(as)", &names);
  while (g_variant_iter_loop(names, "&s", &each))
    if (std::strcmp(each, name) == 0) found = true;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// True when an item of ours exists, locked or not. Unlike a lookup this never
// prompts, and it sees items that a dismissed unlock prompt kept hidden.
Result<bool> any_item_stored() {
  GError* error = nullptr;
  GList* items = secret_password_search_sync(key_schema(), SECRET_SEARCH_ALL, nullptr, &error, kAttribute,
                                             kAttributeValue, nullptr);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return fail("the Secret Service could not be searched: " + take_error(error));
  }
  bool any = items != nullptr;
  g_list_free_full(items, g_object_unref);
  return any;
}

class SecretServiceStore final : public KeyStore {
 public:
  explicit SecretServiceStore(std::filesystem::path lock_path) : lock_path_(std::move(lock_path)) {}

  Result<std::optional<Key>> load() override {
    GError* error = nullptr;
    gchar* hex = secret_password_lookup_sync(key_schema(), nullptr, &error, kAttribute, kAttributeValue, nullptr);
    if (error) {
      if (hex) secret_password_free(hex);
      return fail("the Secret Service could not be read: " + take_error(error));
    }
    if (!hex) {
      // A lookup also comes back empty when the user dismissed the prompt to
      // unlock the keyring. Telling that apart matters: create() would then
      // replace the user's key with a new one, and all that the old key
      // protected would be lost.
      auto stored = any_item_stored();
      if (!stored) return std::move(stored).error();
      if (*stored) return fail("the key in the Secret Service is locked");
      return std::optional<Key>{};
    }
    auto key = from_hex(hex);
    secret_password_free(hex);  // wipes the text
    if (!key) return fail("the Secret Service holds a damaged key for this user");
    return std::optional<Key>(*key);
  }

  Result<Key> create() override {
    // Without a usable lock path (no home folder) two racing first saves are
    // left to chance; everything else still works.
    std::optional<platform::sys::ExclusiveFileLock> lock;
    if (!lock_path_.empty() && platform::sys::make_private_folders(lock_path_.parent_path())) {
      if (auto held = platform::sys::ExclusiveFileLock::acquire(lock_path_)) lock.emplace(std::move(*held));
    }

    auto existing = load();
    if (!existing) return std::move(existing).error();
    if (*existing) return **existing;

    auto key = Key::random();
    if (!key) return std::move(key).error();
    std::string hex = to_hex(*key);
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, kItemLabel, hex.c_str(),
                                                 nullptr, &error, kAttribute, kAttributeValue, nullptr);
    wipe_string(hex);
    if (!stored || error) return fail("the Secret Service could not store a key: " + take_error(error));

    // Read back what is stored, so the key in use is the one that persists.
    auto again = load();
    if (!again) return std::move(again).error();
    if (!*again) return fail("the Secret Service did not keep the key it was given");
    return **again;
  }

 private:
  std::filesystem::path lock_path_;
};

}  // namespace

bool secret_service_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  if (std::strncmp(address, "autolaunch:", 11) == 0) return false;  // would start a bus of its own
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // This is the process-wide session connection that libsecret uses too. By
  // default GDBus ends the whole process with SIGTERM when that bus goes away;
  // losing the keyring must not take the studio with it.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bool available = name_has_owner(bus, kServiceName) || name_is_activatable(bus, kServiceName);
  g_object_unref(bus);
  return available;
}

std::unique_ptr<KeyStore> make_secret_service_store(std::filesystem::path lock_path) {
  return std::make_unique<SecretServiceStore>(std::move(lock_path));
}

}  // namespace orvex::secrets
