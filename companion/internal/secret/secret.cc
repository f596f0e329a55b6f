/*
 * Keeps the device token in one of two stores and moves it from the settings file to the keychain.
 * Open picks the store from one probe read, and Migrate then works through the Store interface on
 * whichever was picked. Keyring turns a missing item into an empty token, which Migrate relies on
 * to see that the keychain has none yet. Name and FallbackNote turn the choice into text for
 * display.
 */
#include "companion/internal/secret/secret.h"

#include <utility>

#include "companion/internal/config/config.h"
#include "companion/internal/copygen/copygen.h"

namespace secret {

// ---- The keychain store -------------------------------------------------------------------------------

Keyring::Keyring() : keychain_(ToolKeychain()) {}

base::Result<std::string> Keyring::Token() {
  auto got = keychain_->ReadSecret(kService, kAccount);
  if (got) return std::move(*got);
  if (got.error().Is(kErrNoItem)) return std::string();
  return base::Fail(base::Wrap(got.error(), "read the device token from the keychain"));
}

base::Status Keyring::SetToken(std::string_view token) {
  if (auto s = keychain_->WriteSecret(kService, kAccount, token); !s) {
    return base::Fail(base::Wrap(s.error(), "write the device token to the keychain"));
  }
  return base::Ok();
}

base::Status Keyring::Clear() {
  auto s = keychain_->DeleteItem(kService, kAccount);
  // A missing item already is the wanted end state, so clearing twice succeeds.
  if (s || s.error().Is(kErrNoItem)) return base::Ok();
  return base::Fail(base::Wrap(s.error(), "delete the device token from the keychain"));
}

// ---- The settings-file store --------------------------------------------------------------------------

base::Result<std::string> ConfigFile::Token() {
  auto cfg = config::Load(Path);
  if (!cfg) return base::Fail(cfg.error());
  return std::move(cfg->DeviceToken);
}

base::Status ConfigFile::SetToken(std::string_view token) {
  auto cfg = config::Load(Path);
  if (!cfg) return base::Fail(cfg.error());
  cfg->DeviceToken = std::string(token);
  return config::Save(Path, *cfg);
}

// ---- Choosing the store and moving the token ----------------------------------------------------------

std::shared_ptr<Store> Open(const std::filesystem::path& configPath) { return Open(configPath, ToolKeychain()); }

std::shared_ptr<Store> Open(const std::filesystem::path& configPath, std::shared_ptr<Keychain> keychain) {
  auto probe = keychain->ReadSecret(kService, kAccount);
  if (!probe && !probe.error().Is(kErrNoItem)) return std::make_shared<ConfigFile>(configPath);
  return std::make_shared<Keyring>(std::move(keychain));
}

base::Status Migrate(Store& store, const std::filesystem::path& configPath) {
  if (store.Backend() != kKeychain) return base::Ok();
  auto cfg = config::Load(configPath);
  if (!cfg) return base::Fail(cfg.error());
  // Returns before the keychain is read, and leaves the file unwritten.
  if (cfg->DeviceToken.empty()) return base::Ok();
  auto held = store.Token();
  if (!held) return base::Fail(held.error());
  if (held->empty()) {
    // The keychain write comes before the file is cleared, so a failure here returns with the file
    // untouched. If the later save fails, a repeated call finds the token held, skips this write
    // and only clears the file.
    if (auto s = store.SetToken(cfg->DeviceToken); !s) return s;
  }
  cfg->DeviceToken.clear();
  return config::Save(configPath, *cfg);
}

// ---- Names --------------------------------------------------------------------------------------------

std::string Name(std::string_view backend, std::string_view system) {
  if (backend == kFile) return std::string(copygen::kSecretFile);
  if (system == "darwin") return std::string(copygen::kSecretMac);
  if (system == "windows") return std::string(copygen::kSecretWindows);
  return std::string(copygen::kSecretLinux);
}

std::string FallbackNote(std::string_view backend, std::string_view system) {
  if (backend != kFile) return {};
  // Passes kKeychain rather than `backend`, which is kFile here and would name the file instead of
  // the keychain that was unavailable.
  const std::string store = Name(kKeychain, system);
  return copygen::Fill(copygen::kSecretUnavailable, {{"{store}", store}});
}

}  // namespace secret
