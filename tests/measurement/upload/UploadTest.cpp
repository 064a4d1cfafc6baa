// Upload scheduling and upload against a real HTTP server on 127.0.0.1 with scripted answers; the body is
// read back with gzip and protoc by its schema, the queue with the sqlite3 shell; time is the simulation's.
#include <regex>

#include "UploadFixture.h"

namespace uploadtest {
namespace {

using testsupport::HttpResponse;

class UploadTest : public UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    makeUpload();
    // A fresh configuration, so that uploads bundle first instead of fetching one.
    ASSERT_TRUE(database_->updateRemoteConfigSuccessfulTimestamp(kStart).ok());
  }
  void upload() {
    onWorker([this] { upload_->uploadData(); });
    waitForNetwork();
  }
  void queueEvents(const std::string& appID, int count) {
    const std::int64_t fingerprint = storeMetadata({}, appID);
    for (int i = 0; i < count; ++i) storeEvent(fingerprint, "tap", kStart - 60 + i);
  }
  std::optional<double> alarmTime() { return alarm_->scheduledTimestamp(); }
};

TEST_F(UploadTest, OneGzipBatchIsPostedAndDeliveredRowsAreDeleted) {
  queueEvents(kAppID, 2);
  server_.enqueue(HttpResponse::text(204, ""));
  upload();
  ASSERT_EQ(server_.requestCount(), 1u);
  const auto request = server_.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/a");
  EXPECT_EQ(request.header("Content-Encoding"), "gzip");
  ASSERT_TRUE(request.gunzippedBody());
  const std::string text = batchText(request);
  EXPECT_EQ(text.rfind("bundles {\n", 0), 0u) << text;
  EXPECT_TRUE(hasLines(text, "  upload_timestamp_millis: 1699963200000")) << text;
  EXPECT_TRUE(hasLines(text, "  uploading_zez_version: 90600")) << text;
  EXPECT_EQ(testsupport::stringFields(text, "app_instance_id"), std::vector<std::string>{"instance-1"}) << text;
  EXPECT_EQ(testsupport::stringFields(text, "app_id"), std::vector<std::string>{kAppID}) << text;
  EXPECT_EQ(eventNames(text), (std::vector<std::string>{"tap", "tap"})) << text;

  EXPECT_EQ(sql("SELECT count(*) FROM queue"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events"), "0");
  EXPECT_EQ(persisted_->lastSuccessfulUploadTimestamp(), kStart);
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
  EXPECT_FALSE(alarmTime()) << "nothing left to schedule";
}

TEST_F(UploadTest, DataControlsAndTheChecksumAreAppliedAtUploadTime) {
  applyConfig(std::string("app_id: \"") + kAppID +
              "\"\ndata_controls { name: \"device_model\" }\n"
              "settings { name: \"measurement.quality.checksum\" value: \"1\" }");
  ASSERT_TRUE(database_->updateRemoteConfigSuccessfulTimestamp(kStart).ok());
  queueEvents(kAppID, 1);
  server_.enqueue(HttpResponse::text(200, ""));
  upload();
  ASSERT_EQ(server_.requestCount(), 1u);
  const std::string text = batchText(server_.requests()[0]);
  EXPECT_EQ(text.find("device_model: "), std::string::npos) << text;
  EXPECT_EQ(text.find("\"x86_64\""), std::string::npos) << text;
  EXPECT_EQ(testsupport::stringFields(text, "redacted_fields"), std::vector<std::string>{"device_model"}) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\n  checksum: -?[0-9]+\n"))) << text;
}

TEST_F(UploadTest, FailuresRaiseRetryCountsAndBackOffKeepsTheNextUploadAway) {
  queueEvents(kAppID, 1);
  server_.enqueue(HttpResponse::text(500, ""));
  upload();
  EXPECT_EQ(sql("SELECT retry_count FROM queue"), "1");
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), kStart);
  EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);
  // Retry: latest data + 15 s initial delay + 1800 s.
  ASSERT_TRUE(alarmTime());
  EXPECT_DOUBLE_EQ(*alarmTime(), kStart - 60 + 15 + 1800);

  // The alarm fires in virtual time; this time the server says 429.
  server_.enqueue(HttpResponse::text(429, ""));
  simulation_.advance(*alarmTime() - kStart + 1);
  waitForNetwork();
  ASSERT_EQ(server_.requestCount(), 2u);
  const double now = platform::clock::wallTime();
  EXPECT_EQ(sql("SELECT retry_count FROM queue"), "2");
  EXPECT_NEAR(persisted_->lastBackoffTimestamp(), now, 2);
  ASSERT_TRUE(alarmTime());
  EXPECT_GE(*alarmTime(), now + 43200);

  // A transport failure counts as a retry, never as a back-off.
  persisted_->setLastBackoffTimestamp(0);
  server_.setHandler([](const testsupport::HttpRequest&) { return HttpResponse::dropped(); });
  upload();
  EXPECT_EQ(sql("SELECT retry_count FROM queue"), "3");
  EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);

  // An upload that goes stops its pending retry: the armed alarm would otherwise keep itself, and with it
  // the retry, alive.
  ASSERT_TRUE(alarmTime());
  std::weak_ptr<MSRAlarm> alarm = alarm_;
  alarm_.reset();
  upload_.reset();
  EXPECT_TRUE(alarm.expired());
}

