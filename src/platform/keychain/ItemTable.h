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

// The keychain's matching rule: a query reaches the items of its service and account, of its access group
// when it names one, of any group otherwise.
bool queryMatches(const ItemQuery& query, const std::string& service, const std::string& account,
                  const std::optional<std::string>& accessGroup);

class ItemTable {
 public:
  ItemTable() = default;
  explicit ItemTable(std::vector<Item> items) : items_(std::move(items)) {}

  Outcome copyMatching(const ItemQuery& query) const;
  Outcome add(const ItemQuery& query, const Value::Data& data);
  Outcome update(const ItemQuery& query, const Value::Data& data);
  Outcome remove(const ItemQuery& query);

  // The items the query matches, as they are now.
  std::vector<Item> matching(const ItemQuery& query) const;
  // Removes the items the query matches that hold these bytes; true when there were any.
  bool removeHolding(const ItemQuery& query, const Value::Data& data);
  // Removes the items that are still as they were in `before`; true when there were any.
  bool removeUnchanged(const std::vector<Item>& before);
  // Gives each of the items back the bytes it had in `before`, where it still holds `data`; true when any
  // changed.
  bool restore(const std::vector<Item>& before, const Value::Data& data);

  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
};

}  // namespace platform::keychain
