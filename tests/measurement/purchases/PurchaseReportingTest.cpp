// Purchases classified against a real receipt (encoded by openssl) with a scripted store.
#include <gtest/gtest.h>

#include "ReceiptFixture.h"
#include "measurement/core/RecordingMonitor.h"
#include "ScriptedStore.h"
#include "measurement/purchases/MSRInAppPurchaseTransactionReporter.h"
#include "measurement/purchases/MSRPurchaseEventParameters.h"
#include "measurement/purchases/MSRPurchaseItemFilter.h"
#include "measurement/purchases/MSRPurchaseTransactionFilter.h"
#include "measurement/storage/MSRDatabase.h"
#include "platform/dispatch/Simulation.h"
#include "support/ChildProcess.h"
#include "support/TempXdg.h"

using namespace purchasestest;

namespace {

// The expected de-duplication ID, from the openssl tool's MD5.
std::int64_t dedupFromOpenssl(const std::string& text) {
  testsupport::ProcessOptions options;
  options.stdinData = text;
  auto result = testsupport::runProcess({"openssl", "dgst", "-md5", "-r"}, options);
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  // openssl -r prints the 32-digit hex digest first. Characters 16 to 31, the last 8 bytes, are
  // read as an unsigned 64-bit number and cast, so values of 2^63 and above become negative.
  return static_cast<std::int64_t>(std::stoull(result.out.substr(16, 16), nullptr, 16));
}

MSRStoreProduct product(std::string id, double price, std::optional<MSRStoreProductDiscount> intro = std::nullopt) {
  // The title is built before id is moved into the result.
  const std::string title = "Title of " + id;
  return {std::move(id), price, "EUR", title, intro};
}

MSRStoreTransaction transaction(std::string product, std::string id, std::string original, const char* date,
                                std::int64_t quantity = 1) {
  MSRStoreTransaction t;
  t.transactionIdentifier = std::move(id);
  t.originalTransactionIdentifier = std::move(original);
  t.transactionDate = MSRParseReceiptDate(date);
  t.payment = {std::move(product), quantity};
  return t;
}

ReceiptRecord record(const std::string& product, const std::string& id, const std::string& original,
                     const std::string& date, int type, std::vector<ReceiptAttribute> extra = {}) {
  // Each purchase gets five attributes in this fixed order, with the type as an integer attribute;
  // any extra attributes follow.
  ReceiptRecord r = {utf8(1702, product), utf8(1703, id), utf8(1705, original), ia5(1704, date),
                     integer(1707, std::to_string(type))};
  r.insert(r.end(), extra.begin(), extra.end());
  return r;
}

constexpr const char* kJan = "2026-01-01T00:00:00Z";
constexpr const char* kFeb = "2026-02-01T00:00:00Z";
constexpr const char* kMar = "2026-03-01T00:00:00Z";

ReceiptSpec storeReceipt() {
  ReceiptSpec spec;
  // Each record pairs with a case in ClassifiesEachKindOfPurchase: gem's ID differs from its
  // original, twice has two records on one date, pack has two records dated other than March, and
  // season has two separate purchases.
  spec.purchases = {
      record("coins", "c1", "c1", kMar, 1),
      record("sword", "s1", "s1", kJan, 0),
      record("gem", "g2", "g1", kJan, 1),
      // An auto-renewable subscription: free trial, its conversion, a renewal (listed out of order).
      record("sub", "102", "100", kMar, 3, {integer(1711, "1003")}),
      record("sub", "100", "100", kJan, 3, {integer(1711, "1001"), integer(1713, "1")}),
      record("sub", "101", "100", kFeb, 3, {integer(1711, "1002")}),
      record("intro", "200", "200", kJan, 3, {integer(1711, "2001"), integer(1719, "1")}),
      record("season", "300", "300", kJan, 2),
      record("season", "301", "301", kFeb, 2),
      record("twice", "400", "400", kJan, 3, {integer(1711, "4001")}),
      record("twice", "401", "400", kJan, 3, {integer(1711, "4002")}),
      record("pack", "500", "500", kJan, 1),
      record("pack", "501", "501", kFeb, 1),
  };
  return spec;
}

class PurchaseReportingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_->add(product("coins", 0.99));
    store_->add(product("sword", 4.99));
    store_->add(product("gem", 1.5));
    store_->add(product("sub", 9.99));
    // intro carries a 0.49 discount, which is reported below as a 490000 price against an
    // original_price of 9990000.
    store_->add(product("intro", 9.99, MSRStoreProductDiscount{0.49, 0}));
    store_->add(product("season", 20));
    store_->add(product("twice", 3));
    store_->add(product("pack", 2));
    // ghost is known to the store but has no record in the receipt.
    store_->add(product("ghost", 1));
    receipt_ = buildReceipt(dir_, storeReceipt(), true);
  }

  std::shared_ptr<MSRInAppPurchaseTransactionReporter> reporter(bool withReceipt = true, bool sandbox = false) {
    MSRInAppPurchaseTransactionReporter::Dependencies dependencies;
    dependencies.productCache = cache_;
    dependencies.events = events_;
    dependencies.monitor = monitor_.get();
    std::optional<std::string> receipt = withReceipt ? std::optional<std::string>(receipt_) : std::nullopt;
    // Both lambdas capture by value, so the receipt and the sandbox flag are fixed when the
    // reporter is made.
    dependencies.receipt = MSRReceiptSource{[receipt] { return receipt; }, [sandbox] { return sandbox; }};
    return MSRInAppPurchaseTransactionReporter::make(std::move(dependencies));
  }

  std::vector<LoggedEvent> report(const std::shared_ptr<MSRInAppPurchaseTransactionReporter>& reporter,
                                  std::vector<MSRStoreTransaction> transactions) {
    reporter->paymentQueueUpdatedFilteredTransactions(std::move(transactions));
    // Product lookups finish asynchronously, so the simulation must run before events are
    // collected; take() also clears them for the next call.
    simulation_.runUntilIdle();
    return events_->take();
  }

  platform::dispatch::Simulation simulation_;
  testsupport::TempDir dir_{"purchases"};
  RecordingMonitor monitor_;
  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>();
  // One cache is shared by every reporter from reporter(), so products fetched in one report are
  // reused by the next.
  std::shared_ptr<MSRInAppPurchaseProductCache> cache_ = MSRInAppPurchaseProductCache::make(store_);
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::string receipt_;
};

