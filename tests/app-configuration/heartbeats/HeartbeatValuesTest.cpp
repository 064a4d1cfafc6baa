// The values of the heartbeat store: records, the ring, the bundle and the payload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeartbeatTestSupport.h"
#include "app-configuration/heartbeats/HeartbeatsBundle.h"
#include "app-configuration/heartbeats/HeartbeatsPayload.h"
#include "app-configuration/heartbeats/RingBuffer.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/ValueJson.h"

namespace {

using namespace heartbeat_test;
using platform::Value;

// Parses and unwraps at once, so a mistyped literal fails the test here instead of becoming a case
// that merely does not decode.
Value json(const std::string& text) { return platform::parseJson(text).value(); }

TEST(HeartbeatRecord, DecodesOnlyCompleteRecordsOfKnownPeriods) {
  struct Case {
    const char* text;
    bool decodes;
  };
  // Key order and extra keys do not matter, and a fractional date is accepted. A missing version,
  // period 2, a string or boolean date, a numeric agent, or a non-object are all rejected.
  const Case cases[] = {
      {R"({"agent":"a/1","date":725760000,"version":0,"timePeriods":[1]})", true},
      {R"({"timePeriods":[1],"version":0,"date":725760000.5,"agent":"a/1","extra":true})", true},
      {R"({"agent":"a/1","date":725760000,"timePeriods":[1]})", false},            // no version
      {R"({"agent":"a/1","date":725760000,"version":0,"timePeriods":[2]})", false},  // unknown period
      {R"({"agent":"a/1","date":"2024-01-01","version":0,"timePeriods":[1]})", false},
      {R"({"agent":"a/1","date":true,"version":0,"timePeriods":[1]})", false},
      {R"({"agent":7,"date":725760000,"version":0,"timePeriods":[1]})", false},
      {R"([1,2])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Heartbeat::fromJsonValue(json(c.text)).ok(), c.decodes) << c.text;
  }
  // A UTC midnight is a whole number of seconds from 2001-01-01, written as an integer.
  const Heartbeat newYear = heartbeat("a/1", day(2024, 1, 1));
  // The writer emits keys in alphabetical order. For 1 January 2024 the date is 725760000, a whole
  // number, so it is written without a fraction.
  EXPECT_EQ(platform::writeJson(newYear.jsonValue()).value(),
            R"({"agent":"a/1","date":725760000,"timePeriods":[1],"version":0})");
  EXPECT_EQ(Heartbeat::fromJsonValue(newYear.jsonValue()).value(), newYear);
}

// One step of a script run on a ring of three slots.
struct RingStep {
  // With 'o' the value field is ignored.
  char op;  // 'u' push, 'o' pop
  std::string value;             // pushed
  // Empty when a push filled an empty slot, or when a pop found its slot empty.
  std::optional<std::string> answer;  // replaced (push) or taken (pop)
  std::vector<std::optional<std::string>> slots;
  // The slot the next push writes to. A pop first steps back one slot, wrapping to the last slot,
  // and then takes that slot.
  std::int64_t tail;
};

TEST(RingBuffer, PushOverwritesOldestAndPopWalksBackWrapping) {
  using S = std::optional<std::string>;
  // Traced: three pushes fill slots 0 to 2 and the tail wraps to 0. The push of "d" overwrites "a"
  // in slot 0 and returns it, leaving tail 1. The pops step back to slot 0 ("d"), then wrap to
  // slot 2 ("c"), then slot 1 ("b"), then reach the empty slot 0.
  const std::vector<RingStep> script = {
      {'u', "a", {}, {"a", {}, {}}, 1},
      {'u', "b", {}, {"a", "b", {}}, 2},
      {'u', "c", {}, {"a", "b", "c"}, 0},
      {'u', "d", S("a"), {"d", "b", "c"}, 1},
      {'o', "", S("d"), {{}, "b", "c"}, 0},
      {'o', "", S("c"), {{}, "b", {}}, 2},
      {'o', "", S("b"), {{}, {}, {}}, 1},
      {'o', "", {}, {{}, {}, {}}, 0},  // an empty slot: nothing, but the index has moved
  };
  RingBuffer<std::string> ring(3);
  for (std::size_t i = 0; i < script.size(); ++i) {
    const RingStep& step = script[i];
    // push() returns a result: value() is its success, holding the element it replaced, if any.
    const S answer = step.op == 'u' ? ring.push(step.value).value() : ring.pop();
    EXPECT_EQ(answer, step.answer) << "step " << i;
    EXPECT_EQ(ring.circularQueue(), step.slots) << "step " << i;
    EXPECT_EQ(ring.tailIndex(), step.tail) << "step " << i;
  }
  RingBuffer<std::string> full(3);
  for (const char* s : {"a", "b", "c", "d"}) (void)full.push(s);
  EXPECT_EQ(full.elements(), (std::vector<std::string>{"d", "b", "c"})) << "slot order, not age";

  // A ring with no slots accepts a push without failing, replaces nothing and never holds
  // anything.
  RingBuffer<std::string> none(0);
  EXPECT_EQ(none.push("x").value(), std::nullopt);
  EXPECT_TRUE(none.elements().empty());
}

// Decoding accepts tailIndex 5 for three slots. The push then fails, and its error names index 5
// and end index 3. Neither the failed push nor the pop changes the ring.
TEST(RingBuffer, StoredIndexOutsideTheSlotsIsNeverUsedToIndex) {
  const Value document = Value::dictionary(
      {{"circularQueue", Value::array({heartbeat("a", day(2024, 1, 1)).jsonValue(), nullptr, nullptr})},
       {"tailIndex", 5}});
  auto ring = RingBuffer<Heartbeat>::fromJsonValue(document).value();
  const auto before = ring;

  auto pushed = ring.push(heartbeat("b", day(2024, 1, 2)));
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error().userInfo.at(kRingBufferPushIndexKey), Value(5));
  EXPECT_EQ(pushed.error().userInfo.at(kRingBufferEndIndexKey), Value(3));
  EXPECT_EQ(ring, before);
  EXPECT_EQ(ring.pop(), std::nullopt);
  EXPECT_EQ(ring, before);

  // Any negative index pops from the last slot, the most negative one too (no arithmetic overflow).
  auto lowest = RingBuffer<Heartbeat>::fromJsonValue(
                    json(R"({"circularQueue":[null,null,null],"tailIndex":-9223372036854775808})"))
                    .value();
  EXPECT_EQ(lowest.pop(), std::nullopt);
  EXPECT_EQ(lowest.tailIndex(), 2);

  auto empty = RingBuffer<Heartbeat>::fromJsonValue(json(R"({"circularQueue":[null,null],"tailIndex":0})")).value();
  EXPECT_EQ(empty.slotCount(), 2);
  EXPECT_TRUE(empty.elements().empty());
  // A queue without a tailIndex key does not decode.
  EXPECT_FALSE(RingBuffer<Heartbeat>::fromJsonValue(json(R"({"circularQueue":[null]})")).ok());
}

TEST(HeartbeatsBundle, AppendKeepsNewestAndForgetsTheEvictedDay) {
  HeartbeatsBundle bundle(2);
  bundle.append(heartbeat("a", day(2024, 1, 1)));
  bundle.append(heartbeat("a", day(2024, 1, 2)));
  EXPECT_EQ(bundle.lastAddedHeartbeatDates().at(TimePeriod::daily), day(2024, 1, 2));

  // Evicting a heartbeat resets every cache entry that still names its date.
  HeartbeatsBundle stale(2, {{TimePeriod::daily, day(2024, 1, 1)}});
  stale.append(heartbeat("a", day(2024, 1, 1)));
  stale.append(Heartbeat{"a", day(2024, 1, 2), 0, {}});
  stale.append(Heartbeat{"a", day(2024, 1, 3), 0, {}});  // replaces the 1 January heartbeat
  EXPECT_EQ(stale.lastAddedHeartbeatDates().at(TimePeriod::daily), distantPast());

  // With capacity 0 an append keeps nothing. The payload is still built, empty and at version 2.
  HeartbeatsBundle closed(0);
  closed.append(heartbeat("a", day(2024, 1, 1)));
  EXPECT_TRUE(closed.makeHeartbeatsPayload().isEmpty());
  EXPECT_EQ(closed.makeHeartbeatsPayload().version, 2);
}

// The ring rejects the append because of index 5, so the bundle starts over with capacity 3. The
// old heartbeat is dropped, the new one sits in slot 0 with tail 1, and the daily entry moves to 2
// January.
TEST(HeartbeatsBundle, StoredIndexOutsideTheRingStartsAFreshBundleNamingTheFault) {
  const Value stored = Value::dictionary(
      {{"capacity", 3},
       {"lastAddedHeartbeatDates", Value::array({1, dateJsonValue(day(2024, 1, 1))})},
       {"buffer", Value::dictionary({{"circularQueue", Value::array({heartbeat("old", day(2024, 1, 1)).jsonValue(),
                                                                      nullptr, nullptr})},
                                     {"tailIndex", 5}})}});
  HeartbeatsBundle bundle = HeartbeatsBundle::fromJsonValue(stored).value();
  bundle.append(heartbeat("dzo/1", day(2024, 1, 2)));

  // The stored agent gains a suffix naming the failed push index 5 and end index 3, so the fault
  // reaches the server inside the payload.
  const std::string agent = "dzo/1 error/Out-of-bounds-push-at-index-5-to-ring-buffer-withend-index-of-3.";
  EXPECT_EQ(bundle.buffer().elements(), std::vector<Heartbeat>{heartbeat(agent, day(2024, 1, 2))});
  EXPECT_EQ(bundle.buffer().tailIndex(), 1);
  EXPECT_EQ(bundle.capacity(), 3);
  EXPECT_EQ(bundle.lastAddedHeartbeatDates().at(TimePeriod::daily), day(2024, 1, 2));
}

TEST(HeartbeatsBundle, RemovingADateRotatesTheOthersOneSlotEarlier) {
  const Heartbeat a = heartbeat("a", day(2024, 1, 1)), b = heartbeat("b", day(2024, 1, 2)),
                  c = heartbeat("c", day(2024, 1, 3));
  HeartbeatsBundle bundle(5);
  for (const Heartbeat& h : {a, b, c}) bundle.append(h);

  // No heartbeat has this date, so nothing is returned. The search still moves every element one
  // slot earlier: a wraps from slot 0 to slot 4, and the tail goes from 3 to 2.
  EXPECT_EQ(bundle.removeHeartbeat(day(2030, 1, 1)), std::nullopt);
  using Slot = std::optional<Heartbeat>;
  EXPECT_EQ(bundle.buffer().circularQueue(), (std::vector<Slot>{b, c, {}, {}, a}));
  EXPECT_EQ(bundle.buffer().tailIndex(), 2);

  // Of two heartbeats of one date, the newer goes.
  HeartbeatsBundle twins(3);
  twins.append(heartbeat("first", day(2024, 1, 1)));
  twins.append(heartbeat("second", day(2024, 1, 1)));
  EXPECT_EQ(twins.removeHeartbeat(day(2024, 1, 1))->agent, "second");
  EXPECT_EQ(twins.buffer().elements(), std::vector<Heartbeat>{heartbeat("first", day(2024, 1, 1))});
  EXPECT_EQ(twins.lastAddedHeartbeatDates().at(TimePeriod::daily), day(2024, 1, 1));
}

// Agents are sorted ascending ("a" before "b"), and each agent's dates keep the order they were
// appended.
TEST(HeartbeatsBundle, PayloadGroupsByAgentInAscendingOrderAndSurvivesJson) {
  HeartbeatsBundle bundle(30);
  bundle.append(heartbeat("b", day(2024, 1, 1)));
  bundle.append(heartbeat("a", day(2024, 1, 2)));
  bundle.append(heartbeat("b", day(2024, 1, 3)));
  const HeartbeatsPayload expected{{{"a", {day(2024, 1, 2)}}, {"b", {day(2024, 1, 1), day(2024, 1, 3)}}}, 2};
  EXPECT_EQ(bundle.makeHeartbeatsPayload(), expected);

  const std::string text = platform::writeJson(bundle.jsonValue()).value();
  EXPECT_EQ(HeartbeatsBundle::fromJsonValue(platform::parseJson(text).value()).value(), bundle);
  // The date cache is written as a flat array of period, date pairs: period 1 (daily) with
  // 725932800 for 3 January, the last date appended.
  EXPECT_NE(text.find(R"("lastAddedHeartbeatDates":[1,725932800])"), std::string::npos) << text;

  // Each of these fails: a missing cache, an odd-length cache, a capacity out of range, and an
  // empty object.
  for (const char* broken : {R"({"capacity":30,"buffer":{"circularQueue":[],"tailIndex":0}})",
                             R"({"capacity":30,"lastAddedHeartbeatDates":[1],"buffer":{"circularQueue":[],"tailIndex":0}})",
                             R"({"capacity":1e30,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[],"tailIndex":0}})",
                             R"({"capacity":99999999,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[],"tailIndex":0}})",
                             "{}"}) {
    EXPECT_FALSE(HeartbeatsBundle::fromJsonValue(json(broken)).ok()) << broken;
  }
}

// The year is the calendar year: 30 December 2024 stays 2024 rather than its ISO week year. A UTC
// time of 23:59 keeps its own day, and dates before 1970 format too.
TEST(HeartbeatsPayload, HeaderDatesUseTheCalendarYear) {
  struct Case {
    Date date;
    const char* text;
  };
  const Case cases[] = {
      {day(2021, 11, 1), "2021-11-01"}, {day(2024, 12, 28), "2024-12-28"}, {day(2024, 12, 30), "2024-12-30"},
      {day(2024, 12, 31), "2024-12-31"}, {day(2025, 12, 28), "2025-12-28"}, {day(2021, 1, 1), "2021-01-01"},
      {Date{utc(2024, 2, 29, 23, 59)}, "2024-02-29"}, {Date{utc(1969, 12, 31, 12)}, "1969-12-31"},
  };
  for (const Case& c : cases) EXPECT_EQ(headerDateString(c.date), c.text);
}

TEST(HeartbeatsPayload, WebSafeBase64HasNoPaddingAndDecodesPadded) {
  // Bytes whose standard form holds "+", "/" and "=".
  const Value::Data bytes{0xfb, 0xff, 0xbf, 0x01};
  // The web-safe form swaps "+" for "-" and "/" for "_", and it drops the "=" padding.
  EXPECT_EQ(platform::base64Encode(bytes), "+/+/AQ==");
  EXPECT_EQ(webSafeBase64Encode(bytes), "-_-_AQ");
  EXPECT_EQ(webSafeBase64Decode("-_-_AQ"), bytes);  // six characters: two "=" appended
  // Five characters cannot be completed to a valid padded length, so decoding fails.
  EXPECT_EQ(webSafeBase64Decode("-_-_A"), std::nullopt);

  EXPECT_TRUE(HeartbeatsPayload::emptyPayload().isEmpty());
  // Even the empty payload encodes to a non-empty header string.
  EXPECT_FALSE(HeartbeatsPayload::emptyPayload().headerValue().empty());
  // Entry order matters.
  const HeartbeatsPayload ab{{{"a", {}}, {"b", {}}}, 2}, ba{{{"b", {}}, {"a", {}}}, 2};
  EXPECT_NE(ab, ba);
}

TEST(HeartbeatsPayload, DecodesOnlyCompletePayloadsWithNumericDates) {
  const HeartbeatsPayload payload{{{"a", {day(2021, 11, 1), Date{utc(2021, 11, 2, 12)}}}, {"b", {}}}, 2};
  const std::string text = platform::writeJson(payload.jsonValue()).value();
  // Dates are seconds from 2001-01-01: 657417600 for 1 November 2021, plus 86400 + 43200 for noon
  // on 2 November, giving 657547200.
  EXPECT_EQ(text, R"({"heartbeats":[{"agent":"a","dates":[657417600,657547200]},{"agent":"b","dates":[]}],"version":2})");
  EXPECT_EQ(HeartbeatsPayload::fromJsonValue(json(text)).value(), payload);

  struct Case {
    const char* text;
    bool decodes;
  };
  // Unknown versions, extra keys, and fractional or negative dates all decode. A missing or
  // mistyped field fails, and so do the header's string dates.
  const Case cases[] = {
      {R"({"version":3,"heartbeats":[],"extra":1})", true},
      {R"({"heartbeats":[{"agent":"a","dates":[0.5,-1]}],"version":2})", true},
      {R"({"heartbeats":[]})", false},                                     // no version
      {R"({"version":2})", false},                                         // no entries
      {R"({"heartbeats":{},"version":2})", false},
      {R"({"heartbeats":[],"version":"2"})", false},
      {R"({"heartbeats":[{"dates":[]}],"version":2})", false},             // no agent
      {R"({"heartbeats":[{"agent":"a"}],"version":2})", false},            // no dates
      {R"({"heartbeats":[{"agent":1,"dates":[]}],"version":2})", false},
      {R"({"heartbeats":[{"agent":"a","dates":["2021-11-01"]}],"version":2})", false},  // the header's form
      {R"({"heartbeats":[[]],"version":2})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeartbeatsPayload::fromJsonValue(json(c.text)).ok(), c.decodes) << c.text;
  }
  // An unknown version is kept as it is, not replaced by 2.
  EXPECT_EQ(HeartbeatsPayload::fromJsonValue(json(R"({"version":3,"heartbeats":[]})")).value(),
            (HeartbeatsPayload{{}, 3}));
}

}  // namespace
