// User properties: one row per name, the value in a column whose stored type follows the value's.
#include "measurement/events/MSRUserAttribute.h"
#include "measurement/storage/MSRDatabase.h"

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Value;

// True when the name starts with one of the three prefixes: rfind(prefix, 0) can only match at
// position 0, so "za_x" is true and "xza_" is false.
bool MSRDatabaseHasReservedPrefix(const std::string& name) {
  for (const char* prefix : {"dazozova_", "duzeva_", "za_"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

namespace {

// What the value column holds: a string as text, a double as a real, anything else as an integer.
Value storableObjectFromValue(const Value& value) {
  // Strings and doubles are stored as they are; any other value, such as an integer, is stored as
  // its integerValue.
  if (value.isString() || value.isDouble()) return value;
  return Value(value.integerValue());
}

// The value a stored object stands for; none for a stored form that no value has.
std::optional<Value> valueFromObject(const Value* object) {
  // A missing column gives none. Only string, double and integer cells are copied out; any other
  // cell gives none.
  if (!object) return std::nullopt;
  if (object->isString() || object->isDouble() || object->isInteger()) return *object;
  return std::nullopt;
}

std::string textColumn(const MSRDatabase::Row& row, const char* column) {
  auto found = row.find(column);
  // An absent column, or a cell that is not a string, reads as the empty string, so a row lacking
  // origin or name still converts.
  return found != row.end() && found->second.string() ? *found->second.string() : std::string();
}

Result<MSRDatabaseUserAttribute> userAttributeFromRow(const MSRDatabase::Row& row) {
  // An empty row is refused with OperationFailed, and a row without a readable value is refused
  // with WrongState; a missing set_timestamp reads as 0.0.
  if (row.empty()) return msr_errorWithCode(MSRErrorCodeOperationFailed, "Received empty dictionary for getting user property");
  auto column = row.find("value");
  auto value = valueFromObject(column == row.end() ? nullptr : &column->second);
  if (!value) return msr_errorWithCode(MSRErrorCodeWrongState, "Received user property without a readable value");
  auto timestamp = row.find("set_timestamp");
  return MSRDatabaseUserAttribute{textColumn(row, "origin"), textColumn(row, "name"), std::move(*value),
                                  timestamp == row.end() ? 0.0 : timestamp->second.doubleValue()};
}

}  // namespace

Result<std::int64_t> MSRDatabase::publicUserAttributeCount() {
  // ESCAPE '!' makes "!_" a literal underscore, so only names starting with "_" are left out; an
  // unescaped "_" would match any character and leave out every non-empty name. A null count
  // answers 0.
  auto number = numberForQuery("SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'", {});
  if (!number) return number.error();
  return number->has_value() ? (*number)->integerValue() : 0;
}

Result<std::int64_t> MSRDatabase::userAttributeCountForOrigin(const std::string& origin) {
  // An empty origin is refused before the store is asked; a count that yields no number answers 0.
  if (origin.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty user property origin for count query");
  auto number = numberForQuery("SELECT count(1) FROM user_attributes WHERE origin = ?", {Value(origin)});
  if (!number) return number.error();
  return number->has_value() ? (*number)->integerValue() : 0;
}

Result<bool> MSRDatabase::containsUserAttributeWithName(const std::string& name) {
  if (name.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty user property name for exists query");
  // EXISTS stops at the first match, and its 0 or 1 comes back as the boolean.
  return booleanForQuery("SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)", {Value(name)});
}

Result<std::optional<MSRDatabaseUserAttribute>> MSRDatabase::userAttributeWithName(const std::string& name) {
  RowConverter<MSRDatabaseUserAttribute> convert = userAttributeFromRow;
  auto found = dataTypesFromTableWithName<MSRDatabaseUserAttribute>("user_attributes", "name", Value(name), convert);
  if (!found) return found.error();
  // No matching row is an empty answer, not an error; when several rows match, the first one
  // returned is kept.
  if (found->empty()) return std::optional<MSRDatabaseUserAttribute>();
  return std::optional<MSRDatabaseUserAttribute>(std::move(found->front()));
}

Result<std::vector<MSRDatabaseUserAttribute>> MSRDatabase::allLifetimeValueUserAttributes() {
  // A LIKE pattern: letter case is ignored and each "_" matches any one character.
  auto rows = recordsForQuery("SELECT * FROM user_attributes WHERE name LIKE ? || '%' ORDER BY set_timestamp DESC",
                              {Value("_ltv_")});
  // Rows come newest first by set_timestamp. The first row that fails to convert fails the whole
  // call, so no partial list is returned.
  if (!rows) return rows.error();
  std::vector<MSRDatabaseUserAttribute> attributes;
  for (const Row& row : *rows) {
    auto attribute = userAttributeFromRow(row);
    if (!attribute) return attribute.error();
    attributes.push_back(std::move(*attribute));
  }
  return attributes;
}

Result<std::vector<MSRDatabaseUserAttribute>> MSRDatabase::userAttributesIncludingInternal(bool includeInternal) {
  RowConverter<MSRDatabaseUserAttribute> convert = userAttributeFromRow;
  auto all = allDataTypesFromTableWithName<MSRDatabaseUserAttribute>("user_attributes", kMaxUserAttributeRows, convert);
  // A read failure is passed on unchanged, and with includeInternal every row read, up to
  // kMaxUserAttributeRows, is returned unfiltered.
  if (!all || includeInternal) return all;
  std::vector<MSRDatabaseUserAttribute> visible;
  for (auto& attribute : *all) {
    // A name is hidden when it starts with "_", carries a reserved prefix, or appears in the
    // public-to-internal name set.
    if (attribute.name.rfind('_', 0) == 0 || MSRDatabaseHasReservedPrefix(attribute.name) ||
        MSRPublicToInternalUserPropertyNames().count(attribute.name)) {
      continue;
    }
    visible.push_back(std::move(attribute));
  }
  return visible;
}

Status MSRDatabase::updateUserAttribute(const MSRDatabaseUserAttribute& attribute) {
  // The checks run in this order: empty origin, empty name, empty string value, then a value that
  // is neither string nor number; the first that holds decides the error.
  if (attribute.origin.empty()) {
    return msr_errorWithCode(MSRErrorCodeOperationFailed,
                   "Received user property with empty origin for getting dictionary representation");
  }
  if (attribute.name.empty()) {
    return msr_errorWithCode(MSRErrorCodeBadArgument, "Received user property with empty name for getting dictionary representation");
  }
  if (attribute.value.isString() && attribute.value.string()->empty()) {
    return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty string value for user property");
  }
  if (!attribute.value.isString() && !attribute.value.isNumber()) {
    return msr_errorWithCode(MSRErrorCodeBadArgument, "Received user property with a value that cannot be stored");
  }
  Record row{{"origin", Value(attribute.origin)},
             {"name", Value(attribute.name)},
             {"value", storableObjectFromValue(attribute.value)},
             {"set_timestamp", Value(attribute.lastSetTimestamp)}};
  // The name is both the key column and the key value, so setting a name again replaces its one
  // row; kMaxUserAttributeRows is passed as the table's row limit.
  return upsertDataType(row, "user_attributes", "name", Value(attribute.name), kMaxUserAttributeRows);
}

Status MSRDatabase::deleteUserAttributeWithName(const std::string& name) {
  // Opens the store directly, and a failure to open becomes the deletion's error.
  auto store = openStore();
  if (!store) return store.error();
  return (*store)->deleteRecordFromTableWithName("user_attributes", "name", Value(name));
}
