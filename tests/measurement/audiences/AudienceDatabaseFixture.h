#pragma once
// A real measurement database in temporary XDG folders for the audience tests, the monitor lines the
// audience wrote, limits the test may lower, the sqlite3 shell as the peer that reads the file back, and protoc
// reading the stored messages by their schema.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AudienceMessageBuilders.h"
#include "measurement/audiences/MSRAudience.h"
#include "measurement/storage/MSRDatabase.h"
#include "support/ChildProcess.h"
#include "support/ProtobufSchema.h"
#include "support/TempXdg.h"

namespace audiencetest {

class AudienceDatabaseFixture : public ::testing::Test {
 protected:
  struct PersistedConfig : MSRDatabasePersistedConfig {
    double lastDelete = 0;
    double lastDeleteStaleBundlesTimestamp() const override { return lastDelete; }
    void setLastDeleteStaleBundlesTimestamp(double t) override { lastDelete = t; }
    double midnightOffset() const override { return 0; }
  };
  struct Limits : MSRAudienceRemoteConfig {
    std::int64_t filtersPerAudience = 10;
    std::int64_t filterResults = 200;
    std::int64_t maxFiltersPerAudience() const override { return filtersPerAudience; }
    std::int64_t maxFilterResultCount() const override { return filterResults; }
  };

  void SetUp() override {
    auto opened = MSRDatabase::initWithDatabaseName(MSRDatabase::kDatabaseName, std::make_shared<PersistedConfig>(),
                                                    nullptr, [](const MSRMonitorMessage&) {});
    ASSERT_TRUE(opened.ok());
    database_ = std::move(*opened);
    MSRAudienceEnvironment environment;
    environment.remoteConfig = limits_;
    static const MSRAudienceNameMap eventNames{{"ad_impression", "_ai"}};
    static const MSRAudienceNameMap parameterNames{{"value", "_v"}};
    static const MSRAudienceNameMap userPropertyNames{{"user_id", "_id"}};
    environment.publicToInternalEventNames = &eventNames;
    environment.publicToInternalParameterNames = &parameterNames;
    environment.publicToInternalUserPropertyNames = &userPropertyNames;
    environment.log = monitor_.log();
    audience_ = std::make_unique<MSRAudience>(*database_, environment);
  }

  std::string shell(const std::string& sql) {
    auto result = testsupport::runProcess({"sqlite3", "-batch", database_->databasePath(), sql});
    EXPECT_TRUE(result.exitedWith(0)) << sql << "\n" << result.describe();
    return result.out;
  }
  // The bytes read by the schema of the audience message's mirror (e.g. "ResultData"); empty, and the test
  // failed, when they do not match it.
  static std::string decoded(const std::vector<std::uint8_t>& bytes, const std::string& mirrorName) {
    const std::string data(bytes.begin(), bytes.end());
    return testsupport::decodeMessage(data, testsupport::schema::measurement(mirrorName)).value_or(std::string());
  }
  // The stored current results (ResultData) of an audience as protoc reads them; empty when there is no row.
  std::string storedResults(std::int32_t audienceID) {
    auto result = database_->filterResultForAudienceID(audienceID);
    EXPECT_TRUE(result.ok());
    return result.ok() && *result ? decoded((*result)->currentResults, "ResultData") : std::string();
  }

  testsupport::TempXdg xdg_;
  MonitorRecorder monitor_;
  std::shared_ptr<Limits> limits_ = std::make_shared<Limits>();
  std::unique_ptr<MSRDatabase> database_;
  std::unique_ptr<MSRAudience> audience_;
};

}  // namespace audiencetest
