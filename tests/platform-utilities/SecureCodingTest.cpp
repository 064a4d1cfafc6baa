// Secure archiving: every value kind and objects round-trip; what is not allowed, damaged or too deep is
// refused with an error, never a crash.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "platform-utilities/DUUSecureCoding.h"
#include "platform/foundation/Exceptions.h"

namespace {

using platform::Value;
using Data = DUUSecureCoding::Data;

// A codable record with a nested child; throwOnEncode makes encode throw so that archiving
// failures can be tested.
class Record : public platform::SecureCodable {
 public:
  std::string name;
  std::int64_t count = 0;
  std::shared_ptr<Record> child;
  bool throwOnEncode = false;

  std::string className() const override { return "TestRecord"; }
  void encode(platform::ArchiveEncoder& encoder) const override {
    if (throwOnEncode) throw platform::NamedException("NSInvalidArgumentException", "cannot encode this record");
    encoder.encodeString("name", name);
    encoder.encodeInt64("count", count);
    if (child) encoder.encodeObject("child", *child);
  }
  static std::shared_ptr<platform::SecureCodable> decode(platform::ArchiveDecoder& decoder) {
    auto record = std::make_shared<Record>();
    auto name = decoder.decodeString("name");
    // A missing name makes decode give nullptr, which the "required value missing" case expects as
    // error 4865.
    if (!name) return nullptr;  // a record needs its name
    record->name = *name;
    record->count = decoder.decodeInt64("count");
    // The child is decoded only when present, and only as a TestRecord.
    if (decoder.containsValue("child")) record->child = decoder.decodeObjectOfClass<Record>("child", "TestRecord");
    return record;
  }
};

class SecureCodingTest : public testing::Test {
 protected:
  void SetUp() override { platform::SecureCodingRegistry::shared().add("TestRecord", &Record::decode); }
};

// Every plain value class and no object class, so an archive holding a Record is refused with this
// set.
const platform::AllowedClasses kEveryKind = {platform::kClassNull,  platform::kClassNumber, platform::kClassString,
                                             platform::kClassData,  platform::kClassDate,   platform::kClassArray,
                                             platform::kClassDictionary};

Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }

TEST_F(SecureCodingTest, EveryValueKindRoundTripsToTheSameBytes) {
  // Covers the int64 extremes, a key that begins with "$", empty data, nested empty containers and
  // a fractional date.
  Value root = Value::dictionary({
      {"null", nullptr},
      {"yes", true},
      {"min", std::int64_t{INT64_MIN}},
      {"max", std::int64_t{INT64_MAX}},
      {"double", 0.1},
      {"string", "héllo \"quoted\" \n"},
      {"$dollar", "a key that looks like a tag"},
      {"data", Value::Data{0, 1, 2, 255, 0}},
      {"empty data", Value::Data{}},
      {"date", Value::fromDate(1700000000.125)},
      {"array", Value::array({1, "two", Value::array({}), Value::dictionary({})})},
      {"nested", Value::dictionary({{"deeper", Value::dictionary({{"x", 1.5e300}})}})},
  });
  auto archived = DUUSecureCoding::archivedDataWithRootObject(root);
  ASSERT_TRUE(archived.ok()) << archived.error().description();
  auto again = DUUSecureCoding::archivedDataWithRootObject(root);
  // Archiving the same value twice must give identical bytes.
  EXPECT_EQ(*archived, *again);

  auto decoded = DUUSecureCoding::unarchivedObjectOfClasses(kEveryKind, *archived);
  ASSERT_TRUE(decoded.ok()) << decoded.error().description();
  // The decoded result is a variant; a plain value root comes back as Value, not as an object.
  const Value* value = std::get_if<Value>(&*decoded);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, root);
  // Kinds must survive as well as values: true stays a bool, INT64_MAX an integer, 0.1 a double.
  EXPECT_TRUE(value->find("yes")->isBool());
  EXPECT_TRUE(value->find("max")->isInteger());
  EXPECT_TRUE(value->find("double")->isDouble());
}

