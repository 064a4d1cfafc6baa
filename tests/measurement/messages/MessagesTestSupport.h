// Helpers shared by the measurement message tests.
#pragma once

#include "measurement/messages/MSRPBMessages.h"
#include "measurement/messages/NANODiagnostics.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace msgtest {

using Bytes = std::vector<uint8_t>;

// The schema of the message with this name, or none.
const NANOMessageSchema* schemaNamed(std::string_view name);

// Decodes into a fresh info of the schema and encodes that again; none when decoding or encoding fails. Frees
// everything either way.
std::optional<Bytes> reencode(const NANOMessageSchema& schema, const Bytes& bytes);

// Collects the runtime's diagnostic lines while it lives.
class DiagnosticCapture {
 public:
  DiagnosticCapture();
  ~DiagnosticCapture();
  const std::vector<std::string>& lines() const { return lines_; }
  bool contains(std::string_view text) const;
  size_t count(std::string_view text) const;

 private:
  std::vector<std::string> lines_;
};

// The bytes read by the schema of the message's mirror in measurement_mirror.proto (its messageID(), e.g.
// "Flag"); none, and the test failed, when they do not match it.
std::optional<std::string> decodeAs(const Bytes& bytes, std::string_view messageName);

Bytes bytesOf(const std::string& text);
std::string hex(const Bytes& bytes);

} // namespace msgtest
