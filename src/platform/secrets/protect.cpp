#include "platform/secrets/protect.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/secrets/key_store.hpp"
#include "platform/sys/private_files.hpp"
#include "platform/secrets/sealed_box.hpp"

namespace orvex::secrets {
namespace {

// The stores of the current user, looked up on every call: the session (and
// with it the Secret Service) can come and go while the studio runs, and a
// save is rare enough that a bus round trip does not matter.
struct UserStores {
  std::unique_ptr<KeyStore> service;  // null without a Secret Service
  std::unique_ptr<KeyStore> file;     // null without a home folder
};

UserStores user_stores() {
  UserStores stores;
  std::filesystem::path key_file = default_key_file_path();
  if (secret_service_available())
    stores.service = make_secret_service_store(key_file.empty() ? key_file : key_file.parent_path() / "key.lock");
  if (!key_file.empty()) stores.file = make_key_file_store(key_file);
  return stores;
}

// Which key protect() uses, in order:
// 1. the key already in the Secret Service;
// 2. the key already in the key file (made earlier in a session without a
//    Secret Service: keep using it rather than start a second key);
// 3. a new key in the Secret Service;
// 4. a new key file.
// A Secret Service failure is logged and the key file is used instead.
Result<Key> key_for_protect(UserStores& stores) {
  if (stores.service) {
    auto key = stores.service->load();
    if (key && *key) return **key;
    if (!key) {
      log::warn(log::kProgramLogTarget, "Secret Service unavailable, using the key file: {}", key.message());
      stores.service.reset();
    }
  }
  if (stores.file) {
    auto key = stores.file->load();
    if (!key) return std::move(key).error();
    if (*key) return **key;
  }
  if (stores.service) {
    auto key = stores.service->create();
    if (key) return key;
    log::warn(log::kProgramLogTarget, "Secret Service unavailable, using the key file: {}", key.message());
  }
  if (stores.file) return stores.file->create();
  return fail("no place to keep the key: this user has no home folder and no Secret Service");
}

}  // namespace

void tidy_key_storage() {
  std::filesystem::path key_file = default_key_file_path();
  if (key_file.empty()) return;
  if (std::size_t removed = remove_stale_key_temporaries(key_file))
    log::info(log::kProgramLogTarget, "Removed {} unfinished key file{} left by an interrupted start", removed,
              removed == 1 ? "" : "s");
}

Result<void> check_key_storage_folder() {
  std::filesystem::path key_file = default_key_file_path();
  if (key_file.empty()) return success();
  return platform::sys::check_own_folder(key_file.parent_path(), "key folder");
}

Result<std::string> protect(std::string_view plain) {
  UserStores stores = user_stores();
  auto key = key_for_protect(stores);
  if (!key) return fail("cannot protect data: " + key.message());
  return seal(*key, plain);
}

Result<std::string> unprotect(std::string_view text) {
  auto sealed = decode_sealed(text);
  if (!sealed) return std::move(sealed).error();

  // Every key the user has is tried: a text may have been protected while the
  // other store was in use. The tag tells the right key apart. Never creates a key.
  UserStores stores = user_stores();
  bool had_key = false;
  std::string problem;  // why a store could not give its key; the key file's reason wins
  for (KeyStore* store : {stores.file.get(), stores.service.get()}) {
    if (!store) continue;
    auto key = store->load();
    if (!key) {
      if (problem.empty()) problem = key.message();
      continue;
    }
    if (!*key) continue;
    had_key = true;
    if (auto plain = open_sealed(**key, *sealed)) return std::move(*plain);
  }
  // A store that could not answer (a locked keyring, a key file open to
  // others) says more than "another key", even when the other store had one.
  if (!problem.empty()) return fail("protected data cannot be read: " + problem);
  if (had_key) return fail("protected data was made with another key or was changed");
  return fail("protected data cannot be read: no key for this user");
}

}  // namespace orvex::secrets