TEST_F(SecureCodingTest, ObjectsRoundTripAsTheirClass) {
  auto record = std::make_shared<Record>();
  record->name = "outer";
  record->count = -7;
  record->child = std::make_shared<Record>();
  record->child->name = "inner";
  // The child is archived inside the parent through encodeObject and comes back as a Record.
  auto archived = DUUSecureCoding::archivedDataWithRootObject(*record);
  ASSERT_TRUE(archived.ok());
  auto decoded = DUUSecureCoding::unarchivedObjectOfClass<Record>("TestRecord", *archived);
  ASSERT_TRUE(decoded.ok()) << decoded.error().description();
  EXPECT_EQ((*decoded)->name, "outer");
  EXPECT_EQ((*decoded)->count, -7);
  ASSERT_NE((*decoded)->child, nullptr);
  EXPECT_EQ((*decoded)->child->name, "inner");
}

TEST_F(SecureCodingTest, RefusedInputsGiveDecodingErrors) {
  Record record;
  record.name = "r";
  Data recordArchive = *DUUSecureCoding::archivedDataWithRootObject(record);
  Data dates = *DUUSecureCoding::archivedDataWithRootObject(Value::dictionary({{"tag", Value::fromDate(1)}}));
  // 10000 nested arrays must be refused with an error rather than crash while decoding.
  std::string deep = R"({"$archiver":"DUUSecureArchive","$version":1,"$root":)" + std::string(10000, '[') +
                     std::string(10000, ']') + "}";
  // A well-formed archive whose record has no fields, so decoding it reaches Record::decode, which
  // gives nullptr.
  std::string nameless = R"({"$archiver":"DUUSecureArchive","$version":1,"$root":{"$class":"TestRecord","$fields":{}}})";
  struct Case {
    const char* name;
    Data bytes;
    platform::AllowedClasses allowed;
    std::int64_t code;
  } cases[] = {
      {"element class not allowed", dates, {platform::kClassDictionary, platform::kClassString}, 4864},
      {"object class not allowed", recordArchive, {"OtherRecord"}, 4864},
      {"truncated", Data(recordArchive.begin(), recordArchive.begin() + recordArchive.size() / 2), {"TestRecord"}, 4864},
      {"deep nesting", bytesOf(deep), kEveryKind, 4864},
      {"not an archive", Data{0x1F, 0x8B, 0x08, 0x00, 0xFF}, kEveryKind, 4864},
      {"empty", Data{}, kEveryKind, 4864},
      {"required value missing", bytesOf(nameless), {"TestRecord"}, 4865},
  };
  // Each case must fail in the DUUSecureCodingError domain; only the missing-value case has code
  // 4865, and every other refusal has 4864.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DUUSecureCoding::unarchivedObjectOfClasses(c.allowed, c.bytes);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().domain, "DUUSecureCodingError");
    EXPECT_EQ(decoded.error().code, c.code);
  }
  // A dictionary root is refused when a TestRecord is asked for.
  auto wrongRoot = DUUSecureCoding::unarchivedObjectOfClass<Record>("TestRecord", dates);
  ASSERT_FALSE(wrongRoot.ok());
  EXPECT_TRUE(wrongRoot.error().is("DUUSecureCodingError", 4864));
}

TEST_F(SecureCodingTest, ArchivingFailuresAreErrorsOfTheArchivingKind) {
  Record record;
  record.throwOnEncode = true;
  // An exception thrown by encode becomes error -1, with the name and reason copied into the
  // failure reason.
  auto thrown = DUUSecureCoding::archivedDataWithRootObject(record);
  ASSERT_FALSE(thrown.ok());
  EXPECT_TRUE(thrown.error().is("DUUSecureCodingError", -1));
  EXPECT_EQ(Value(thrown.error().userInfo).find("NSLocalizedFailureReason")->stringValue(),
            "NSKeyedArchiver exception with name: NSInvalidArgumentException, reason: cannot encode this record, "
            "userInfo: (null)");

  // An infinite number cannot be archived and also gives error -1.
  auto infinite = DUUSecureCoding::archivedDataWithRootObject(Value(INFINITY));
  ASSERT_FALSE(infinite.ok());
  EXPECT_TRUE(infinite.error().is("DUUSecureCodingError", -1));

  // A std::runtime_error is named "std::exception" in the reason, not by its own type.
  auto wrapped = DUUSecureCoding::archivingErrorWithException(std::runtime_error("boom"));
  EXPECT_TRUE(wrapped.is("DUUSecureCodingError", -1));
  EXPECT_EQ(Value(wrapped.userInfo).find("NSLocalizedFailureReason")->stringValue(),
            "NSKeyedArchiver exception with name: std::exception, reason: boom, userInfo: (null)");
}

}  // namespace