using Expected = std::map<std::string, std::int64_t>;

TEST_F(PurchaseReportingTest, ClassifiesEachKindOfPurchase) {
  struct Case {
    const char* name;
    MSRStoreTransaction transaction;
    const char* event;
    Expected numbers;  // every integer parameter the event must carry, and no others
  };
  // 0.99 in micros; value is price times quantity, so 990000 × 3 = 2970000.
  const std::int64_t coinsPrice = 990000;
  // _did inputs join the original ID, the record's extra integer when it has one, and the product
  // ID: 100, 1001 and sub give "1001001sub", and c1 with coins gives "c1coins". Events named
  // _iapx, and the gem case, carry no _did.
  const Case cases[] = {
      {"consumable, three of them", transaction("coins", "c1", "c1", kMar, 3), "_iap",
       {{"price", coinsPrice}, {"value", 2970000}, {"quantity", 3}, {"_did", dedupFromOpenssl("c1coins")}}},
      {"restored non-consumable", transaction("sword", "s2", "s1", kJan), "_iapx",
       {{"price", 4990000}, {"value", 4990000}, {"quantity", 1}}},
      {"consumable with differing IDs in the receipt", transaction("gem", "g2", "g1", kJan), "_iap",
       {{"price", 1500000}, {"value", 1500000}, {"quantity", 1}}},
      {"free-trial start", transaction("sub", "100", "100", kJan), "_iap",
       {{"price", 0}, {"value", 0}, {"quantity", 1}, {"original_price", 9990000}, {"price_is_discounted", 1},
        {"free_trial", 1}, {"subscription", 1}, {"_did", dedupFromOpenssl("1001001sub")}}},
      {"conversion from the free trial", transaction("sub", "101", "100", kFeb), "_assc",
       {{"price", 9990000}, {"value", 9990000}, {"quantity", 1}, {"_did", dedupFromOpenssl("1001002sub")}}},
      {"renewal", transaction("sub", "102", "100", kMar), "_assr",
       {{"price", 9990000}, {"value", 9990000}, {"quantity", 1}, {"_did", dedupFromOpenssl("1001003sub")}}},
      {"introductory offer", transaction("intro", "200", "200", kJan), "_iap",
       {{"price", 490000}, {"value", 490000}, {"quantity", 1}, {"original_price", 9990000},
        {"price_is_discounted", 1}, {"subscription", 1}, {"_did", dedupFromOpenssl("2002001intro")}}},
      {"non-renewing subscription", transaction("season", "301", "301", kFeb), "_iap",
       {{"price", 20000000}, {"value", 20000000}, {"quantity", 1}, {"subscription", 1},
        {"_did", dedupFromOpenssl("301season")}}},
      {"two subscription records of one date", transaction("twice", "401", "400", kJan), "_iapx",
       {{"price", 3000000}, {"value", 3000000}, {"quantity", 1}, {"subscription", 1}}},
      {"subscription date not in the receipt", transaction("sub", "103", "100", "2026-04-01T00:00:00Z"), "_iapx",
       {{"price", 9990000}, {"value", 9990000}, {"quantity", 1}, {"subscription", 1}}},
      {"consumable bought twice, this date not in the receipt", transaction("pack", "502", "502", kMar), "_iapx",
       {{"price", 2000000}, {"value", 2000000}, {"quantity", 1}}},
      {"product not in the receipt", transaction("ghost", "g", "g", kJan), "_iapx",
       {{"price", 1000000}, {"value", 1000000}, {"quantity", 1}}},
  };
  // One reporter serves all cases, so the shared cache fills as the cases run.
  auto subject = reporter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = report(subject, {c.transaction});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].origin, "auto");
    EXPECT_EQ(events[0].name, c.event);
    Expected numbers;
    for (const auto& [name, value] : events[0].parameters) {
      // Only int64 parameters are compared against the table; string parameters are checked below.
      if (value.isInt64()) numbers[name] = value.int64Value();
    }
    EXPECT_EQ(numbers, c.numbers);
    // product_id and product_name follow the transaction's product, and currency comes from the
    // store product.
    EXPECT_EQ(*events[0].parameters.at("product_id").stringValue(), c.transaction.payment.productIdentifier);
    EXPECT_EQ(*events[0].parameters.at("currency").stringValue(), "EUR");
    EXPECT_EQ(*events[0].parameters.at("product_name").stringValue(),
              "Title of " + c.transaction.payment.productIdentifier);
  }
}