TEST_F(UploadTest, DeliveredRowsThatCannotBeDeletedSuspendUploadsForAnHour) {
  queueEvents(kAppID, 1);
  server_.enqueue(HttpResponse::text(200, ""));
  // Bundle first, then make the queue refuse deletions.
  onWorker([this] { upload_->bundleRawEvents(); });
  sql("CREATE TRIGGER keep BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  upload();
  EXPECT_TRUE(logged(23045));
  EXPECT_TRUE(upload_->isUploadSuspended());
  EXPECT_FALSE(alarmTime());

  // While suspended nothing is sent.
  onWorker([this] { upload_->uploadData(); });
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_FALSE(alarmTime());

  // An hour later the schedule runs again and the same rows go out once more.
  sql("DROP TRIGGER keep");
  server_.enqueue(HttpResponse::text(200, ""));
  simulation_.advance(3601);
  onWorker([this] { upload_->updateSchedule(); });
  EXPECT_FALSE(upload_->isUploadSuspended());
  simulation_.advance(1);
  waitForNetwork();
  const auto requests = server_.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/a"; }), 2);
  EXPECT_EQ(sql("SELECT count(*) FROM queue"), "0");
}

TEST_F(UploadTest, OnlyTheLeadingBundlesOfOneAppGoInABatch) {
  queueEvents(kAppID, 1);
  queueEvents("1:999:ios:other", 1);
  queueEvents(kAppID, 1);
  server_.enqueue(HttpResponse::text(200, ""));
  server_.enqueue(HttpResponse::text(200, ""));
  server_.enqueue(HttpResponse::text(200, ""));
  upload();
  // The follow-up uploads run on their own: one batch per run of one app.
  for (std::size_t sent = 1; sent < 3; ++sent) waitForNetwork();
  ASSERT_TRUE(server_.waitForRequests(3));
  waitForNetwork();
  std::vector<std::string> apps;
  for (const auto& request : server_.requests()) {
    const std::string text = batchText(request);
    // Every bundle of the batch is of one app.
    const auto appIDs = testsupport::stringFields(text, "app_id");
    ASSERT_FALSE(appIDs.empty()) << text;
    EXPECT_EQ(appIDs, std::vector<std::string>(appIDs.size(), appIDs.front())) << text;
    EXPECT_TRUE(appIDs.front() == kAppID || appIDs.front() == "1:999:ios:other") << text;
    apps.push_back(appIDs.front() == kAppID ? "app" : "other");
  }
  EXPECT_EQ(apps, (std::vector<std::string>{"app", "other", "app"}));
  EXPECT_EQ(sql("SELECT count(*) FROM queue"), "0");
}

TEST_F(UploadTest, NextUploadingTimeTable) {
  struct Case {
    const char* label;
    double latestAgo;  // < 0: no data
    double successAgo;
    double failureAfterLatest;  // < 0: none
    bool realtime;
    double expectedFromNow;  // NAN: 0 (nothing to schedule)
  };
  const double none = std::nan("");
  const Case cases[] = {
      {"empty database", -1, 0, -1, false, none},
      {"recent success waits an interval", 10, 1200, -1, false, 3600 - 1200},
      {"old success waits the initial delay", 10, 7200, -1, false, -10 + 15},
      {"real-time data waits the real-time interval", 10, 5, -1, true, 10 - 5},
      {"failure retries after the retry interval", 10, 7200, 100, false, -10 + 15 + 1800},
      {"second retry doubles", 10, 7200, 1900, false, -10 + 15 + 1800 + 3600},
      {"retries exhausted", 10, 7200, 200000, false, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sql("DELETE FROM raw_events");
    if (c.latestAgo >= 0) {
      storeEvent(storeMetadata(), "tap", kStart - c.latestAgo, {}, c.realtime);
    }
    persisted_->setLastSuccessfulUploadTimestamp(kStart - c.successAgo);
    persisted_->setLastFailedUploadTimestamp(c.failureAfterLatest < 0 ? 0 : kStart - c.latestAgo + c.failureAfterLatest);
    const double next = onWorkerAnswer<double>([this] { return upload_->nextUploadingTime(); });
    if (std::isnan(c.expectedFromNow)) {
      EXPECT_EQ(next, 0);
    } else {
      EXPECT_DOUBLE_EQ(next, kStart + c.expectedFromNow);
    }
  }
}

TEST_F(UploadTest, AnArmedAlarmIsOnlyEverBroughtForward) {
  queueEvents(kAppID, 1);  // latest data 60 s ago: due at once + 15 s
  persisted_->setLastSuccessfulUploadTimestamp(kStart - 600);  // due at success + 3600
  onWorker([this] { upload_->updateSchedule(); });
  ASSERT_TRUE(alarmTime());
  EXPECT_DOUBLE_EQ(*alarmTime(), kStart + 3000);
  persisted_->setLastSuccessfulUploadTimestamp(kStart - 300);  // would be later: kept
  onWorker([this] { upload_->updateSchedule(); });
  EXPECT_DOUBLE_EQ(*alarmTime(), kStart + 3000);
  persisted_->setLastSuccessfulUploadTimestamp(kStart - 3000);  // earlier: re-armed
  onWorker([this] { upload_->updateSchedule(); });
  EXPECT_DOUBLE_EQ(*alarmTime(), kStart + 600);

  connected_ = false;  // no network: the alarm goes and reachability is watched
  onWorker([this] { upload_->updateSchedule(); });
  EXPECT_FALSE(alarmTime());
}

}  // namespace
}  // namespace uploadtest
