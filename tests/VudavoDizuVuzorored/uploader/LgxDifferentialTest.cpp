// The upload messages against libprotobuf classes generated from lgx_mirror.proto: our request and metrics
// bytes equal libprotobuf's for the content the message tables describe, each side reads the other's bytes,
// and protoc reads our gzip-compressed body by the mirror's schema after the gzip tool has expanded it.
#include "LogCapture.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXBatchRequestBuilder.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXCompressionHelper.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXEncode.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXMetricsReport.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXServerAnswerDecoder.h"
#include "lgx_mirror.pb.h"
#include "support/ChildProcess.h"
#include "support/ProtobufSchema.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using google::protobuf::util::MessageDifferencer;

// Writes each byte as two lowercase digits, high half first, so 0x1f becomes "1f". A failed
// EXPECT_EQ then shows the first byte where the two encodings part.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}
// Byte-for-byte conversions between std::string and byte vectors, so libprotobuf's string output
// can be compared with our vectors.
std::string str(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<uint8_t> vec(const std::string& bytes) { return std::vector<uint8_t>(bytes.begin(), bytes.end()); }

// Snapshots that move on by one second each time the request takes one.
VDZLGXClockSource steppingClock() {
  // The counter sits in a shared_ptr that the lambda captures, so every copy of the returned clock
  // advances the same count. The first call gives 1700000100000 + 1 × 1000 = 1700000101000 ms and
  // uptime 90000 + 1000 = 91000; the third call gives 1700000103000 and 93000, matching the three
  // expected requests.
  auto next = std::make_shared<int64_t>(0);
  return [next] {
    ++*next;
    return VDZLGXClockValues{1700000100000 + *next * 1000, 3600, 90000 + *next * 1000};
  };
}

// Builds the ClientInfo that our builder is expected to write: client_type 15 plus desktop
// strings. Each string is set only when it is non-empty, so the facts {"6.1", "6.1.0", "", ""}
// leave the build and the bundle ID out altogether.
lgxmirror::ClientInfo clientInfo(const VDZLGXDesktopClientFacts& facts) {
  lgxmirror::ClientInfo info;
  info.set_client_type(15);
  lgxmirror::DesktopClientInfo* desktop = info.mutable_desktop_info();
  if (!facts.osVersion.empty()) desktop->set_os_major_version(facts.osVersion);
  if (!facts.osFullVersion.empty()) desktop->set_os_full_version(facts.osFullVersion);
  if (!facts.bundleVersion.empty()) desktop->set_application_build(facts.bundleVersion);
  if (!facts.bundleIdentifier.empty()) desktop->set_application_bundle_id(facts.bundleIdentifier);
  return info;
}

void setTimes(lgxmirror::EventEntry* entry, int64_t time, int64_t zone, int64_t uptime) {
  entry->set_event_time_ms(time);
  entry->set_timezone_offset_seconds(zone);
  entry->set_event_uptime_ms(uptime);
}

// Three mapping IDs in both client-fact shapes: our request bytes must equal libprotobuf's,
// libprotobuf must parse ours back to an equal message, and our decoder must read libprotobuf's
// bytes and encode them again unchanged.
TEST(LgxDifferential, BatchRequestOfSeveralMappingIDsEqualsLibprotobuf) {
  // Collects log output so that, after both passes, the test can require that nothing was logged.
  LogCapture log;
  // One event with every extra; one with extras set and taken back; one never sent (no clock) with a
  // payload long enough for a two-byte length; one whose mapping ID saturates the log source.
  VDZLGXCustomBytes full;
  auto network = VDZLGXNetworkInfoStoredForm(-1, 13);
  VDZLGXSetNetworkConnectionInfoData(full, network);
  VDZLGXSetEventCode(full, -42);
  // Setting an event code and then clearing it must leave no event_code on the wire; the decoder
  // checks below assert has_event_code is false for this event.
  VDZLGXCustomBytes cleared;
  VDZLGXSetEventCode(cleared, 9);
  VDZLGXSetEventCode(cleared, std::nullopt);
  VDZLGXCustomBytes onlyType;
  // Network type 0 with no subtype: the expected entry carries network_connection_info holding
  // only network_type 0.
  VDZLGXSetNetworkConnectionInfoData(onlyType, VDZLGXNetworkInfoStoredForm(0, std::nullopt));
  VDZLGXCustomBytes none;
  // A length of 300 needs two varint bytes: 300 = 44 + 2 × 128, so the first byte carries 44 with
  // its continuation bit set and the second carries 2.
  std::string payload(300, 'p');
  // The zero byte in the middle means this payload must be carried by its length, never as a C
  // string.
  const std::string small = std::string("\x01\x00\x02", 3);
  std::vector<uint8_t> smallBytes = vec(small), xBytes = vec("x");

  // The expected message groups both "1018" events into one request in their given order. The
  // other mapping IDs each get a request of their own. Requests follow the order in which each
  // mapping ID first appears.
  std::vector<VDZLGXEventInput> events = {
      {"1018", smallBytes, VDZLGXClockValues{1700000000123, -18000, 5000}, &full},
      {"abc", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
       std::nullopt, &onlyType},
      {"1018", {}, VDZLGXClockValues{1700000000456, -18000, 5333}, &cleared},
      {"99999999999", xBytes, VDZLGXClockValues{-1, 0, 0}, &none},
  };

  // The second fact set has an empty build and bundle, so both sides must leave those fields out
  // of every request's client info.
  for (const VDZLGXDesktopClientFacts& facts :
       {VDZLGXDesktopClientFacts{"12.4", "12.4.0", "77", "com.example.chat"}, VDZLGXDesktopClientFacts{"6.1", "6.1.0", "", ""}}) {
    SCOPED_TRACE(facts.osFullVersion);
    lgxmirror::BatchRequest theirs;
    lgxmirror::SourceRequest* first = theirs.add_log_request();
    *first->mutable_client_info() = clientInfo(facts);
    first->set_log_source(1018);
    lgxmirror::EventEntry* a = first->add_log_event();
    setTimes(a, 1700000000123, -18000, 5000);
    a->set_source_extension(small);
    a->set_event_code(-42);
    a->mutable_network_connection_info()->set_network_type(-1); // given, though it is the default
    a->mutable_network_connection_info()->set_mobile_subtype(13);
    lgxmirror::EventEntry* c = first->add_log_event();
    setTimes(c, 1700000000456, -18000, 5333);
    c->set_source_extension("");
    // The first request takes the clock's first snapshot; each later request takes the next one.
    first->set_request_time_ms(1700000101000);
    first->set_request_uptime(91000);
    lgxmirror::SourceRequest* second = theirs.add_log_request();
    *second->mutable_client_info() = clientInfo(facts);
    // "abc" has no leading digits, so its log source is 0.
    second->set_log_source(0);
    lgxmirror::EventEntry* b = second->add_log_event();
    // The event that was never sent has no clock values, so all three of its times are expected as
    // 0.
    setTimes(b, 0, 0, 0);
    b->set_source_extension(payload);
    b->mutable_network_connection_info()->set_network_type(0);
    second->set_request_time_ms(1700000102000);
    second->set_request_uptime(92000);
    lgxmirror::SourceRequest* third = theirs.add_log_request();
    *third->mutable_client_info() = clientInfo(facts);
    // "99999999999" is larger than int32 can hold, so its log source saturates at 2147483647.
    third->set_log_source(std::numeric_limits<int32_t>::max());
    lgxmirror::EventEntry* d = third->add_log_event();
    // The event time of -1 is passed through exactly as it was given.
    setTimes(d, -1, 0, 0);
    d->set_source_extension("x");
    third->set_request_time_ms(1700000103000);
    third->set_request_uptime(93000);

    std::vector<uint8_t> ours = VDZLGXBatchRequestBytes(events, facts, steppingClock());
    std::string expected = theirs.SerializeAsString();
    EXPECT_EQ(hex(str(ours)), hex(expected));

    // The writer puts out the same bytes in pieces, each payload straight from its event, every time.
    const VDZLGXBatchRequestWriter writer(events, facts, steppingClock());
    for (int pass = 0; pass < 2; ++pass) {
      std::string pieces;
      writer.writeTo([&](std::span<const uint8_t> piece) { pieces += str(std::vector<uint8_t>(piece.begin(), piece.end())); });
      // size() must equal the full body length, and must not change from one pass to the next.
      EXPECT_EQ(writer.size(), expected.size());
      EXPECT_EQ(hex(pieces), hex(expected));
    }

    // The reverse check: libprotobuf parses our bytes, and MessageDifferencer compares them field
    // by field with the hand-built message.
    lgxmirror::BatchRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(str(ours)));
    EXPECT_TRUE(MessageDifferencer::Equals(parsed, theirs)) << parsed.ShortDebugString();

    // Our decoder reads libprotobuf's bytes back into the same structure.
    VDZLGXBatchRequest decoded{};
    pb_input_stream stream = pb_input_stream_for_buffer(reinterpret_cast<const uint8_t*>(expected.data()),
                                                        expected.size());
    ASSERT_TRUE(pb_decode_message(&stream, VDZLGXBatchRequest_fields, &decoded)) << stream.error;
    // Three requests: the two "1018" events share one, then "abc", then the saturated source.
    ASSERT_EQ(decoded.log_request_count, 3u);
    EXPECT_EQ(decoded.log_request[2].log_source, std::numeric_limits<int32_t>::max());
    ASSERT_EQ(decoded.log_request[0].log_event_count, 2u);
    const VDZLGXEventEntry& entry = decoded.log_request[0].log_event[0];
    EXPECT_EQ(entry.event_code, -42);
    EXPECT_TRUE(entry.has_network_connection_info);
    EXPECT_TRUE(entry.network_connection_info.has_network_type);
    // network_type -1 is kept with its presence flag set, although -1 is the field's default.
    EXPECT_EQ(entry.network_connection_info.network_type, -1);
    EXPECT_EQ(decoded.log_request[1].log_event[0].network_connection_info.network_type, 0);
    EXPECT_FALSE(decoded.log_request[1].log_event[0].network_connection_info.has_mobile_subtype);
    EXPECT_FALSE(decoded.log_request[0].log_event[1].has_event_code);
    // Encoding the decoded structure again must reproduce libprotobuf's bytes, which closes the
    // round trip.
    EXPECT_EQ(hex(str(VDZLGXEncodeMessage(VDZLGXBatchRequest_fields, &decoded, 1006))), hex(expected));
    // decoded is declared anew on each pass, so it is freed through its field table before the
    // pass ends.
    pb_free_message(VDZLGXBatchRequest_fields, &decoded);
  }
  EXPECT_TRUE(LogCapture::lines().empty());

  // No events, no body.
  EXPECT_TRUE(VDZLGXBatchRequestBytes({}, VDZLGXDesktopClientFacts{}, steppingClock()).empty());
  // With no events, the writer reports a size of 0, matching the empty body.
  EXPECT_EQ(VDZLGXBatchRequestWriter({}, VDZLGXDesktopClientFacts{}, steppingClock()).size(), 0u);
}