TEST_F(PurchaseReportingTest, WhatIsNotReported) {
  auto subject = reporter();
  MSRStoreTransaction purchasing = transaction("coins", "c1", "c1", kMar);
  purchasing.transactionState = kMSRStoreTransactionStatePurchasing;
  MSRStoreTransaction noProductID = transaction("", "c1", "c1", kMar);
  // Quantity 0 has no "value"; a product the store does not know has no parameters.
  EXPECT_TRUE(report(subject, {purchasing, noProductID, transaction("coins", "c1", "c1", kMar, 0),
                               transaction("unknown", "u", "u", kJan)})
                  .empty());
  // The batch led to exactly one store request, for coins and unknown together.
  EXPECT_EQ(store_->requests, (std::vector<std::set<std::string>>{{"coins", "unknown"}}));

  // A failed product request with no products reports nothing; with some products it reports all.
  store_->failure = platform::Error("store", 5);
  // Built with its own fresh cache and no receipt, so it must ask the failing store.
  auto failing = MSRInAppPurchaseTransactionReporter::make(
      {MSRInAppPurchaseProductCache::make(store_), events_, std::nullopt, monitor_.get()});
  // Clears earlier codes so the next check sees only this report's codes.
  monitor_.take();
  EXPECT_TRUE(report(failing, {transaction("coins", "c1", "c1", kMar)}).empty());
  EXPECT_TRUE(contains(monitor_.take(), 21027));
  // With known products the failure still reports the transaction, here as one event.
  store_->failureWithKnownProducts = true;
  EXPECT_EQ(report(failing, {transaction("coins", "c1", "c1", kMar)}).size(), 1u);
}

TEST_F(PurchaseReportingTest, WithoutReceiptEverythingIsUnbackedAndSandboxIsMarked) {
  for (bool sandbox : {false, true}) {
    // Each sandbox answer gets a fresh reporter without a receipt.
    auto events = report(reporter(false, sandbox), {transaction("coins", "c1", "c1", kMar)});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "_iapx");
    // Without a receipt no invalid marker is added; sandbox appears only when the source says
    // sandbox.
    EXPECT_FALSE(events[0].parameters.count("invalid"));
    EXPECT_EQ(events[0].parameters.count("sandbox"), sandbox ? 1u : 0u);
  }
}

TEST_F(PurchaseReportingTest, ProductCacheKeepsAnswersAndRestartsPastAHundredEntries) {
  auto subject = reporter();
  ASSERT_EQ(report(subject, {transaction("coins", "c1", "c1", kMar)}).size(), 1u);
  ASSERT_EQ(report(subject, {transaction("coins", "c1", "c1", kMar)}).size(), 1u);
  EXPECT_EQ(store_->requests.size(), 1u);  // the second batch found the product cached

  std::set<std::string> many;
  // p0 to p99 are 100 identifiers the store does not know.
  for (int i = 0; i < 100; ++i) many.insert("p" + std::to_string(i));  // all invalid
  bool answered = false;
  cache_->requestProductsWithProductIdentifiers(many, platform::dispatch::Queue::main(),
                                                [&](auto, auto, auto) { answered = true; });
  simulation_.runUntilIdle();
  EXPECT_TRUE(answered);
  // coins + 100 invalid identifiers: 101 entries, so only this answer's entries stay.
  EXPECT_FALSE(cache_->cachedProductForProductIdentifier("coins"));
  // p99 stays recorded as invalid because it came in the answer that restarted the cache.
  EXPECT_TRUE(cache_->isInvalidProductIdentifier("p99"));

  // No queue or no handler: nothing is asked.
  const auto asked = store_->requests.size();
  // A default-constructed queue, and separately an empty handler, each make the call return
  // without asking the store.
  cache_->requestProductsWithProductIdentifiers({"coins"}, platform::dispatch::Queue(), [](auto, auto, auto) {});
  cache_->requestProductsWithProductIdentifiers({"coins"}, platform::dispatch::Queue::main(), {});
  EXPECT_EQ(store_->requests.size(), asked);
}

