// Bundling raw events stored in a real database file into queued bundles, read back through the sqlite3
// shell, gzip and protoc (by the bundle's schema).
#include "UploadFixture.h"

namespace uploadtest {
namespace {

class BundlingTest : public UploadFixture {
 protected:
  bool bundle() { return onWorkerAnswer<bool>([this] { return upload_->bundleRawEvents(); }); }
  std::string count(const std::string& table) { return sql("SELECT count(*) FROM " + table); }
};

TEST_F(BundlingTest, RawEventsBecomeOneQueuedBundleWithMetadataAggregatesAndEngagement) {
  makeUpload();
  auto attribute = MSRUserAttribute::make("app", "plan", MSRValue(std::string("gold")), kStart - 100);
  ASSERT_TRUE(attribute);
  const std::int64_t fingerprint = storeMetadata({*attribute});
  storeEvent(fingerprint, "_s", kStart + 1);
  storeEvent(fingerprint, "_e", kStart + 2, {{"_et", platform::Value(std::int64_t{1500})}});
  storeEvent(fingerprint, "open_menu", kStart + 3.5);

  ASSERT_TRUE(bundle());
  EXPECT_EQ(count("raw_events"), "0");
  EXPECT_EQ(count("raw_events_metadata"), "0");
  EXPECT_EQ(count("queue"), "1");
  EXPECT_EQ(sql("SELECT bundle_end_timestamp, is_realtime FROM queue"), "1699963203.5|0");

  const std::string text = queuedBundleText(1);
  for (const char* lines : {"app_id: \"1:1234567890:ios:abcdef\"", "install_source: \"manual_install\"",
                            "start_timestamp_millis: 1699963201000", "end_timestamp_millis: 1699963203500",
                            "bundle_sequential_index: 1",
                            // The stored property and the engagement the engine set, beside the events.
                            "  name: \"plan\"\n  string_value: \"gold\"", "  name: \"_lte\"\n  int_value: 1500",
                            "  name: \"_se\"\n  int_value: 1500"}) {
    EXPECT_TRUE(hasLines(text, lines)) << lines << "\n" << text;
  }
  EXPECT_EQ(eventNames(text), (std::vector<std::string>{"_s", "_e", "open_menu"})) << text;
  // Aggregates count the events; engagement went to the database through the engine.
  EXPECT_EQ(sql("SELECT lifetime_count FROM events WHERE name = 'open_menu'"), "1");
  ASSERT_EQ(links_->storedProperties.size(), 2u);
  EXPECT_EQ(links_->storedProperties[0].name(), "_lte");
  EXPECT_EQ(links_->storedProperties[1].name(), "_se");
  EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = '_lte'"), "1500");

  // Nothing left: the next call consumes nothing. A second bundle points back at the first.
  EXPECT_FALSE(bundle());
  storeEvent(storeMetadata(), "open_menu", kStart + 10);
  ASSERT_TRUE(bundle());
  const std::string second = queuedBundleText(2);
  for (const char* line : {"previous_bundle_end_timestamp_millis: 1699963203500",
                           "previous_bundle_start_timestamp_millis: 1699963201000", "bundle_sequential_index: 2",
                           "  previous_timestamp_millis: 1699963203500"}) {  // the event's previous fire time
    EXPECT_TRUE(hasLines(second, line)) << line << "\n" << second;
  }
}

TEST_F(BundlingTest, ARunEndsAtAnHourBoundaryAndAtRowsOfAnotherFingerprint) {
  makeUpload();
  const std::int64_t a = storeMetadata();
  const std::int64_t b = storeMetadata({}, "1:other:ios:0");
  storeEvent(a, "one", kStart - 1);  // 11:59:59
  storeEvent(a, "two", kStart);      // 12:00:00, another hour
  storeEvent(a, "three", kStart + 1);
  storeEvent(b, "four", kStart + 2);  // another fingerprint between
  storeEvent(a, "five", kStart + 3);

  int bundles = 0;
  while (bundle()) ++bundles;
  EXPECT_EQ(bundles, 4);
  EXPECT_EQ(count("raw_events"), "0");
  const std::string second = queuedBundleText(2);
  EXPECT_EQ(eventNames(second), (std::vector<std::string>{"two", "three"})) << second;
  EXPECT_EQ(second.find("\"five\""), std::string::npos) << second;
  const std::string third = queuedBundleText(3);
  EXPECT_EQ(testsupport::stringFields(third, "app_id"), std::vector<std::string>{"1:other:ios:0"}) << third;
}

TEST_F(BundlingTest, RejectedOrSampledAwayRunsDeleteTheirRows) {
  makeUpload();
  applyConfig(std::string("app_id: \"") + kAppID +
              "\"\nevent_config { name: \"spam\" is_blocklisted: true }\n"
              "event_config { name: \"tick\" sampling_rate: 5 }\n"
              "settings { name: \"measurement.event_sampling_enabled\" value: \"1\" }");
  std::int64_t fingerprint = storeMetadata();
  storeEvent(fingerprint, "spam", kStart + 1);
  storeEvent(fingerprint, "spam", kStart + 2);
  // All rejected: the rows go, the transaction commits, and nothing was bundled.
  EXPECT_FALSE(bundle());
  EXPECT_TRUE(logged(23100));
  EXPECT_EQ(count("raw_events"), "0");
  EXPECT_EQ(count("queue"), "0");

  // Yesterday's "tick" wins its roll. Today the first one is exempt from its lost roll, the second is
  // dropped; a lone third that loses leaves nothing to bundle.
  fingerprint = storeMetadata();  // the rejected run took its metadata along
  storeEvent(fingerprint, "tick", kStart - 86400);
  rolls_ = {0};
  ASSERT_TRUE(bundle());
  storeMetadata();
  storeEvent(fingerprint, "tick", kStart + 5);
  storeEvent(fingerprint, "tick", kStart + 6);
  rolls_ = {3, 3};
  ASSERT_TRUE(bundle());
  EXPECT_EQ(count("queue"), "2");
  const std::string text = queuedBundleText(2);
  EXPECT_EQ(eventNames(text), std::vector<std::string>{"tick"}) << text;
  EXPECT_TRUE(hasLines(text, "  timestamp_millis: 1699963205000")) << text;
  EXPECT_FALSE(hasLines(text, "  timestamp_millis: 1699963206000")) << text;
  EXPECT_TRUE(hasLines(text, "  params {\n    name: \"_efs\"")) << text;

  storeMetadata();
  storeEvent(fingerprint, "tick", kStart + 7);
  rolls_ = {4};
  EXPECT_TRUE(bundle());
  EXPECT_EQ(count("raw_events"), "0");
  EXPECT_EQ(count("queue"), "2");
}

// Session-scoped audience results that cannot be cleared at a session start must not reach a bundle: the
// pass fails and the raw events wait.
TEST_F(BundlingTest, AFailedSessionStartClearOfAudienceResultsFailsThePass) {
  makeUpload();
  const std::int64_t fingerprint = storeMetadata();
  storeEvent(fingerprint, "_s", kStart + 1);
  storeEvent(fingerprint, "open_menu", kStart + 2);
  sql("DROP TABLE property_filters");

  EXPECT_FALSE(bundle());
  EXPECT_EQ(count("raw_events"), "2");
  EXPECT_EQ(count("queue"), "0");
}

// Neither an event too large for a bundle nor a row that cannot be read may stop bundling for good.
TEST_F(BundlingTest, OversizedAndUnreadableOldestRowsDoNotJamTheQueue) {
  makeUpload();
  applyConfig(std::string("app_id: \"") + kAppID +
              "\"\nsettings { name: \"measurement.upload.max_batch_size\" value: \"20\" }");
  const std::int64_t fingerprint = storeMetadata();
  storeEvent(fingerprint, "a_rather_long_event_name", kStart + 1,
             {{"text", platform::Value(std::string(100, 'x'))}});
  storeEvent(fingerprint, "next", kStart + 2);
  storeEvent(fingerprint, "last", kStart + 3);
  sql("UPDATE raw_events SET data = x'ffff' WHERE name = 'next'");

  EXPECT_TRUE(bundle());  // the oversized one, alone
  const std::string oversized = queuedBundleText(1);
  EXPECT_EQ(eventNames(oversized), std::vector<std::string>{"a_rather_long_event_name"}) << oversized;
  EXPECT_TRUE(bundle());  // the unreadable row is dropped
  EXPECT_EQ(sql("SELECT name FROM raw_events"), "last");
  EXPECT_TRUE(bundle());
  const std::string last = queuedBundleText(2);
  EXPECT_EQ(eventNames(last), std::vector<std::string>{"last"}) << last;
  EXPECT_FALSE(bundle());
}

TEST_F(BundlingTest, DailyCapsDecideConversionAndRealTime) {
  makeUpload();
  applyConfig(std::string("app_id: \"") + kAppID +
              "\"\nevent_config { name: \"buy\" is_custom_conversion: true }\n"
              "settings { name: \"measurement.upload.max_realtime_events_per_day\" value: \"1\" }");
  const std::int64_t fingerprint = storeMetadata();
  storeEvent(fingerprint, "buy", kStart + 1);
  storeEvent(fingerprint, "buy", kStart + 2);
  storeEvent(fingerprint, "ad_impression", kStart + 3);
  ASSERT_TRUE(bundle());
  EXPECT_EQ(sql("SELECT is_realtime FROM queue"), "1");
  const std::string text = queuedBundleText(1);
  EXPECT_EQ(eventNames(text), (std::vector<std::string>{"buy", "buy", "_ai"})) << text;
  EXPECT_EQ(text.find("\"ad_impression\""), std::string::npos) << text;
  // Both are conversions; only the first stays real-time under a limit of one.
  EXPECT_EQ(sql("SELECT daily_conversions_count, daily_real_time_conversion_events_count FROM app_metadata"), "2|1");
}

}  // namespace
}  // namespace uploadtest
