#include "app-configuration/heartbeats/HeartbeatsPayload.h"

#include <algorithm>
#include <span>

#include "platform-utilities/DUUGzip.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/ValueJson.h"

namespace DazozovaCoreInternal {

using platform::Value;

const HeartbeatsPayload& HeartbeatsPayload::emptyPayload() {
  static const auto* empty = new HeartbeatsPayload();
  return *empty;
}

Value HeartbeatsPayload::headerJsonValue() const {
  Value::Array entries;
  for (const UserAgentPayload& entry : userAgentPayloads) {
    Value::Array dates;
    for (Date date : entry.dates) dates.emplace_back(headerDateString(date));
    entries.push_back(Value::dictionary({{"agent", entry.agent}, {"dates", std::move(dates)}}));
  }
  return Value::dictionary({{"heartbeats", std::move(entries)}, {"version", version}});
}

std::string HeartbeatsPayload::headerValue() const {
  auto json = platform::writeJson(headerJsonValue());
  if (!json) return this == &emptyPayload() ? std::string() : emptyPayload().headerValue();
  const std::string& text = *json;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto compressed = DUUGzip::duu_dataByGzippingData(bytes);
  return webSafeBase64Encode(compressed ? *compressed : Value::Data(bytes.begin(), bytes.end()));
}

std::string webSafeBase64Encode(const Value::Data& bytes) {
  std::string text = platform::base64Encode(bytes);
  std::replace(text.begin(), text.end(), '/', '_');
  std::replace(text.begin(), text.end(), '+', '-');
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return text;
}

std::optional<Value::Data> webSafeBase64Decode(std::string_view text) {
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '_', '/');
  std::replace(standard.begin(), standard.end(), '-', '+');
  while (standard.size() % 4 != 0) standard.push_back('=');
  return platform::base64Decode(standard);
}

}  // namespace DazozovaCoreInternal