// One event is built, gzipped, expanded by the gzip tool and shown as text by protoc. The expected
// text has no application_build, because the bundle version is empty. protoc prints fields in
// field-number order, so event_code appears between source_extension and the timezone.
TEST(LgxDifferential, ProtocReadsOurGzippedRequestAfterGzipExpandsIt) {
  VDZLGXCustomBytes extras;
  VDZLGXSetEventCode(extras, 7);
  std::vector<uint8_t> payload = vec("hi!");
  VDZLGXEventInput event{"137", payload, VDZLGXClockValues{1000, -18000, 20}, &extras};
  std::vector<uint8_t> body = VDZLGXBatchRequestBytes(std::span(&event, 1),
                                                      VDZLGXDesktopClientFacts{"12.4", "12.4.0", "", "org.x"},
                                                      [] { return VDZLGXClockValues{2000, 0, 30}; });
  auto gzipped = VDZLGXCompressionHelper::gzippedData(body);
  ASSERT_TRUE(gzipped.has_value());
  testsupport::ProcessOptions options;
  options.stdinData = str(*gzipped);
  // gzip -dc reads the body from stdin and writes the expanded bytes to stdout; exit status 0
  // means it accepted the stream and its trailer.
  testsupport::ProcessResult expanded = testsupport::runProcess({"gzip", "-dc"}, options);
  ASSERT_TRUE(expanded.exitedWith(0)) << expanded.describe();
  const auto decoded = testsupport::decodeMessage(expanded.out, testsupport::schema::kLogBatch);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded,
            "log_request {\n"
            "  client_info {\n"
            "    client_type: 15\n"
            "    desktop_info {\n"
            "      os_major_version: \"12.4\"\n"
            "      os_full_version: \"12.4.0\"\n"
            "      application_bundle_id: \"org.x\"\n"
            "    }\n"
            "  }\n"
            "  log_source: 137\n"
            "  log_event {\n"
            "    event_time_ms: 1000\n"
            "    source_extension: \"hi!\"\n"
            "    event_code: 7\n"
            "    timezone_offset_seconds: -18000\n"
            "    event_uptime_ms: 20\n"
            "  }\n"
            "  request_time_ms: 2000\n"
            "  request_uptime: 30\n"
            "}\n");
}

