// The object that owns one message info of one message type: created empty, from another message info (deep
// copy) or from encoded bytes, and answering its encoding. Every MSRPB... class is this template bound to
// its message's schema (MSRPBMessages.h).
#pragma once

#include "measurement/messages/NANOMessageBase.h"
#include "measurement/messages/NANOMessageCodec.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

template <const NANOMessageSchema& Schema>
class NANOMessage final : public NANOMessageBase {
  struct Token {};

 public:
  NANOMessage(Token, NANOMessageInfo* info) : info_(info) {}
  ~NANOMessage() override { NANOMessageDealloc(info_); }

  // A deep copy of `info`, which stays the caller's; none when it is of another message type or the copy
  // fails. Without an info: an empty message.
  static std::shared_ptr<NANOMessage> initWithMessageInfo(const NANOMessageInfo* info = nullptr) {
    NANOMessageInfo* own = nullptr;
    if (info != nullptr) {
      if (info->name == nullptr || std::strcmp(info->name, Schema.name) != 0 || !NANOMessageCopy(&own, info)) {
        NANOMessageDealloc(own);
        return nullptr;
      }
    } else {
      own = static_cast<NANOMessageInfo*>(std::calloc(1, sizeof(NANOMessageInfo)));
      if (own == nullptr || !NANOMessageInit(Schema, own)) {
        NANOMessageDealloc(own);
        return nullptr;
      }
    }
    return std::make_shared<NANOMessage>(Token{}, own);
  }

  // Decodes the bytes; none (no data) decodes as zero bytes. None when the bytes do not decode.
  static std::shared_ptr<NANOMessage> initWithBuffer(const uint8_t* bytes, size_t length) {
    auto* decoded = static_cast<NANOMessageInfo*>(std::calloc(1, sizeof(NANOMessageInfo)));
    if (decoded == nullptr || !NANOMessageInit(Schema, decoded) || !NANOMessageDecode(bytes, length, decoded)) {
      NANOMessageDealloc(decoded);
      return nullptr;
    }
    // The decoded info becomes the object's own: a deep copy of it would be the same.
    return std::make_shared<NANOMessage>(Token{}, decoded);
  }
  static std::shared_ptr<NANOMessage> initWithBuffer(const std::optional<std::vector<uint8_t>>& data) {
    return data ? initWithBuffer(data->data(), data->size()) : initWithBuffer(nullptr, 0);
  }

  std::optional<std::vector<uint8_t>> protoBuffer() const override { return NANOMessageEncodedBytes(info_); }

  const char* messageID() const override { return Schema.name; }
  NANOMessageInfo* messageInfo() const override { return info_; }
  NANOInitFn initMessageInfoFn() const override { return &init; }
  NANODeallocFieldFn deallocMessageFieldFn() const override { return &NANOMessageDeallocField; }
  NANOCopyFn copyMessageInfoFn() const override { return &NANOMessageCopy; }

 private:
  static bool init(NANOMessageInfo* info) { return NANOMessageInit(Schema, info); }

  NANOMessageInfo* info_;
};
