/*
 * Builds the payload's two JSON forms: one for storage with numeric dates, and one for the client
 * header with "yyyy-MM-dd" dates. The header value gzips the header JSON text and writes it in
 * unpadded web-safe base64. Decoding reads only the numeric form.
 */
#include "app-configuration/heartbeats/HeartbeatsPayload.h"

#include <algorithm>
#include <span>

#include "app-configuration/heartbeats/JsonCoding.h"
#include "platform-utilities/DUUGzip.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/ValueJson.h"

namespace DazozovaCoreInternal {

using platform::Value;

const HeartbeatsPayload& HeartbeatsPayload::emptyPayload() {
  // Allocated once and never freed, so the reference stays valid for the whole process, and
  // headerValue can compare addresses with it.
  static const auto* empty = new HeartbeatsPayload();
  return *empty;
}

namespace {

// The payload's JSON shape, each date written by dateValue.
Value payloadJsonValue(const HeartbeatsPayload& payload, Value (*dateValue)(Date)) {
  Value::Array entries;
  for (const UserAgentPayload& entry : payload.userAgentPayloads) {
    Value::Array dates;
    for (Date date : entry.dates) dates.push_back(dateValue(date));
    entries.push_back(Value::dictionary({{"agent", entry.agent}, {"dates", std::move(dates)}}));
  }
  // Entries keep the payload's order, and the version is written as it stands.
  return Value::dictionary({{"heartbeats", std::move(entries)}, {"version", payload.version}});
}

platform::Result<UserAgentPayload> userAgentPayloadFromJsonValue(const Value& value) {
  const Value* agent = requiredKey(value, "agent");
  const Value* dates = requiredKey(value, "dates");
  if (!agent || !dates) return decodingError("heartbeats payload entry: a key is missing");
  if (!agent->isString()) return decodingError("heartbeats payload entry: \"agent\" is not a string");
  if (!dates->isArray()) return decodingError("heartbeats payload entry: \"dates\" is not an array");
  UserAgentPayload entry{*agent->string(), {}};
  for (const Value& raw : *dates->array()) {
    const std::optional<Date> date = dateFromJsonValue(raw);
    // One non-numeric date fails the whole entry, and with it the whole payload.
    if (!date) return decodingError("heartbeats payload entry: a date is not a number");
    entry.dates.push_back(*date);
  }
  return entry;
}

}  // namespace

Value HeartbeatsPayload::headerJsonValue() const {
  return payloadJsonValue(*this, [](Date date) { return Value(headerDateString(date)); });
}

Value HeartbeatsPayload::jsonValue() const { return payloadJsonValue(*this, dateJsonValue); }

platform::Result<HeartbeatsPayload> HeartbeatsPayload::fromJsonValue(const Value& value) {
  const Value* entries = requiredKey(value, "heartbeats");
  const Value* version = requiredKey(value, "version");
  if (!entries || !version) return decodingError("heartbeats payload: a key is missing");
  if (!entries->isArray()) return decodingError("heartbeats payload: \"heartbeats\" is not an array");
  if (!version->isInteger()) return decodingError("heartbeats payload: \"version\" is not an integer");
  HeartbeatsPayload payload{{}, *version->integer()};
  for (const Value& raw : *entries->array()) {
    auto entry = userAgentPayloadFromJsonValue(raw);
    if (!entry) return entry.error();
    payload.userAgentPayloads.push_back(std::move(entry).value());
  }
  return payload;
}

std::string HeartbeatsPayload::headerValue() const {
  auto json = platform::writeJson(headerJsonValue());
  // When the JSON cannot be written, the empty payload's header is used instead. The address check
  // stops the empty payload from calling itself again, and it answers an empty string.
  if (!json) return this == &emptyPayload() ? std::string() : emptyPayload().headerValue();
  const std::string& text = *json;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto compressed = DUUGzip::duu_dataByGzippingData(bytes);
  // If gzip fails, the uncompressed JSON bytes are encoded instead, so a failed compression still
  // gives a header value.
  return webSafeBase64Encode(compressed ? *compressed : Value::Data(bytes.begin(), bytes.end()));
}

std::string webSafeBase64Encode(const Value::Data& bytes) {
  std::string text = platform::base64Encode(bytes);
  // '+' becomes '-', '/' becomes '_' and padding is dropped: the text "ab+/cd==" becomes "ab-_cd".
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
