#pragma once
// Where the multipart encoder writes: a byte sink that is opened, written and closed once.
#include <cstddef>
#include <cstdint>
#include <vector>

class DZROutputStream {
 public:
  virtual ~DZROutputStream() = default;
  virtual void open() = 0;
  virtual void close() = 0;
  // Answers how many bytes were taken (fewer than length, or -1, when the sink is full or failed).
  virtual long write(const std::uint8_t* bytes, std::size_t length) = 0;
};

// Keeps everything written in memory.
class DZRMemoryOutputStream : public DZROutputStream {
 public:
  void open() override { opened_ = true; }
  void close() override { opened_ = false; }
  long write(const std::uint8_t* bytes, std::size_t length) override;
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  bool opened_ = false;
  std::vector<std::uint8_t> bytes_;
};
