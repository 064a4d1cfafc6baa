#include "platform/keychain/ItemTable.h"

#include <algorithm>

namespace platform::keychain {
namespace {

bool matches(const Item& item, const ItemQuery& query) {
  return item.service == query.service && item.account == query.account &&
         (!query.accessGroup || item.accessGroup == query.accessGroup);
}

Outcome status(Status s) { return Outcome{s, {}, {}}; }

}  // namespace

Outcome ItemTable::copyMatching(const ItemQuery& query) const {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return matches(item, query); });
  if (it == items_.end()) return status(kStatusItemNotFound);
  return Outcome{kStatusSuccess, {}, it->data};
}

Outcome ItemTable::add(const ItemQuery& query, const Value::Data& data) {
  bool duplicate = std::any_of(items_.begin(), items_.end(), [&](const Item& item) {
    return item.service == query.service && item.account == query.account && item.accessGroup == query.accessGroup;
  });
  if (duplicate) return status(kStatusDuplicateItem);
  items_.push_back(Item{query.service, query.account, query.accessGroup, data});
  return status(kStatusSuccess);
}

Outcome ItemTable::update(const ItemQuery& query, const Value::Data& data) {
  bool found = false;
  for (Item& item : items_) {
    if (!matches(item, query)) continue;
    item.data = data;
    found = true;
  }
  return status(found ? kStatusSuccess : kStatusItemNotFound);
}

Outcome ItemTable::remove(const ItemQuery& query) {
  auto removed = std::remove_if(items_.begin(), items_.end(), [&](const Item& item) { return matches(item, query); });
  bool found = removed != items_.end();
  items_.erase(removed, items_.end());
  return status(found ? kStatusSuccess : kStatusItemNotFound);
}

}  // namespace platform::keychain
