#pragma once
// The items of the stores that keep them themselves (memory and file), with the keychain's matching rules.
#include <vector>

#include "platform/keychain/Keychain.h"

namespace platform::keychain {

struct Item {
  std::string service;
  std::string account;
  std::optional<std::string> accessGroup;
  Value::Data data;
};

class ItemTable {
 public:
  ItemTable() = default;
  explicit ItemTable(std::vector<Item> items) : items_(std::move(items)) {}

  Outcome copyMatching(const ItemQuery& query) const;
  Outcome add(const ItemQuery& query, const Value::Data& data);
  Outcome update(const ItemQuery& query, const Value::Data& data);
  Outcome remove(const ItemQuery& query);

  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
};

}  // namespace platform::keychain
