// Raw events and their shared metadata: stored forms read back with the shell, md5sum and protoc, the
// limits, stale deletion and rows that cannot be read.
#include "MeasurementDatabaseFixture.h"
#include "measurement/storage/MSRDatabaseEventCoding.h"
#include "support/ProtobufSchema.h"

using platform::Value;

namespace {

// How an event is stored.
const testsupport::MessageType kStoredEvent = testsupport::schema::measurement("Event");

// Only field 14, the app ID read back in the fingerprint test, is set, so different app IDs give
// different stored bytes and fingerprints.
std::shared_ptr<MSRPBMeasurementBundle> metadataBundle(const std::string& appID) {
  auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
  NANOMessageSetString(*bundle, 14, appID);
  return bundle;
}

// Origin "app" is set because a stored event without one cannot be read back, as the
// unreadable-rows test shows.
MSRDatabaseEvent event(const std::string& name, double timestamp) {
  MSRDatabaseEvent e;
  e.origin = "app";
  e.name = name;
  e.timestamp = timestamp;
  return e;
}

}  // namespace

// An empty item list (a purchase whose items were all refused) reads back as an empty list, and times are
// whole milliseconds, truncated.
TEST_F(MeasurementDatabaseFixture, EmptyItemListsReadBackAndTimesAreTruncated) {
  auto db = open();
  ASSERT_TRUE(db);
  // 1700000000.0009 s is 1700000000000.9 ms, stored as 1700000000000. The previous time
  // 1699999000.2509 s becomes 1699999000250, not 251, so both are truncated rather than rounded.
  MSRDatabaseEvent purchase = event("purchase", 1700000000.0009);
  purchase.previousTimestamp = 1699999000.2509;
  purchase.parameters = {{"items", Value(Value::Array{})}, {"value", Value(2.0)}, {"currency", Value("EUR")}};
  ASSERT_TRUE(db->insertRawEvent(purchase, 7, false));

  const std::string blob = xdg_.root() + "/empty-items.bin";
  shell("SELECT writefile('" + blob + "', data) FROM raw_events");
  const auto stored = testsupport::decodeMessage(sh("cat " + blob), kStoredEvent);
  ASSERT_TRUE(stored);
  // The empty list is stored as a parameter with a name and no value.
  EXPECT_NE(stored->find("params {\n  name: \"items\"\n}\n"), std::string::npos) << *stored;
  EXPECT_NE(stored->find("\nprevious_timestamp_millis: 1699999000250\n"), std::string::npos) << *stored;

  auto events = db->rawEventsWithMetadataFingerprint(7);
  ASSERT_TRUE(events.ok()) << events.error().description();
  ASSERT_EQ(events->size(), 1u);
  // Reading the row back turns that valueless parameter into an empty array again.
  EXPECT_EQ((*events)[0].rawEvent().parameters.at("items"), Value(Value::Array{}));
  // Rebuilding the message from the read event exposes the truncated millisecond timestamp.
  auto message = MSRProtoEventFromEvent((*events)[0].rawEvent());
  ASSERT_TRUE(message);
  EXPECT_EQ(NANOMessageGetInt64(*message, msr_event_fields::kTimestampMillis), 1700000000000);

  // The same holds for an event kept inside a stored record.
  auto decoded = MSREventFromData(Value(MSRDataFromEvent(purchase)));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->parameters.at("items"), Value(Value::Array{}));
}

// An item with no parameters of its own keeps its place in the list, so the list keeps its length.
TEST_F(MeasurementDatabaseFixture, AnItemWithoutParametersKeepsItsPlaceInItsList) {
  auto db = open();
  ASSERT_TRUE(db);
  MSRDatabaseEvent purchase = event("purchase", 1700000000);
  // The middle item is an empty dictionary, so reading back must give three items, not two.
  const Value items(Value::Array{Value(Value::Dict{{"id", Value("a")}}), Value(Value::Dict{}),
                                 Value(Value::Dict{{"id", Value("c")}})});
  purchase.parameters = {{"items", items}};
  ASSERT_TRUE(db->insertRawEvent(purchase, 9, false));
  auto events = db->rawEventsWithMetadataFingerprint(9);
  ASSERT_TRUE(events.ok()) << events.error().description();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].rawEvent().parameters.at("items"), items);
  auto decoded = MSREventFromData(Value(MSRDataFromEvent(purchase)));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->parameters.at("items"), items);
}

