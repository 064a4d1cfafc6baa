#include "measurement/storage/MSRSqliteRow.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

using platform::Value;

namespace {

using Slot = MSRSqliteRow::Block::Slot;

// Cells per chunk: a row of more columns gets a chunk of its own size.
constexpr std::size_t kChunkCells = 512;
// Chunks kept for later reads, at most (about 36 KiB each).
constexpr std::size_t kSpareChunks = 32;

// Chunks of kChunkCells cells that ended blocks left behind. Under AddressSanitizer every chunk comes
// from the allocator and goes back to it, so that a cell used after its block ended is still caught.
class SpareChunks {
 public:
  std::unique_ptr<Slot[]> take() {
#ifndef __SANITIZE_ADDRESS__
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      auto chunk = std::move(spare_.back());
      spare_.pop_back();
      return chunk;
    }
#endif
    return std::make_unique_for_overwrite<Slot[]>(kChunkCells);
  }
  void give(std::unique_ptr<Slot[]> chunk) {
#ifndef __SANITIZE_ADDRESS__
    std::lock_guard lock(mutex_);
    if (spare_.size() < kSpareChunks) spare_.push_back(std::move(chunk));
#endif
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot[]>> spare_;
};

SpareChunks& spareChunks() {
  static auto* chunks = new SpareChunks;
  return *chunks;
}

std::shared_ptr<const MSRSqliteRow::Block> blockOf(const Value::Dict& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& entry : entries) names.push_back(entry.first);
  auto block = std::make_shared<MSRSqliteRow::Block>(std::move(names));
  block->beginRow(entries.size());
  std::size_t slot = 0;
  for (const auto& entry : entries) block->add(slot++, entry.second);
  return block;
}

}  // namespace

MSRSqliteRow::Block::~Block() {
  for (Chunk& chunk : chunks_) {
    for (std::size_t i = 0; i < chunk.used; ++i) chunk.cells[i].~value_type();
    if (chunk.capacity == kChunkCells) spareChunks().give(std::move(chunk.storage));
  }
}

void MSRSqliteRow::Block::beginRow(std::size_t capacity) {
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < capacity) {
    Chunk chunk;
    chunk.capacity = std::max(capacity, kChunkCells);
    chunk.storage = chunk.capacity == kChunkCells ? spareChunks().take()
                                                  : std::make_unique_for_overwrite<Slot[]>(chunk.capacity);
    chunk.cells = reinterpret_cast<value_type*>(chunk.storage.get());
    chunks_.push_back(std::move(chunk));
  }
  rowStart_ = chunks_.back().used;
}

MSRSqliteRow::MSRSqliteRow(std::shared_ptr<const Block> block)
    : block_(std::move(block)), cells_(block_->rowBegin()), size_(block_->rowSize()) {}

MSRSqliteRow::MSRSqliteRow(std::initializer_list<Value::Dict::value_type> entries)
    : MSRSqliteRow(blockOf(Value::Dict(entries))) {}

MSRSqliteRow::MSRSqliteRow(const Value::Dict& entries) : MSRSqliteRow(blockOf(entries)) {}

MSRSqliteRow::const_iterator MSRSqliteRow::find(std::string_view column) const {
  // The cells are in name order, the order of the dictionary this row stands for.
  auto before = [](const value_type& cell, std::string_view name) { return cell.first < name; };
  const_iterator found = std::lower_bound(begin(), end(), column, before);
  return found != end() && found->first == column ? found : end();
}

const Value& MSRSqliteRow::at(std::string_view column) const {
  const_iterator found = find(column);
  if (found == end()) throw std::out_of_range("no column named " + std::string(column));
  return found->second;
}
