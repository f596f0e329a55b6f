/*
 * Backs the keychain interface with a map guarded by one mutex, so the stores can run without a
 * real keychain command. A read, write or delete first logs itself, then answers the failure set
 * for its kind, and only then touches the map, so a forced failure still shows in the log but
 * changes no item. Get and Put reach the device-token item directly, past both the log and the
 * forced failures.
 */
#include "companion/internal/secret/fake/fake.h"

namespace secret::fake {

namespace {
std::string call(std::string_view op, std::string_view service, std::string_view account) {
  return std::string(op) + " " + std::string(service) + "/" + std::string(account);
}
}  // namespace

base::Result<std::string> Keychain::ReadSecret(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  calls_.push_back(call("read", service, account));
  // Comes before the lookup, so a set failure also masks a missing item.
  if (failRead_) return base::Fail(*failRead_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return base::Fail(kErrNoItem);
  return it->second;
}

base::Status Keychain::WriteSecret(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard lock(mu_);
  calls_.push_back(call("write", service, account));
  if (failWrite_) return base::Fail(*failWrite_);
  items_.insert_or_assign({std::string(service), std::string(account)}, std::string(secret));
  return base::Ok();
}

base::Status Keychain::DeleteItem(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  calls_.push_back(call("delete", service, account));
  if (failDelete_) return base::Fail(*failDelete_);
  // erase returns how many entries it removed: deleting the same item twice gives 1, then 0, which
  // becomes kErrNoItem.
  if (items_.erase({std::string(service), std::string(account)}) == 0) return base::Fail(kErrNoItem);
  return base::Ok();
}

std::optional<std::string> Keychain::Get() const {
  std::lock_guard lock(mu_);
  auto it = items_.find({std::string(kService), std::string(kAccount)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void Keychain::Put(std::string_view secret) {
  std::lock_guard lock(mu_);
  items_.insert_or_assign({std::string(kService), std::string(kAccount)}, std::string(secret));
}

void Keychain::FailRead(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  failRead_ = std::move(err);
}
void Keychain::FailWrite(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  failWrite_ = std::move(err);
}
void Keychain::FailDelete(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  failDelete_ = std::move(err);
}

// Returns a copy made under the lock, so later operations don't alter it.
std::vector<std::string> Keychain::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace secret::fake
