/*
 * Keeps the items of a memory or file store in one vector, in the order they were added. Lookups,
 * updates and removals go through queryMatches, while add checks for a duplicate by exact
 * attributes. matching returns a copy of the items as they are now. removeUnchanged and restore
 * later compare the table against such a copy, byte for byte, so an item changed in between is
 * left alone.
 */
#include "platform/keychain/ItemTable.h"

#include <algorithm>
#include <iterator>

namespace platform::keychain {
namespace {

bool matches(const Item& item, const ItemQuery& query) {
  return queryMatches(query, item.service, item.account, item.accessGroup);
}

bool sameAttributes(const Item& a, const Item& b) {
  return a.service == b.service && a.account == b.account && a.accessGroup == b.accessGroup;
}

Outcome status(Status s) { return Outcome{s, {}, {}}; }

}  // namespace

bool queryMatches(const ItemQuery& query, const std::string& service, const std::string& account,
                  const std::optional<std::string>& accessGroup) {
  // A query without a group matches every group, including no group, but a group in the query
  // needs the same group on the item. For example, query {s, a, none} matches item {s, a, "g"},
  // but query {s, a, "g"} does not match item {s, a, none}.
  return service == query.service && account == query.account &&
         (!query.accessGroup || accessGroup == query.accessGroup);
}

Outcome ItemTable::copyMatching(const ItemQuery& query) const {
  // When several groups match, the first item added answers.
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return matches(item, query); });
  if (it == items_.end()) return status(kStatusItemNotFound);
  return Outcome{kStatusSuccess, {}, it->data};
}

Outcome ItemTable::add(const ItemQuery& query, const Value::Data& data) {
  bool duplicate = std::any_of(items_.begin(), items_.end(), [&](const Item& item) {
    // The check uses exact attributes, not queryMatches: with {s, a, "g"} stored, adding {s, a,
    // none} is no duplicate and succeeds.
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
  // remove_if keeps the survivors in order, and anything past `removed` is what matched.
  auto removed = std::remove_if(items_.begin(), items_.end(), [&](const Item& item) { return matches(item, query); });
  bool found = removed != items_.end();
  items_.erase(removed, items_.end());
  return status(found ? kStatusSuccess : kStatusItemNotFound);
}

std::vector<Item> ItemTable::matching(const ItemQuery& query) const {
  std::vector<Item> out;
  std::copy_if(items_.begin(), items_.end(), std::back_inserter(out),
               [&](const Item& item) { return matches(item, query); });
  return out;
}

bool ItemTable::removeHolding(const ItemQuery& query, const Value::Data& data) {
  // erase_if answers the number erased, so any erased item gives true.
  return std::erase_if(items_, [&](const Item& item) { return matches(item, query) && item.data == data; }) > 0;
}

bool ItemTable::removeUnchanged(const std::vector<Item>& before) {
  return std::erase_if(items_, [&](const Item& item) {
           // An item goes only when `before` has one with the same attributes and the same bytes;
           // an item rewritten since the copy was taken stays.
           return std::any_of(before.begin(), before.end(),
                              [&](const Item& old) { return sameAttributes(old, item) && old.data == item.data; });
         }) > 0;
}

bool ItemTable::restore(const std::vector<Item>& before, const Value::Data& data) {
  bool changed = false;
  for (Item& item : items_) {
    // Only items that now hold `data` are candidates.
    if (item.data != data) continue;
    auto earlier =
        std::find_if(before.begin(), before.end(), [&](const Item& old) { return sameAttributes(old, item); });
    // Nothing is restored when `before` had no such item, or already held `data` there.
    if (earlier == before.end() || earlier->data == data) continue;
    item.data = earlier->data;
    changed = true;
  }
  return changed;
}

}  // namespace platform::keychain
