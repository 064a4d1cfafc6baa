#pragma once
// A row read by the SQLite store: the row's columns with their values, in column-name order, read like a
// dictionary (find, at, iteration over name and value). The rows of one read share one block that holds
// the column names once and every row's values side by side, so reading a row allocates nothing for its
// names or its cells; a row is a reference into the block and keeps it alive, also when copied. The
// block's chunks of cells are kept for later reads when it ends, so that reading many rows again and
// again does not hand pages back to the system and fault them in anew each time.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"

class MSRSqliteRow {
 public:
  using value_type = std::pair<std::string_view, platform::Value>;
  using const_iterator = const value_type*;
  using iterator = const_iterator;

  // The names and cells of the rows of one read. Cells are made in place in fixed chunks, so a cell
  // never moves while rows refer to it.
  class Block {
   public:
    explicit Block(std::vector<std::string> names) : names_(std::move(names)) {}
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    const std::vector<std::string>& names() const { return names_; }
    // Starts a row of at most `capacity` cells; `add` then appends its cells in name order.
    void beginRow(std::size_t capacity);
    template <class... Args>
    void add(std::size_t slot, Args&&... args) {
      Chunk& chunk = chunks_.back();
      new (&chunk.cells[chunk.used]) value_type(std::piecewise_construct, std::forward_as_tuple(names_[slot]),
                                                std::forward_as_tuple(std::forward<Args>(args)...));
      ++chunk.used;
    }
    // The cells added since beginRow.
    const value_type* rowBegin() const { return &chunks_.back().cells[rowStart_]; }
    std::uint32_t rowSize() const { return static_cast<std::uint32_t>(chunks_.back().used - rowStart_); }

   private:
   public:
    struct Slot {
      alignas(value_type) unsigned char bytes[sizeof(value_type)];
    };

   private:
    struct Chunk {
      std::unique_ptr<Slot[]> storage;
      value_type* cells = nullptr;
      std::size_t used = 0;
      std::size_t capacity = 0;
    };
    std::vector<std::string> names_;
    std::vector<Chunk> chunks_;
    std::size_t rowStart_ = 0;
  };

  MSRSqliteRow() = default;
  // The row just finished in the block (after Block::beginRow and its cells).
  explicit MSRSqliteRow(std::shared_ptr<const Block> block);
  // A row made by hand (tests, callers that convert rows), from name and value pairs.
  MSRSqliteRow(std::initializer_list<platform::Value::Dict::value_type> entries);
  explicit MSRSqliteRow(const platform::Value::Dict& entries);

  const_iterator begin() const { return cells_; }
  const_iterator end() const { return cells_ + size_; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // end() when the row has no such column.
  const_iterator find(std::string_view column) const;
  std::size_t count(std::string_view column) const { return find(column) == end() ? 0 : 1; }
  bool contains(std::string_view column) const { return find(column) != end(); }
  // Throws std::out_of_range when the row has no such column.
  const platform::Value& at(std::string_view column) const;

 private:
  std::shared_ptr<const Block> block_;
  const value_type* cells_ = nullptr;
  std::uint32_t size_ = 0;
};
