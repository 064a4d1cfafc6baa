#include "VudavoDizuVuzorored/uploader/VDZLGXServerAnswerDecoder.h"

#include "VudavoDizuVuzorored/protobuf/WireCoder.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXMessages.h"
#include "platform/http/UrlErrors.h"

// Decodes a server answer body into VDZLGXAnswer, copying only fields whose presence flags are
// set. Decoding failure returns a URL-domain unknown error carrying the wire coder's error text
// under kVDZLGXWirepbErrorKey. On success, the decoded message is freed once its values are
// copied.
platform::Result<VDZLGXAnswer> VDZLGXDecodeServerAnswer(std::span<const uint8_t> body) {
  VDZLGXServerAnswer message{};
  pb_input_stream stream = pb_input_stream_for_buffer(body.data(), body.size());
  if (!pb_decode_message(&stream, VDZLGXServerAnswer_fields, &message)) {
    // A failed decode has already released what it allocated.
    return platform::Error(platform::http::kURLErrorDomain, platform::http::kURLErrorUnknown,
                           {{kVDZLGXWirepbErrorKey, platform::Value(pb_error_text(&stream))}});
  }
  VDZLGXAnswer answer;
  if (message.has_next_request_wait_millis) {
    answer.nextRequestWaitMillis = message.next_request_wait_millis;
  }
  if (message.has_qos_tier_overrides) {
    const VDZLGXTierOverrides& overrides = message.qos_tier_overrides;
    for (uint32_t i = 0; i < overrides.tier_setting_count; ++i) {
      const VDZLGXTierSetting& setting = overrides.tier_setting[i];
      // Each tier setting adds one override, in wire order, even when neither of its fields is
      // present.
      VDZLGXTierOverride& kept = answer.tierOverrides.emplace_back();
      if (setting.has_qos_tier) kept.qosTier = setting.qos_tier;
      if (setting.has_log_source) kept.logSource = setting.log_source;
    }
    if (overrides.has_fingerprint) {
      answer.tierOverridesFingerprint = overrides.fingerprint;
    }
  }
  // Runs after copying, so the answer keeps no pointer into the freed arrays.
  pb_free_message(VDZLGXServerAnswer_fields, &message);
  return answer;
}
