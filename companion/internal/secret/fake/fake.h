// An in-memory keychain for tests: holds items by service and account, records every operation, and
// can be told to fail any of them.
//
//   auto kc = std::make_shared<secret::fake::Keychain>();
//   kc->Put("tok");                        // the device-token item exists
//   kc->FailRead(base::Error("locked"));   // every read fails until FailRead(std::nullopt)
//   auto store = secret::Open(path, kc);
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/internal/secret/secret.h"

namespace secret::fake {

class Keychain : public secret::Keychain {
 public:
  base::Result<std::string> ReadSecret(std::string_view service, std::string_view account) override;
  base::Status WriteSecret(std::string_view service, std::string_view account, std::string_view secret) override;
  base::Status DeleteItem(std::string_view service, std::string_view account) override;

  // The device-token item's secret; nullopt when there is no item.
  std::optional<std::string> Get() const;
  void Put(std::string_view secret);
  // Makes every later operation of the kind fail with `err` (nullopt: succeed again).
  void FailRead(std::optional<base::Error> err);
  void FailWrite(std::optional<base::Error> err);
  void FailDelete(std::optional<base::Error> err);
  // "read", "write" and "delete", in call order, each followed by " service/account".
  std::vector<std::string> Calls() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<base::Error> failRead_, failWrite_, failDelete_;
  std::vector<std::string> calls_;
};

}  // namespace secret::fake