TEST_F(MeasurementDatabaseFixture, MetadataIsStoredOncePerFingerprint) {
  auto db = open();
  ASSERT_TRUE(db);
  auto metadata = metadataBundle("1:123:ios:abc");
  ASSERT_TRUE(db->insertIfNotExistsRawEventMetadata(*metadata));
  // A second insert of the same bytes adds no row.
  ASSERT_TRUE(db->insertIfNotExistsRawEventMetadata(*metadata));
  EXPECT_EQ(shell("SELECT count(*) FROM raw_events_metadata"), "1\n");

  // The fingerprint is the low 64 bits of the MD5 of the stored bytes.
  const std::string blob = xdg_.root() + "/metadata.bin";
  shell("SELECT writefile('" + blob + "', metadata) FROM raw_events_metadata");
  // md5sum prints 32 hex digits and then the file name. Characters 16 to 31 are the second half of
  // the digest, compared with the stored integer printed as 16 hex digits.
  const std::string md5 = sh("md5sum " + blob).substr(16, 16);
  const std::string stored = shell("SELECT printf('%016x', metadata_fingerprint) FROM raw_events_metadata");
  EXPECT_EQ(stored, md5 + "\n");

  // The fingerprint parsed from md5sum finds the row and its app ID. An unknown fingerprint
  // answers an empty result, not an error.
  auto back = db->queryRawEventsMetadataWithFingerprint(std::stoull(md5, nullptr, 16));
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_EQ(NANOMessageGetString(**back, 14), "1:123:ios:abc");
  auto absent = db->queryRawEventsMetadataWithFingerprint(42);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
}

TEST_F(MeasurementDatabaseFixture, RawEventsRoundTripWithoutTheirNameInTheMessage) {
  auto db = open();
  ASSERT_TRUE(db);
  MSRDatabaseEvent purchase = event("purchase", 1700000000.5);
  purchase.previousTimestamp = 1699999000.25;
  purchase.parameters = {{"value", Value(1.5)},
                         {"count", Value(3)},
                         {"currency", Value("EUR")},
                         {"items", Value(Value::Array{Value(Value::Dict{{"id", Value("a")}, {"qty", Value(2)}}),
                                                      Value(Value::Dict{{"id", Value("b")}})})}};
  // The purchase is realtime and shares fingerprint 77 with "open"; "other" uses 78.
  ASSERT_TRUE(db->insertRawEvent(purchase, 77, true));
  ASSERT_TRUE(db->insertRawEvent(event("open", 1700000001), 77, false));
  ASSERT_TRUE(db->insertRawEvent(event("other", 1700000002), 78, false));

  // Timestamps print with a decimal part, so the column holds them as real numbers, and
  // 1700000000.5 is kept in full.
  EXPECT_EQ(shell("SELECT name, timestamp, metadata_fingerprint, is_realtime FROM raw_events ORDER BY rowid"),
            "purchase|1700000000.5|77|1\nopen|1700000001.0|77|0\nother|1700000002.0|78|0\n");
  const std::string blob = xdg_.root() + "/event.bin";
  shell("SELECT writefile('" + blob + "', data) FROM raw_events WHERE rowid = 1");
  const auto stored = testsupport::decodeMessage(sh("cat " + blob), kStoredEvent);
  ASSERT_TRUE(stored);
  EXPECT_EQ(("\n" + *stored).find("\nname: "), std::string::npos) << *stored;  // no name field of its own
  // The origin travels inside the message as parameter "_o" with a string value.
  EXPECT_NE(stored->find("params {\n  name: \"_o\"\n  string_value: \"app\"\n}\n"), std::string::npos) << *stored;
  EXPECT_NE(stored->find("\nprevious_timestamp_millis: 1699999000250\n"), std::string::npos) << *stored;

  auto events = db->rawEventsWithMetadataFingerprint(77);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].rowID(), 1);
  EXPECT_EQ((*events)[0].metadataFingerprint(), 77);
  // Full equality shows that name, origin, both times and the nested items are all rebuilt from
  // the row.
  EXPECT_EQ((*events)[0].rawEvent(), purchase);
  EXPECT_EQ((*events)[1].rawEvent().name, "open");

  // The filter receives each row with its index; index < 1 keeps only the first of the two rows.
  auto filtered = db->rawEventsWithMetadataFingerprint(77, [](std::size_t index, const MSRDatabase::Row&) { return index < 1; });
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(filtered->size(), 1u);

  // Fingerprint 77, used by the first rows inserted, is answered while 78 also has a row.
  EXPECT_EQ(*db->nextMetadataFingerprintToProcess(), std::optional<std::int64_t>(77));
  EXPECT_TRUE(*db->containsRealtimeRawEvents());
  EXPECT_TRUE(*db->containsRawEventWithMetadataFingerprint(78));
  EXPECT_EQ(*db->queryLatestRawEventTime(), std::optional<double>(1700000002.0));
  // Max row ID 3 covers all three rows, so the bound is inclusive, and both later queries answer
  // nullopt.
  ASSERT_TRUE(db->deleteRawEventsWithMaxRowID(3));
  EXPECT_TRUE(*db->isRawEventsTableEmpty());
  EXPECT_EQ(*db->nextMetadataFingerprintToProcess(), std::nullopt);
  EXPECT_EQ(*db->queryLatestRawEventTime(), std::nullopt);
}