TEST_F(PurchaseReportingTest, FingerprintsAndTheDuplicateFilter) {
  testsupport::TempXdg xdg;
  // Gives zero for every persisted value the database asks for.
  struct NoPersistedConfig : MSRDatabasePersistedConfig {
    double lastDeleteStaleBundlesTimestamp() const override { return 0; }
    void setLastDeleteStaleBundlesTimestamp(double) override {}
    double midnightOffset() const override { return 0; }
  };
  auto database = MSRDatabase::initWithDatabaseName(MSRDatabase::kDatabaseName, std::make_shared<NoPersistedConfig>());
  // The filter below records fingerprints in this database and checks them on later passes.
  ASSERT_TRUE(database.ok());

  // Builds a coins purchase with the given identifier and state; the ID may be absent.
  auto withID = [](std::optional<std::string> id, std::int64_t state = kMSRStoreTransactionStatePurchased) {
    MSRStoreTransaction t = transaction("coins", "", "", kMar);
    t.transactionIdentifier = std::move(id);
    t.transactionState = state;
    return t;
  };
  const auto fingerprint = [&](const MSRStoreTransaction& t) {
    return MSRInAppPurchaseTransactionReporter::transactionFingerprint(&t, monitor_.get());
  };
  EXPECT_EQ(fingerprint(withID("1000")), "a9b7ba70783b617e9998dc4dd82eb3c5");  // MD5 of "1000"
  // An absent ID, an empty ID and "0-00-0" each give no fingerprint.
  for (const auto& id : {std::optional<std::string>(), std::optional<std::string>(""),
                         std::optional<std::string>("0-00-0")}) {
    EXPECT_FALSE(fingerprint(withID(id)));
  }
  // A transaction that is still purchasing gives no fingerprint, and neither does a null pointer.
  EXPECT_FALSE(fingerprint(withID("1000", kMSRStoreTransactionStatePurchasing)));
  EXPECT_FALSE(MSRInAppPurchaseTransactionReporter::transactionFingerprint(nullptr, monitor_.get()));

  const std::vector<MSRStoreTransaction> batch = {withID("1000"), withID("1001"), withID(""),
                                                  withID("1002", kMSRStoreTransactionStatePurchasing)};
  auto ids = [](const std::vector<MSRStoreTransaction>& kept) {
    std::vector<std::string> out;
    for (const auto& t : kept) out.push_back(*t.transactionIdentifier);
    return out;
  };
  // The purchasing transaction is dropped; the empty ID has no fingerprint and passes.
  EXPECT_EQ(ids(MSRFilterPurchaseTransactions(**database, batch, monitor_.get())),
            (std::vector<std::string>{"1000", "1001", ""}));
  monitor_.take();
  // Offered again, the recorded two are duplicates; the one without a fingerprint still passes.
  EXPECT_EQ(ids(MSRFilterPurchaseTransactions(**database, batch, monitor_.get())), std::vector<std::string>{""});
  // One monitor code for each duplicate dropped.
  EXPECT_EQ(monitor_.take(), (std::vector<std::int64_t>{23141, 23141}));
}

TEST(MSRPurchaseMicros, TruncatesAndSaturates) {
  EXPECT_EQ(MSRPurchaseMicros(0.99), 990000);
  EXPECT_EQ(MSRPurchaseValueMicros(0.99, 3), 2970000);
  // -1.0000015 × 1e6 is about -1000001.5; truncating toward zero gives -1000001, not the floor
  // -1000002.
  EXPECT_EQ(MSRPurchaseMicros(-1.0000015), -1000001);
  // Out-of-range values saturate to the int64 limits, and NaN gives 0.
  EXPECT_EQ(MSRPurchaseMicros(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(MSRPurchaseMicros(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(MSRPurchaseMicros(std::nan("")), 0);
  // An empty original ID or an empty product ID gives -1.
  EXPECT_EQ(MSRPurchaseDedupID("", std::nullopt, "p"), -1);
  EXPECT_EQ(MSRPurchaseDedupID("o", std::nullopt, ""), -1);
}

}  // namespace