// Metrics must match libprotobuf byte for byte. A count of 0 or a reason sent as 0 leaves out that
// field only. Empty storage metrics and an empty bundle leave out the whole message that would
// hold them.
TEST(LgxDifferential, MetricsReportEqualsLibprotobufAndLeavesOutZeros) {
  LogCapture log;
  VDZLGXMetricsInput metrics;
  // The window keeps whole seconds only: 1700000000.75 becomes 1700000000000 ms, and 1700003600.2
  // becomes 1700003600000 ms.
  metrics.collectionStartSeconds = 1700000000.75;
  metrics.collectionEndSeconds = 1700003600.2;
  // The expected message lists sources in string order ("1206" before "137"), and the drops within
  // each source by reason. 40000000000 does not fit in 32 bits, so the count must travel as a
  // 64-bit value.
  metrics.droppedEventCounterByLogSource = {{"137", {{1, 2}, {7, 3}}}, {"1206", {{5, 0}, {2, 40000000000}}}};
  metrics.currentCacheSize = 12345;
  metrics.maxCacheSize = 20000000;
  metrics.bundleIdentifier = "com.example.chat";

  lgxmirror::MetricsReport theirs;
  theirs.mutable_window()->set_start_ms(1700000000000);
  theirs.mutable_window()->set_end_ms(1700003600000);
  lgxmirror::SourceMetrics* s1206 = theirs.add_log_source_metrics();
  s1206->set_log_source("1206");
  s1206->add_log_event_dropped()->set_events_dropped_count(40000000000);
  s1206->mutable_log_event_dropped(0)->set_reason(2);
  s1206->add_log_event_dropped()->set_reason(5); // a zero count is not sent
  lgxmirror::SourceMetrics* s137 = theirs.add_log_source_metrics();
  s137->set_log_source("137");
  s137->add_log_event_dropped()->set_events_dropped_count(2);
  s137->mutable_log_event_dropped(0)->set_reason(1);
  s137->add_log_event_dropped()->set_events_dropped_count(3); // reason 7 is sent as 0: not at all
  theirs.mutable_global_metrics()->mutable_storage_metrics()->set_current_cache_size_bytes(12345);
  theirs.mutable_global_metrics()->mutable_storage_metrics()->set_max_cache_size_bytes(20000000);
  theirs.set_app_namespace("com.example.chat");

  std::vector<uint8_t> ours = VDZLGXMetricsReportBytes(metrics);
  EXPECT_EQ(hex(str(ours)), hex(theirs.SerializeAsString()));
  lgxmirror::MetricsReport parsed;
  ASSERT_TRUE(parsed.ParseFromString(str(ours)));
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, theirs)) << parsed.ShortDebugString();

  // Zero sizes and no bundle leave out the global metrics and the namespace; protoc shows what is left.
  metrics.currentCacheSize = 0;
  metrics.maxCacheSize = 0;
  metrics.bundleIdentifier.clear();
  metrics.droppedEventCounterByLogSource = {{"137", {{7, 1}}}};
  const auto decoded =
      testsupport::decodeMessage(str(VDZLGXMetricsReportBytes(metrics)), testsupport::schema::kMetricsReport);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded,
            "window {\n  start_ms: 1700000000000\n  end_ms: 1700003600000\n}\n"
            "log_source_metrics {\n  log_source: \"137\"\n"
            "  log_event_dropped {\n    events_dropped_count: 1\n  }\n}\n");
  EXPECT_TRUE(LogCapture::lines().empty());
}

