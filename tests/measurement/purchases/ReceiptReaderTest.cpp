/*
 * Tests the receipt reader on receipts built by the fixture. It covers purchase records read from
 * a bare DER payload and from a signed container, the original-version check that reads a file,
 * the bounds of the pattern matcher, every cut and random damage of a receipt, and the purchase
 * filter by product and date. sampleReceipt and expectSampleItems go together: one gives the
 * records, the other the items they must read back as, after the dropped records are removed.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ReceiptFixture.h"
#include "measurement/core/RecordingMonitor.h"
#include "measurement/purchases/MSRPurchaseItemFilter.h"
#include "measurement/purchases/MSRReceiptReader.h"

using namespace purchasestest;

namespace {

// Takes raw byte values and returns them as a string with one char per value; values above 127 are
// stored through the narrowing cast to char.
std::string hex(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

ReceiptSpec sampleReceipt() {
  ReceiptSpec spec;
  spec.originalVersion = "1.2.3";
  // Four records give three items. The second record is discarded, so items[1] comes from the
  // third record and items[2] from the fourth. In the third record, 256 needs two value bytes,
  // which is the refused free-trial value.
  spec.purchases = {
      {utf8(1702, "coins"), utf8(1703, "1000"), utf8(1705, "1000"), integer(1707, "1"),
       ia5(1704, "2026-03-01T10:00:00Z"), ia5(1706, "2026-03-01T10:00:00Z")},
      // No product ID: dropped when the next record starts.
      {utf8(1703, "orphan"), integer(1707, "1")},
      // A free-trial value of two bytes is refused and the attribute is not looked for again in the record.
      {utf8(1702, std::string(125, 'p')), integer(1713, "256"), integer(1713, "1"), integer(1719, "1"),
       integer(1707, "3"), integer(1711, "0x8000000000000001"), ia5(1708, "2026-04-01T10:00:00Z"),
       ia5(1712, "2026-03-15T10:00:00+01:00"), utf8(1703, "2000"), utf8(1705, "1999")},
      // The last record is kept even without a product ID.
      {utf8(1703, "3000"), integer(1711, "0")},
  };
  return spec;
}

void expectSampleItems(const std::vector<MSRInAppPurchaseItem>& items) {
  // ASSERT_EQ returns from the function on a size mismatch, so the fixed indexes below never read
  // past the vector.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].productID, "coins");
  EXPECT_EQ(items[0].transactionID, "1000");
  EXPECT_EQ(items[0].originalTransactionID, "1000");
  EXPECT_EQ(items[0].purchaseType, 1);
  EXPECT_EQ(items[0].purchaseDateIA5String, "2026-03-01T10:00:00Z");
  EXPECT_EQ(items[0].originalPurchaseDateIA5String, "2026-03-01T10:00:00Z");
  EXPECT_FALSE(items[0].webOrderLineItemID);

  EXPECT_EQ(items[1].productID, std::string(125, 'p'));  // the longest that fits a short-form length
  EXPECT_FALSE(items[1].freeTrial);
  EXPECT_TRUE(items[1].introductoryOffer);
  EXPECT_EQ(items[1].purchaseType, 3);
  EXPECT_EQ(items[1].webOrderLineItemID, 0x8000000000000001ull);  // nine value bytes, the last eight
  EXPECT_EQ(items[1].subscriptionExpirationDateIA5String, "2026-04-01T10:00:00Z");
  EXPECT_EQ(items[1].cancellationDateIA5String, "2026-03-15T10:00:00+01:00");
  EXPECT_EQ(items[1].transactionID, "2000");
  EXPECT_EQ(items[1].originalTransactionID, "1999");

  EXPECT_FALSE(items[2].productID);
  EXPECT_EQ(items[2].transactionID, "3000");
  EXPECT_FALSE(items[2].webOrderLineItemID);  // zero is not an ID
}

}  // namespace

TEST(MSRReceiptReader, ReadsPurchaseRecordsOfADerPayloadAndOfASignedContainer) {
  testsupport::TempDir dir("receipt");
  RecordingMonitor monitor;
  // Both encodings must read back to the same items, so the reader has to find the payload inside
  // the CMS wrapper as well as take it bare; SCOPED_TRACE tags any failure with the pass.
  for (bool signedContainer : {false, true}) {
    SCOPED_TRACE(signedContainer);
    const std::string receipt = buildReceipt(dir, sampleReceipt(), signedContainer);
    auto items = MSRReceiptParsePurchaseItems(receipt, monitor.get());
    ASSERT_TRUE(items);
    expectSampleItems(*items);
  }
  // Empty input gives no result at all, not an empty list.
  EXPECT_FALSE(MSRReceiptParsePurchaseItems("", monitor.get()));
}

TEST(MSRReceiptReader, OriginalVersionCheck) {
  testsupport::TempDir dir("receipt");
  RecordingMonitor monitor;
  ReceiptSpec spec;
  spec.originalVersion = "1.2.3";
  // The check takes a file path, not bytes, so the signed receipt is written to disk first.
  const std::string path = writeFile(dir, "receipt", buildReceipt(dir, spec, true));
  EXPECT_TRUE(MSRComputeVersionSameAsOriginalVersion(path, false, "1.2.3", monitor.get()));
  EXPECT_FALSE(MSRComputeVersionSameAsOriginalVersion(path, false, "1.2.4", monitor.get()));

  // A sandbox receipt answers YES without reading anything.
  EXPECT_TRUE(MSRComputeVersionSameAsOriginalVersion(std::nullopt, true, "9", monitor.get()));
  // Outside the sandbox, no path gives NO. The two lines below show that a missing file and an
  // empty file also give NO.
  EXPECT_FALSE(MSRComputeVersionSameAsOriginalVersion(std::nullopt, false, "1.2.3", monitor.get()));
  EXPECT_FALSE(MSRComputeVersionSameAsOriginalVersion(dir.file("missing"), false, "1.2.3", monitor.get()));
  EXPECT_FALSE(MSRComputeVersionSameAsOriginalVersion(writeFile(dir, "empty", ""), false, "1.2.3", monitor.get()));

  // No version attribute at all; a version that is not a UTF8String (IA5, tag 16) is only warned about.
  // (The diagnostics of this reader are of a level that only feeds the sampled record.)
  spec.originalVersion.reset();
  // This build is the unsigned default with only the bundle attribute, so there is no version to
  // compare.
  EXPECT_FALSE(MSRComputeVersionSameAsOriginalVersion(writeFile(dir, "nover", buildReceipt(dir, spec)), false,
                                                      "1.2.3", monitor.get()));
  // Built by hand because the fixture always writes the version as a UTF8String. The expected YES
  // shows that the value is still compared after the warning.
  const std::string ia5Version = hex({0x30, 0x0D, 0x02, 0x01, 0x13, 0x02, 0x01, 0x01, 0x04, 0x05, 0x16, 0x03}) +
                                 "1.2" + hex({0x30, 0x00});
  EXPECT_TRUE(MSRComputeVersionSameAsOriginalVersion(writeFile(dir, "ia5", ia5Version), false, "1.2", monitor.get()));
}

TEST(MSRReceiptReader, PatternMatchBounds) {
  RecordingMonitor monitor;
  // Per the check at the end, the second pattern byte is what lets the length byte vary; a
  // one-byte pattern finds nothing.
  const std::string pattern = hex({0x04, 0xFF});
  struct Case {
    const char* name;
    std::string data;
    std::int64_t offset;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"value inside", hex({0x04, 0x02, 'a', 'b', 'c'}), 0, "ab"},
      {"value ends at the last byte", hex({0x04, 0x02, 'a', 'b'}), 0, "ab"},
      {"value runs past the end", hex({0x04, 0x03, 'a', 'b'}), 0, std::nullopt},
      {"pattern reaches the last byte", hex({'x', 0x04, 0x02}), 1, std::nullopt},
      {"zero length", hex({0x04, 0x00, 'a'}), 0, std::nullopt},
      {"negative offset", hex({0x04, 0x01, 'a'}), -1, std::nullopt},
      {"offset beyond the data", hex({0x04, 0x01, 'a'}), 7, std::nullopt},
      {"long form", hex({0x04, 0x81, 0x02, 'a', 'b'}), 0, "ab"},
      {"long form past the end", hex({0x04, 0x82, 0x01}), 0, std::nullopt},
      {"long form of five bytes", hex({0x04, 0x85, 0, 0, 0, 0, 1, 'a'}), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto match = MSRReceiptMatchPattern(pattern, c.data, c.offset, monitor.get());
    // Both sides are compared as optional<string>, so a missing match equals an expected nullopt
    // and a found match is compared as text.
    EXPECT_EQ(match ? std::optional<std::string>(std::string(*match)) : std::nullopt, c.value);
  }
  // An empty pattern never matches.
  EXPECT_FALSE(MSRReceiptMatchPattern("", "abc", 0, monitor.get()));
  EXPECT_FALSE(MSRReceiptMatchPattern(hex({0x04}), hex({0x04, 0x01, 'a'}), 0, monitor.get()));  // no wildcard
}

namespace {

// Whatever is read from a cut or damaged receipt comes from its own bytes: no field runs past the end of
// the data or is made up, and the full receipt still reads whole.
void expectReadFrom(std::string_view data, const std::optional<std::vector<MSRInAppPurchaseItem>>& items) {
  // Any cut may fail to parse; only the fields of a result that is returned are checked.
  if (!items) return;
  for (const auto& item : *items) {
    for (const auto* field : {&item.productID, &item.transactionID, &item.originalTransactionID,
                              &item.purchaseDateIA5String, &item.originalPurchaseDateIA5String,
                              &item.subscriptionExpirationDateIA5String, &item.cancellationDateIA5String}) {
      if (*field) {
        // Each text field must occur somewhere in the input. This shows it was not invented, but
        // not that it came from the right offset.
        EXPECT_NE(data.find(**field), std::string_view::npos) << **field;
      }
    }
  }
}

}  // namespace

TEST(MSRReceiptReader, AnyCutOrDamageOfAReceiptIsReadSafely) {
  testsupport::TempDir dir("receipt");
  RecordingMonitor monitor;
  const std::string receipt = buildReceipt(dir, sampleReceipt());
  // Covers every prefix from zero bytes up to the whole receipt, inclusive; only the full length
  // must give the sample items.
  for (std::size_t length = 0; length <= receipt.size(); ++length) {
    SCOPED_TRACE(length);
    const std::string_view cut = std::string_view(receipt).substr(0, length);
    const auto items = MSRReceiptParsePurchaseItems(cut, monitor.get());
    expectReadFrom(cut, items);
    if (length == receipt.size()) {
      ASSERT_TRUE(items);
      expectSampleItems(*items);
    }
  }
  // The fixed seed makes the same damage repeat on every run.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::string damaged = receipt;
    // Eight random positions each get a random byte; positions can repeat, so fewer than eight
    // bytes may change.
    for (int k = 0; k < 8; ++k) damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
    expectReadFrom(damaged, MSRReceiptParsePurchaseItems(damaged, monitor.get()));
    const bool same =
        MSRComputeVersionSameAsOriginalVersion(writeFile(dir, "damaged", damaged), false, "1.2.3", monitor.get());
    // A damaged file may still pass the version check, but only if the version text is still
    // present in its bytes.
    if (same) {
      EXPECT_NE(damaged.find("1.2.3"), std::string::npos);
    }
  }
}

TEST(MSRFilterPurchaseItems, PicksByProductAndDateOldestFirst) {
  // Builds items with only product, date and transaction set; the filter results are identified by
  // transaction ID.
  auto item = [](std::string product, std::string date, std::string transaction) {
    MSRInAppPurchaseItem i;
    i.productID = std::move(product);
    i.purchaseDateIA5String = std::move(date);
    i.transactionID = std::move(transaction);
    return i;
  };
  const std::vector<MSRInAppPurchaseItem> items = {
      item("sub", "2026-03-02T00:00:00Z", "newer"),
      item("coins", "2026-03-01T00:00:00Z", "coins"),
      item("sub", "2026-03-01T01:00:00+02:00", "older"),  // 2026-02-28T23:00:00Z
  };
  auto ids = [](const std::optional<std::vector<MSRInAppPurchaseItem>>& found) {
    std::vector<std::string> out;
    for (const auto& i : found.value()) out.push_back(*i.transactionID);
    return out;
  };
  // With no date, both "sub" items are returned oldest first. The offset puts "older" before
  // "newer", although its local date text sorts later.
  EXPECT_EQ(ids(MSRFilterPurchaseItems(items, "sub", std::nullopt)), (std::vector<std::string>{"older", "newer"}));
  const double march1 = *MSRParseReceiptDate("2026-03-01T00:00:00Z");
  EXPECT_EQ(march1, 1772323200.0);
  // With the date alone, only the item whose date parses to exactly march1 is kept; both an
  // earlier and a later item are left out.
  EXPECT_EQ(ids(MSRFilterPurchaseItems(items, std::nullopt, march1)), std::vector<std::string>{"coins"});
  // Both filters together match nothing and give an empty list, not nullopt.
  EXPECT_TRUE(MSRFilterPurchaseItems(items, "sub", march1)->empty());
  // An empty product ID, or no items at all, gives nullopt rather than an empty list.
  EXPECT_FALSE(MSRFilterPurchaseItems(items, "", std::nullopt));
  EXPECT_FALSE(MSRFilterPurchaseItems({}, "sub", march1));
  // Refused forms: no zone, month 13, a space in place of 'T', and text that is no date.
  for (const char* bad : {"2026-03-01T00:00:00", "2026-13-01T00:00:00Z", "2026-03-01 00:00:00Z", "x"}) {
    EXPECT_FALSE(MSRParseReceiptDate(bad)) << bad;
  }
}
