// What every measurement message object offers the message runtime: its message info and the per-message
// functions that let the runtime initialise, free and copy fields of a message without knowing its class.
#pragma once

#include "measurement/messages/NANOMessageInfo.h"

#include <cstdint>
#include <optional>
#include <vector>

class NANOMessageBase {
 public:
  virtual ~NANOMessageBase() = default;
  NANOMessageBase() = default;
  NANOMessageBase(const NANOMessageBase&) = delete;
  NANOMessageBase& operator=(const NANOMessageBase&) = delete;

  // The message name, the same text as the message info's name.
  virtual const char* messageID() const = 0;
  // The owned message info itself (not a copy), valid while the object lives.
  virtual NANOMessageInfo* messageInfo() const = 0;
  virtual NANOInitFn initMessageInfoFn() const = 0;
  virtual NANODeallocFieldFn deallocMessageFieldFn() const = 0;
  virtual NANOCopyFn copyMessageInfoFn() const = 0;
  // The encoded message; none when encoding fails.
  virtual std::optional<std::vector<uint8_t>> protoBuffer() const = 0;
};
