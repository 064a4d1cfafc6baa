/*
 * Converts program entity messages into runtime values, plain platform values into runtime values,
 * and runtime values back into plain values. Statement entities and platform dictionaries and
 * arrays are converted recursively, one level per call, and all these recursive paths share one
 * thread-local depth counter through NestingLevel. EntityView lets an element of a message be read
 * in place, and runtimeValueFromRuntimeEntityInfo checks an element's schema before viewing it.
 * Every failure is reported through the error out-parameter, with undefined or an empty optional
 * as the result.
 */
#include "measurement/script-runtime/MSRPRuntimeEntityConverter.h"

#include "measurement/script-runtime/MSRPArrayValue.h"
#include "measurement/script-runtime/MSRPText.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Field indexes of a runtime entity.
constexpr int32_t kTypeField = 0;
constexpr int32_t kArgumentsField = 1;
constexpr int32_t kFunctionNameField = 2;
constexpr int32_t kStringField = 3;
constexpr int32_t kBooleanField = 4;
constexpr int32_t kNumberField = 5;

// Statements nest; in-memory trees are not bounded by the decoder, so conversion bounds them itself.
constexpr int kNestingLimit = 200;
// Shared by every converting function on this thread, so the limit bounds the combined depth of
// nested calls, not each path separately.
thread_local int nesting = 0;

// Scoped guard: construction counts one level and destruction undoes it on every return path.
struct NestingLevel {
  NestingLevel() { ++nesting; }
  ~NestingLevel() { --nesting; }
  // Checked after the increment, so 200 nested levels pass and the 201st fails.
  bool tooDeep() const { return nesting > kNestingLimit; }
};

// Reads an element of a program without copying its subtree (the message copy would make conversion of a
// nested tree quadratic).
class EntityView final : public NANOMessageBase {
 public:
  // The view neither copies nor owns the info; the const_cast exists only because messageInfo
  // returns a non-const pointer.
  explicit EntityView(const NANOMessageInfo* info) : info_(const_cast<NANOMessageInfo*>(info)) {}
  const char* messageID() const override { return NANORuntimeEntitySchema.name; }
  NANOMessageInfo* messageInfo() const override { return info_; }
  NANOInitFn initMessageInfoFn() const override { return &NANORuntimeEntityInit; }
  NANODeallocFieldFn deallocMessageFieldFn() const override { return &NANOMessageDeallocField; }
  NANOCopyFn copyMessageInfoFn() const override { return &NANOMessageCopy; }
  std::optional<std::vector<uint8_t>> protoBuffer() const override { return NANOMessageEncodedBytes(info_); }

 private:
  NANOMessageInfo* info_;
};

