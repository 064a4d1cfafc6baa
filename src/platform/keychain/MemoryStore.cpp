/*
 * Keeps an ItemTable behind a mutex that every call takes, so the store may be shared between
 * threads. failWrites sets a status that add and update answer before touching the table, leaving
 * it unchanged; remove and copyMatching never see it.
 */
#include <mutex>

#include "platform/keychain/ItemTable.h"
#include "platform/keychain/Keychain.h"

namespace platform::keychain {

struct MemoryStore::State {
  mutable std::mutex mutex;
  ItemTable table;
  std::optional<Status> writeFailure;
};

MemoryStore::MemoryStore() : state_(std::make_unique<State>()) {}
MemoryStore::~MemoryStore() = default;

Outcome MemoryStore::copyMatching(const ItemQuery& query) {
  std::lock_guard lock(state_->mutex);
  return state_->table.copyMatching(query);
}

Outcome MemoryStore::add(const ItemQuery& query, const Value::Data& data) {
  std::lock_guard lock(state_->mutex);
  if (state_->writeFailure) return Outcome{*state_->writeFailure, "writes fail on purpose", {}};
  return state_->table.add(query, data);
}

Outcome MemoryStore::update(const ItemQuery& query, const Value::Data& data) {
  std::lock_guard lock(state_->mutex);
  if (state_->writeFailure) return Outcome{*state_->writeFailure, "writes fail on purpose", {}};
  return state_->table.update(query, data);
}

Outcome MemoryStore::remove(const ItemQuery& query) {
  std::lock_guard lock(state_->mutex);
  // Removal ignores failWrites, so a test can still clear items while writes fail.
  return state_->table.remove(query);
}

void MemoryStore::failWrites(std::optional<Status> status) {
  std::lock_guard lock(state_->mutex);
  state_->writeFailure = status;
}

std::size_t MemoryStore::itemCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->table.items().size();
}

}  // namespace platform::keychain