TEST_F(MeasurementDatabaseFixture, RowsThatCannotBeReadAreRefusedWithTheirReason) {
  auto db = open();
  ASSERT_TRUE(db);
  // Three encodings are built: an event with its origin, one without, and one carrying an extra
  // parameter with an integer value and no name.
  auto withOrigin = MSRProtoEventFromEvent(event("e", 1))->protoBuffer().value();
  MSRDatabaseEvent noOrigin = event("e", 1);
  noOrigin.origin.clear();
  auto withoutOrigin = MSRProtoEventFromEvent(noOrigin)->protoBuffer().value();
  auto nameless = MSRProtoEventFromEvent(event("e", 1));
  auto params = NANOMessageGetArray<MSRPBEventParam>(*nameless, msr_event_fields::kParams).value();
  // A parameter with only an integer value, appended to an otherwise valid event.
  auto namelessParam = MSRPBEventParam::initWithMessageInfo();
  NANOMessageSetInt64(*namelessParam, msr_event_param_fields::kIntValue, 5);
  params.push_back(namelessParam);
  NANOMessageSetArray(*nameless, msr_event_fields::kParams, params);
  auto withNamelessParameter = nameless->protoBuffer().value();
  // A row missing its row ID fails on that even though its data and fingerprint are present, and a
  // null Value counts as missing. Bytes that do not parse give code 3, while parsed events with no
  // origin, a negative row ID or a nameless parameter give code 2.
  struct Case {
    MSRDatabase::Row row;
    std::int64_t code;
    const char* text;
  } cases[] = {
      {{}, 1, "Received empty dictionary for getting raw event data"},
      {{{"data", Value(withOrigin)}, {"metadata_fingerprint", Value(1)}}, 1,
       "Unable to find row ID in the database dictionary"},
      {{{"rowid", Value(1)}, {"metadata_fingerprint", Value(1)}, {"data", Value()}}, 1,
       "Unable to find event data in the database dictionary"},
      {{{"rowid", Value(1)}, {"data", Value(withOrigin)}, {"metadata_fingerprint", Value()}}, 1,
       "Unable to find event metadata in the database dictionary"},
      {{{"rowid", Value(1)}, {"data", Value(Value::Data{0xff, 0xff})}, {"metadata_fingerprint", Value(1)}}, 3,
       "Failed to parse event from data"},
      {{{"rowid", Value(1)}, {"name", Value("e")}, {"data", Value(withoutOrigin)}, {"metadata_fingerprint", Value(1)}},
       2, "Cannot create an event from database. Missing origin parameter"},
      {{{"rowid", Value(-4)}, {"name", Value("e")}, {"data", Value(withOrigin)}, {"metadata_fingerprint", Value(1)}},
       2, "Failed to initialize raw event data from dictionary"},
      {{{"rowid", Value(1)}, {"name", Value("e")}, {"data", Value(withNamelessParameter)},
        {"metadata_fingerprint", Value(1)}},
       2, "Failed to parse event params from data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_MSR_ERROR(db->rawEventDataFromDictionary(c.row), c.code, c.text);
  }
  // Monitor code 28001 is logged by at least one of these failures.
  EXPECT_TRUE(logged(28001));

  // A stored event without an origin fails the read as a whole when it is the only one.
  ASSERT_TRUE(db->insertRawEvent(noOrigin, 5, false));
  // The only row for fingerprint 5 lacks an origin, so the list read fails with that row's error
  // instead of answering an empty list.
  EXPECT_MSR_ERROR(db->rawEventsWithMetadataFingerprint(5), 2,
                   "Cannot create an event from database. Missing origin parameter");
}

TEST_F(MeasurementDatabaseFixture, TrimmingKeepsRoomForOneMoreEvent) {
  // With gaps, rows 2 to 7 are gone first: the rowids then span more values than there are rows.
  struct Case {
    // Trimming leaves at most the limit minus one rows. Ten rows under limit 5 lose 6, leaving 4,
    // and limits 1 and 0 both empty the table. With gaps there are 4 rows (1, 8, 9, 10): limit 5
    // deletes none, limit 4 deletes row 1 only, and limit 1 deletes all four. The oldest rows go
    // first.
    std::int64_t maxEventsStored;
    bool gaps;
    std::int64_t deleted;
    const char* left;
  } cases[] = {{5, false, 6, "7,8,9,10\n"}, {1, false, 10, "\n"},       {0, false, 10, "\n"},
               {100, false, 0, "1,2,3,4,5,6,7,8,9,10\n"},                  {5, true, 0, "1,8,9,10\n"},
               {4, true, 1, "8,9,10\n"},  {100, true, 0, "1,8,9,10\n"}, {1, true, 4, "\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxEventsStored << (c.gaps ? " with gaps" : ""));
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->reset());
    // Ten events at row IDs 1 to 10, all under fingerprint 1.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(db->insertRawEvent(event("e", 1700000000 + i), 1, false));
    if (c.gaps) shell("DELETE FROM raw_events WHERE rowid BETWEEN 2 AND 7");
    // The limit is changed only after the inserts, so all ten rows exist before the call trims
    // under it.
    remote_->maxEvents = c.maxEventsStored;
    auto deleted = db->deleteRawEventsOverAbsoluteLimit();
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(*deleted, c.deleted);
    // group_concat over no rows is NULL, which ifnull turns into an empty line.
    EXPECT_EQ(shell("SELECT ifnull(group_concat(rowid), '') FROM raw_events"), c.left);
  }
}

TEST_F(MeasurementDatabaseFixture, StaleEventsGoInBothDirectionsWithTheirUnusedMetadata) {
  auto db = open();
  ASSERT_TRUE(db);
  clock_.now = 1700000000;
  ASSERT_TRUE(db->insertIfNotExistsRawEventMetadata(*metadataBundle("old")));
  ASSERT_TRUE(db->insertIfNotExistsRawEventMetadata(*metadataBundle("kept")));
  // Fingerprints are read in insertion order, so the first line is "old" and the second is "kept".
  const std::string fingerprints = shell("SELECT metadata_fingerprint FROM raw_events_metadata ORDER BY rowid");
  const std::int64_t oldFingerprint = std::stoll(fingerprints.substr(0, fingerprints.find('\n')));
  const std::int64_t keptFingerprint = std::stoll(fingerprints.substr(fingerprints.find('\n') + 1));
  // Relative to now, "past" is 101 s before, "future" 101 s after, and "edge" exactly 100 s
  // before.
  ASSERT_TRUE(db->insertRawEvent(event("past", clock_.now - 101), oldFingerprint, false));
  ASSERT_TRUE(db->insertRawEvent(event("future", clock_.now + 101), oldFingerprint, false));
  ASSERT_TRUE(db->insertRawEvent(event("edge", clock_.now - 100), keptFingerprint, false));
  EXPECT_MSR_ERROR(db->deleteStaleRawEventsDataOlderThanMaxAge(-1), 1,
                   "Cannot delete stale raw events given negative time period");
  // With max age 100, events more than 100 s from now go in either direction, and "edge" at
  // exactly 100 s stays. Metadata "old" loses all its events and is removed too, while "kept" is
  // still referenced.
  ASSERT_TRUE(db->deleteStaleRawEventsDataOlderThanMaxAge(100));
  EXPECT_EQ(shell("SELECT name FROM raw_events"), "edge\n");
  EXPECT_EQ(shell("SELECT metadata_fingerprint FROM raw_events_metadata"), std::to_string(keptFingerprint) + "\n");
}