// An absent field gives none, which callers keep apart from a present but empty text.
std::optional<std::u16string> textField(const NANOMessageBase& entity, int32_t index) {
  if (!NANOMessageHasField(entity, index)) {
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> bytes = NANOMessageGetBytes(entity, index);
  if (!bytes) {
    return std::nullopt;
  }
  return MSRPUtf16(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

} // namespace

MSRPValuePtr MSRPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(const NANOMessageBase& entity,
                                                                       MSRPError& error) {
  // A missing or unknown type falls to default and sets the entity-type error.
  switch (NANOMessageGetInt32(entity, kTypeField)) {
    case 1:
      return stringValueFromRuntimeEntity(entity);
    case 2:
      return numberValueFromRuntimeEntity(entity);
    case 3:
      return booleanValueFromRuntimeEntity(entity);
    case 4:
      return statementValueFromRuntimeEntity(entity, error);
    default:
      error = MSRPMakeError(MSRPErrorEntityType);
      return MSRPUndefined();
  }
}

MSRPValuePtr MSRPRuntimeEntityConverter::runtimeValueFromRuntimeEntityInfo(const NANOMessageInfo* entity,
                                                                           MSRPError& error) {
  // A null element or one of another schema is refused before it is wrapped, so the view is only
  // ever built over a runtime entity.
  if (entity == nullptr || entity->schema != &NANORuntimeEntitySchema) {
    error = MSRPMakeError(MSRPErrorEntityType);
    return MSRPUndefined();
  }
  return runtimeValueFromRuntimeEntity(EntityView(entity), error);
}

MSRPValuePtr MSRPRuntimeEntityConverter::stringValueFromRuntimeEntity(const NANOMessageBase& entity) {
  // An absent string field becomes the empty string, not an error.
  return MSRPString(textField(entity, kStringField).value_or(u""));
}

MSRPValuePtr MSRPRuntimeEntityConverter::numberValueFromRuntimeEntity(const NANOMessageBase& entity) {
  // An absent number field becomes NaN instead of 0.
  return MSRPNumber(NANOMessageHasField(entity, kNumberField) ? NANOMessageGetDouble(entity, kNumberField)
                                                              : std::numeric_limits<double>::quiet_NaN());
}

MSRPValuePtr MSRPRuntimeEntityConverter::booleanValueFromRuntimeEntity(const NANOMessageBase& entity) {
  // An absent boolean field reads as false.
  return MSRPBoolean(NANOMessageHasField(entity, kBooleanField) && NANOMessageGetBool(entity, kBooleanField));
}

MSRPValuePtr MSRPRuntimeEntityConverter::statementValueFromRuntimeEntity(const NANOMessageBase& entity,
                                                                         MSRPError& error) {
  // The name is required before the level is counted, so a nameless statement fails without
  // touching the depth counter.
  std::optional<std::u16string> functionName = textField(entity, kFunctionNameField);
  if (!functionName) {
    error = MSRPMakeError(MSRPErrorMissingFunctionName);
    return MSRPUndefined();
  }
  // Each statement level counts once; its arguments are converted inside this level, so a chain of
  // 201 nested statements fails.
  NestingLevel level;
  if (level.tooDeep()) {
    error = MSRPMakeError(MSRPErrorBudgetExhausted);
    return MSRPUndefined();
  }
  bool present = false;
  MSRPValues arguments;
  // Each argument goes through the Info path so its schema is checked. The first failing argument
  // discards the arguments already converted.
  for (const NANOMessageInfo* argument : NANOMessageElementInfos(entity, kArgumentsField, &present)) {
    arguments.push_back(runtimeValueFromRuntimeEntityInfo(argument, error));
    if (error) {
      return MSRPUndefined();
    }
  }
  // The constructor also derives the statement's opcode from the function name.
  return std::make_shared<MSRPStatementValue>(std::move(*functionName), std::move(arguments));
}

// A null pointer is treated as the null value and is not counted as a level.
MSRPValuePtr MSRPRuntimeEntityConverter::runtimeValueFromNSObject(const platform::Value* object, MSRPError& error) {
  if (object == nullptr) {
    return MSRPNull();
  }
  NestingLevel level;
  if (level.tooDeep()) {
    error = MSRPMakeError(MSRPErrorBudgetExhausted);
    return MSRPUndefined();
  }
  switch (object->kind()) {
    case platform::Value::Kind::Null:
      return MSRPNull();
    case platform::Value::Kind::Bool:
      return MSRPBoolean(*object->boolean());
    case platform::Value::Kind::Integer:
    // Integers and doubles both become numbers.
    case platform::Value::Kind::Double:
      return MSRPNumber(*object->number());
    case platform::Value::Kind::String:
      return MSRPString(MSRPUtf16(*object->string()));
    case platform::Value::Kind::Dictionary: {
      auto map = MSRPMakeMap();
      // Keys are converted to UTF-16. A failing member abandons the partly filled map.
      for (const auto& [key, value] : *object->dict()) {
        MSRPValuePtr converted = runtimeValueFromNSObject(&value, error);
        if (error) {
          return MSRPUndefined();
        }
        map->setValue(std::move(converted), MSRPUtf16(key));
      }
      return map;
    }
    case platform::Value::Kind::Array: {
      MSRPValues elements;
      for (const auto& element : *object->array()) {
        elements.push_back(runtimeValueFromNSObject(&element, error));
        if (error) {
          return MSRPUndefined();
        }
      }
      return MSRPMakeArray(std::move(elements));
    }
    default:
      error = MSRPMakeError(MSRPErrorUnsupportedObject);
      return MSRPUndefined();
  }
}

// Each call counts one level, so arrays and maps deeper than the limit fail as well as
// self-containing ones.
std::optional<platform::Value> MSRPRuntimeEntityConverter::objectFromRuntimeValue(const MSRPRuntimeValue& value,
                                                                                  MSRPError& error) {
  // A map or array that holds itself would never end.
  NestingLevel level;
  if (level.tooDeep()) {
    error = MSRPMakeError(MSRPErrorBudgetExhausted);
    return std::nullopt;
  }
  switch (value.kind()) {
    case MSRPValueKind::Null:
      // Null becomes none ("no object"), and callers leave it out of containers.
      return std::nullopt;
    case MSRPValueKind::Undefined:
      // Undefined becomes an empty text value, not none.
      return platform::Value("");
    case MSRPValueKind::Map: {
      auto dictionary = dictionaryFromMapValue(static_cast<const MSRPPropertyHolderValue&>(value), error);
      return dictionary ? std::optional<platform::Value>(std::move(*dictionary)) : std::nullopt;
    }
    case MSRPValueKind::Array: {
      platform::Value::Array elements;
      for (const auto& element : static_cast<const MSRPArrayValue&>(value).allElements()) {
        std::optional<platform::Value> converted = objectFromRuntimeValue(*element, error);
        if (error) {
          return std::nullopt;
        }
        // Elements that convert to none are dropped, so [1, null, 2] becomes a two-element array
        // [1, 2].
        if (converted) {
          elements.push_back(std::move(*converted));
        }
      }
      return platform::Value(std::move(elements));
    }
    default: {
      // The number attempt uses its own error so that its failure does not reach the caller. A
      // boolean true reads as 1 and becomes the number 1. A function reads as NaN and falls
      // through to its name as text. A value with neither conversion sets the caller's error
      // through stringValue.
      MSRPError numberError;
      double number = value.doubleValue(numberError);
      if (!numberError && !std::isnan(number)) {
        return platform::Value(number);
      }
      std::u16string text = value.stringValue(error);
      return error ? std::nullopt : std::optional<platform::Value>(MSRPUtf8(text));
    }
  }
}

std::optional<platform::Value::Dict> MSRPRuntimeEntityConverter::dictionaryFromMapValue(
    const MSRPPropertyHolderValue& map, MSRPError& error) {
  platform::Value::Dict dictionary;
  // Names come in insertion order; members that convert to none are left out of the dictionary.
  for (const auto& name : map.allPropertyNames()) {
    std::optional<platform::Value> converted = objectFromRuntimeValue(*map.valueForProperty(name), error);
    if (error) {
      return std::nullopt;
    }
    if (converted) {
      dictionary[MSRPUtf8(name)] = std::move(*converted);
    }
  }
  return dictionary;
}
