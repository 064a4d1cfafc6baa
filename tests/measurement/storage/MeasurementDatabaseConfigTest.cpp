// The stored measurement configuration and the purchase and subscription de-duplication.
#include "MeasurementDatabaseFixture.h"
#include "support/ProtobufSchema.h"

using platform::Value;

TEST_F(MeasurementDatabaseFixture, TheConfigurationIsKeptWithTheTimeItArrived) {
  auto db = open();
  ASSERT_TRUE(db);
  // With no configuration stored, the query succeeds with an empty result.
  auto none = db->queryMeasurementConfig();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(*db->lastRemoteConfigUpdateTimestamp(), std::nullopt);

  auto config = MSRPBMeasurementConfig::initWithMessageInfo();
  NANOMessageSetString(*config, 1, "1:42:app");
  // The update takes its timestamp from the clock, so the stored time is exactly 1700000000.5.
  clock_.now = 1700000000.5;
  ASSERT_TRUE(db->updateRemoteConfig(*config));
  const std::string blob = xdg_.root() + "/config.bin";
  shell("SELECT writefile('" + blob + "', remote_config_data) FROM app_metadata");
  const auto stored = testsupport::decodeMessage(sh("cat " + blob), testsupport::schema::kMeasurementConfig);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "app_id: \"1:42:app\"\n");
  EXPECT_EQ(*db->lastRemoteConfigUpdateTimestamp(), std::optional<double>(1700000000.5));
  auto back = db->queryMeasurementConfig();
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_EQ(NANOMessageGetString(**back, 1), "1:42:app");

  // An empty message is refused with code 1, and so is one with only slot 6 set and no app ID in
  // slot 1; neither refusal touches the stored configuration.
  EXPECT_MSR_ERROR(db->updateRemoteConfig(*MSRPBMeasurementConfig::initWithMessageInfo()), 1,
                   "Invalid measurement config data");
  auto noAppID = MSRPBMeasurementConfig::initWithMessageInfo();
  NANOMessageSetString(*noAppID, 6, "x");
  EXPECT_MSR_ERROR(db->updateRemoteConfig(*noAppID), 1, "Missing Duzeva app ID in measurement configuration");
  EXPECT_EQ(NANOMessageGetString(**db->queryMeasurementConfig(), 1), "1:42:app");

  // The success timestamp is kept in its own column and stored as a real, 1800000000.0.
  ASSERT_TRUE(db->updateRemoteConfigSuccessfulTimestamp(1800000000));
  EXPECT_EQ(shell("SELECT remote_config_timestamp FROM app_metadata"), "1800000000.0\n");
  // Data that no longer decodes gives code 2 rather than an empty result.
  shell("UPDATE app_metadata SET remote_config_data = x'ffff'");
  EXPECT_MSR_ERROR(db->queryMeasurementConfig(), 2, "Remote config data is corrupted");
}

TEST_F(MeasurementDatabaseFixture, PurchasesAndSubscriptionsAreReportedOnceAndTrimmedToTheNewest) {
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(*db->insertIfNotDuplicatePurchaseFingerprint("p0"));
  EXPECT_FALSE(*db->insertIfNotDuplicatePurchaseFingerprint("p0"));
  // Empty fingerprints are refused.
  EXPECT_FALSE(*db->insertIfNotDuplicatePurchaseFingerprint(""));
  // p1 to p1000 bring the total to 1001, but the table keeps 1000 rows and the lowest rowid is 2,
  // so p0 was trimmed as the oldest.
  ASSERT_TRUE(db->performTransaction([&] {
    for (int i = 1; i <= 1000; ++i) {
      if (!*db->insertIfNotDuplicatePurchaseFingerprint("p" + std::to_string(i))) return false;
    }
    return true;
  }));
  EXPECT_EQ(shell("SELECT count(*), min(rowid) FROM purchase_transactions"), "1000|2\n");
  // p0 counts as new again because its row was trimmed away.
  EXPECT_TRUE(*db->insertIfNotDuplicatePurchaseFingerprint("p0"));

  ASSERT_TRUE(db->performTransaction([&] {
    for (int i = 0; i < 1005; ++i) {
      if (!*db->insertIfNotDuplicateSubscriptionID("s" + std::to_string(i))) return false;
    }
    return true;
  }));
  // Subscriptions are not trimmed on insert, so s3 is still a duplicate among 1005 rows.
  EXPECT_FALSE(*db->insertIfNotDuplicateSubscriptionID("s3"));
  // Trimming removes the five oldest, s0 to s4, leaving 1000 rows with s5 the first of the checked
  // names to remain.
  EXPECT_EQ(*db->deleteSubscriptionsOverLimit(), 5);
  EXPECT_EQ(shell("SELECT count(*), min(subscription_id) FROM subscriptions WHERE subscription_id IN ('s0','s4','s5')"),
            "1|s5\n");
}
