// The device-token store: the one secret the companion holds for the service, kept either in the
// user's login keychain or in the settings file "config.json".
//
//   std::shared_ptr<secret::Store> store = secret::Open(dirs.ConfigFile());  // never fails
//   if (auto s = secret::Migrate(*store, dirs.ConfigFile()); !s) log.Warn(...);
//   auto tok = store->Token();     // empty: not paired
//
// An empty token means that there is none; a store that holds none answers an empty token and no error.
// Neither store takes a lock: the application object serialises the writes. The token never reaches a
// log record, an error text or a command line.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace secret {

// The names of the stores, as Backend() gives them.
inline constexpr std::string_view kKeychain = "keychain";
inline constexpr std::string_view kFile = "file";

// Where the device token lives in the keychain: one generic-password item.
inline constexpr std::string_view kService = "LumivarWexal Companion";
inline constexpr std::string_view kAccount = "device-token";

class Store {
 public:
  virtual ~Store() = default;
  // kKeychain or kFile.
  virtual std::string Backend() const = 0;
  // Removes the token.
  virtual base::Status Clear() = 0;
  // Stores a token, replacing any earlier one.
  virtual base::Status SetToken(std::string_view token) = 0;
  // The stored token; empty when there is none.
  virtual base::Result<std::string> Token() = 0;
};

// ---- The keychain layer -------------------------------------------------------------------------------

// The failure of a read or a delete when there is no such item; compare with Is.
extern const base::Error kErrNoItem;

// What the keychain store asks of the system's keychain.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's secret exactly as it was written; kErrNoItem when there is no item.
  virtual base::Result<std::string> ReadSecret(std::string_view service, std::string_view account) = 0;
  // Creates the item or updates its secret in place.
  virtual base::Status WriteSecret(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Deletes the item; kErrNoItem when there is none.
  virtual base::Status DeleteItem(std::string_view service, std::string_view account) = 0;
};

// The keychain through a `security`-style command, run once per operation:
//   read:   <program> find-generic-password -s <service> -a <account> -w   (the secret and a line break
//           on standard output)
//   write:  <program> -i, with one line on standard input:
//           add-generic-password -U -s "<service>" -a "<account>" -X <secret in hex>
//   delete: <program> delete-generic-password -s <service> -a <account>
// Exit status 0 is success and 44 a missing item; anything else fails with the command's first line of
// standard error. The secret goes over standard input only, never into the arguments, which every user
// of the machine can list.
struct ToolOptions {
  std::string program = "security";                  // looked up on the search path unless it holds a "/"
  base::Duration limit = std::chrono::minutes(2);    // a run that takes longer is killed and fails
};
std::shared_ptr<Keychain> ToolKeychain(ToolOptions options = {});

// ---- The stores ---------------------------------------------------------------------------------------

// The keychain store: the item kService / kAccount.
class Keyring : public Store {
 public:
  Keyring();  // over ToolKeychain()
  explicit Keyring(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}
  std::string Backend() const override { return std::string(kKeychain); }
  // A missing item is success; else "delete the device token from the keychain: ...".
  base::Status Clear() override;
  // "write the device token to the keychain: ..."
  base::Status SetToken(std::string_view token) override;
  // A missing item answers an empty token; else "read the device token from the keychain: ...".
  base::Result<std::string> Token() override;

 private:
  std::shared_ptr<Keychain> keychain_;
};

// The settings-file store: the token under "device_token" of the settings file at Path, read afresh on
// every call. A write reloads the file and changes only the token, so every other key keeps the value
// the file held. Failures are the settings file's own, unchanged.
class ConfigFile : public Store {
 public:
  explicit ConfigFile(std::filesystem::path path) : Path(std::move(path)) {}
  std::string Backend() const override { return std::string(kFile); }
  base::Status Clear() override { return SetToken(""); }
  base::Status SetToken(std::string_view token) override;
  base::Result<std::string> Token() override;

  std::filesystem::path Path;
};

// Chooses the store once at start-up: the keychain store when a probe read of the item succeeds or
// finds no item, else (the keychain tool missing, the keychain locked or refusing) a ConfigFile on
// `configPath`. The probe's value is not kept. Never fails.
std::shared_ptr<Store> Open(const std::filesystem::path& configPath);
std::shared_ptr<Store> Open(const std::filesystem::path& configPath, std::shared_ptr<Keychain> keychain);

// Moves a token left in the settings file into a keychain store (any other store: nothing happens). A
// token the keychain already holds wins; the file's copy is dropped either way. When writing into the
// keychain fails, the file keeps its token.
base::Status Migrate(Store& store, const std::filesystem::path& configPath);

// The store's name in the player's words: "A private file in your user folder" for kFile, else the
// system's keychain by `system` ("darwin", "windows", any other).
std::string Name(std::string_view backend, std::string_view system);

// Why the settings file keeps the token: for kFile "<keychain name> was not available.", else empty.
std::string FallbackNote(std::string_view backend, std::string_view system);

}  // namespace secret