// ServerAnswer bytes written by libprotobuf must decode to the same wait, tier settings and
// fingerprint.
TEST(LgxDifferential, AnswersWrittenByLibprotobufDecode) {
  lgxmirror::ServerAnswer theirs;
  theirs.set_next_request_wait_millis(900000);
  lgxmirror::TierOverrides* overrides = theirs.mutable_qos_tier_overrides();
  overrides->set_fingerprint(-3);
  overrides->add_tier_setting()->set_qos_tier(4);
  overrides->mutable_tier_setting(0)->set_log_source(1018);
  // An empty tier setting must decode with no log source, not with 0.
  overrides->add_tier_setting();
  auto answer = VDZLGXDecodeServerAnswer(vec(theirs.SerializeAsString()));
  ASSERT_TRUE(answer.ok()) << answer.error().description();
  EXPECT_EQ(answer->nextRequestWaitMillis, 900000);
  ASSERT_EQ(answer->tierOverrides.size(), 2u);
  EXPECT_EQ(answer->tierOverrides[0].qosTier, 4);
  EXPECT_EQ(answer->tierOverrides[0].logSource, 1018);
  EXPECT_FALSE(answer->tierOverrides[1].logSource.has_value());
  EXPECT_EQ(answer->tierOverridesFingerprint, -3);

  lgxmirror::ServerAnswer noWait;
  // mutable_qos_tier_overrides() adds an empty overrides message, so the body is not empty but has
  // no wait; an absent wait must decode as an empty optional, not as 0.
  noWait.mutable_qos_tier_overrides();
  answer = VDZLGXDecodeServerAnswer(vec(noWait.SerializeAsString()));
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(answer->nextRequestWaitMillis.has_value());
}

} // namespace
