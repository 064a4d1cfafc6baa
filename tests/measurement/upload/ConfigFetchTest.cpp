// The configuration fetch against a real HTTP server on 127.0.0.1: conditional headers, each status and
// what it stores.
#include "UploadFixture.h"

namespace uploadtest {
namespace {

using testsupport::HttpResponse;

class ConfigFetchTest : public UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    makeUpload();
  }
  void fetch() {
    onWorker([this] { upload_->fetchRemoteConfig(); });
    waitForNetwork();
  }
  HttpResponse config(const std::string& appID, const std::string& extra = "") {
    HttpResponse response;
    response.status = 200;
    response.body = encodeConfigText("version: 7\napp_id: \"" + appID + "\"\n" + extra);
    response.headers = {{"Content-Type", "application/x-protobuf"}};
    return response;
  }
};

TEST_F(ConfigFetchTest, NewConfigurationIsStoredAndTheNextFetchIsConditional) {
  server_.enqueue(config(kAppID, "event_config { name: \"spam\" is_blocklisted: true }")
                      .withHeader("ETag", "\"v7\"")
                      .withHeader("Last-Modified", "Tue, 14 Nov 2023 12:00:00 GMT"));
  fetch();
  ASSERT_EQ(server_.requestCount(), 1u);
  const auto first = server_.requests()[0];
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.path, "/config/app/1:1234567890:ios:abcdef");
  EXPECT_NE(first.query.find("app_instance_id=instance-1"), std::string::npos) << first.query;
  EXPECT_NE(first.query.find("platform=linux"), std::string::npos) << first.query;
  EXPECT_FALSE(first.header("If-None-Match"));
  EXPECT_FALSE(first.header("If-Modified-Since"));
  EXPECT_EQ(remoteConfig_->version(), 7);
  EXPECT_TRUE(remoteConfig_->isEventBlocklisted("spam"));
  EXPECT_EQ(sql("SELECT remote_config_timestamp FROM app_metadata"), "1699963200.0");

  // 304: the configuration stays, the validators follow the response (cleared when it has none).
  server_.enqueue(HttpResponse::text(304, "").withHeader("ETag", "\"v7b\""));
  fetch();
  const auto second = server_.requests()[1];
  EXPECT_EQ(second.header("If-None-Match"), "\"v7\"");
  EXPECT_EQ(second.header("If-Modified-Since"), "Tue, 14 Nov 2023 12:00:00 GMT");
  EXPECT_EQ(persisted_->configServerETag(), "\"v7b\"");
  EXPECT_FALSE(persisted_->configServerLastModifiedString());
  EXPECT_TRUE(remoteConfig_->isEventBlocklisted("spam"));
}

TEST_F(ConfigFetchTest, StatusTable) {
  struct Case {
    int status;
    bool failed;
    bool backoff;
  };
  for (const Case& c : {Case{404, false, false}, Case{204, false, false}, Case{500, true, false},
                        Case{429, true, true}, Case{503, true, true}}) {
    SCOPED_TRACE(c.status);
    persisted_->setLastFailedUploadTimestamp(5);
    persisted_->setLastBackoffTimestamp(5);
    server_.enqueue(HttpResponse::text(c.status, ""));
    fetch();
    EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), c.failed ? kStart : 0);
    EXPECT_EQ(persisted_->lastBackoffTimestamp(), c.backoff ? kStart : (c.failed ? 5 : 0));
    EXPECT_EQ(remoteConfig_->version(), -1) << "no configuration stored";
  }
  // A transport failure (the connection dropped, also on the client's one retry) is a failure without
  // back-off.
  persisted_->setLastBackoffTimestamp(0);
  server_.setHandler([](const testsupport::HttpRequest&) { return HttpResponse::dropped(); });
  fetch();
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), kStart);
  EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);
}

// Validators belong to the configuration in force: one that could not be applied is fetched again in full
// instead of being answered "not modified" forever.
TEST_F(ConfigFetchTest, AConfigurationForAnotherAppIsRefusedAndItsValidatorsAreNotKept) {
  server_.enqueue(config("1:999:ios:other").withHeader("ETag", "\"other\""));
  fetch();
  EXPECT_EQ(remoteConfig_->version(), -1);
  EXPECT_FALSE(persisted_->configServerETag());
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0) << "the fetch was answered";

  server_.enqueue(HttpResponse::text(200, "\xff\xff\xff").withHeader("ETag", "\"garbage\""));
  fetch();
  EXPECT_EQ(remoteConfig_->version(), -1);
  EXPECT_FALSE(persisted_->configServerETag());
}

}  // namespace
}  // namespace uploadtest
