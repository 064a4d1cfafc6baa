// The operators: comparison, logical (short-circuit), arithmetic with string concatenation, and 32-bit bitwise.
#include "measurement/script-runtime/MSRPEvaluator.h"

#include <cmath>
#include <cstdint>

namespace {

// MARK: comparison (always exactly two evaluated operands)

int category(const MSRPRuntimeValue& value) {
  // Ranks for loose equality: undefined and null 0, numbers and booleans 1, strings 2, every other
  // kind 3. looseEquals puts the lower-ranked operand first, so a rank-3 first operand means both
  // are rank 3.
  switch (value.kind()) {
    case MSRPValueKind::Undefined:
    case MSRPValueKind::Null:
      return 0;
    case MSRPValueKind::Number:
    case MSRPValueKind::Boolean:
      return 1;
    case MSRPValueKind::String:
      return 2;
    default:
      return 3;
  }
}

// -1, 0 or 1; NaN and conversion errors answer 1.
int order(const MSRPRuntimeValue& a, const MSRPRuntimeValue& b, MSRPError& error) {
  // Two property holders are ordered as text by UTF-16 code unit, so "10" comes before "9"; every
  // other pair is ordered as numbers.
  if (MSRPIsPropertyHolder(a) && MSRPIsPropertyHolder(b)) {
    std::u16string first = a.stringValue(error);
    // The second conversion is skipped once the first has failed, so only the first error is
    // reported.
    std::u16string second = error ? u"" : b.stringValue(error);
    if (error) {
      return 1;
    }
    // compare may answer any negative or positive number; folding it to -1, 0 or 1 lets callers
    // test o == -1.
    int compared = first.compare(second);
    return compared < 0 ? -1 : (compared > 0 ? 1 : 0);
  }
  double first = a.doubleValue(error);
  double second = error ? 0 : b.doubleValue(error);
  // NaN on either side answers 1, which every caller reads as false, so NaN < 1, NaN <= 1, NaN > 1
  // and NaN >= 1 are all false.
  if (error || std::isnan(first) || std::isnan(second)) {
    return 1;
  }
  return first < second ? -1 : (first > second ? 1 : 0);
}

// On error the answer is undefined, so the 1 that order returns on failure never shows up as
// false.
MSRPValuePtr answer(bool value, const MSRPError& error) { return error ? MSRPUndefined() : MSRPBoolean(value); }

MSRPValuePtr lessThan(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  int o = order(*v[0], *v[1], e);
  return answer(o == -1, e);
}
MSRPValuePtr lessOrEqual(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  int o = order(*v[0], *v[1], e);
  return answer(o <= 0, e);
}
// a > b is computed as b < a: for a = 3, b = 2, order(2, 3) is -1 and the answer is true.
MSRPValuePtr greaterThan(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  int o = order(*v[1], *v[0], e);
  return answer(o == -1, e);
}
// a >= b is computed as b <= a, so order(b, a) of -1 or 0 answers true.
MSRPValuePtr greaterOrEqual(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  int o = order(*v[1], *v[0], e);
  return answer(o <= 0, e);
}

bool looseEquals(const MSRPRuntimeValue& a, const MSRPRuntimeValue& b, MSRPError& error) {
  // Swapping makes the test symmetric. For 1 == "1" the number comes first and goes to
  // MSRPNumbersEqual; null == undefined is true and null == 0 is false.
  bool swap = category(b) < category(a);
  const MSRPRuntimeValue& first = swap ? b : a;
  const MSRPRuntimeValue& second = swap ? a : b;
  switch (category(first)) {
    case 0:
      return category(second) == 0;
    case 1:
      return MSRPNumbersEqual(first, second, error);
    case 2:
      return MSRPStringsEqual(first, second, error);
    default:
      // Two rank-3 values are equal only when they are the same object.
      return &first == &second;
  }
}

MSRPValuePtr equal(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  bool result = looseEquals(*v[0], *v[1], e);
  return answer(result, e);
}
MSRPValuePtr notEqual(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  bool result = looseEquals(*v[0], *v[1], e);
  return answer(!result, e);
}
MSRPValuePtr strictEqual(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  bool result = MSRPStrictEquals(*v[0], *v[1], e);
  return answer(result, e);
}
MSRPValuePtr strictNotEqual(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  bool result = MSRPStrictEquals(*v[0], *v[1], e);
  return answer(!result, e);
}

// MARK: logical (operands unevaluated, evaluated lazily)

MSRPValuePtr logicalAnd(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  // Operands arrive as unevaluated statements, so this handler checks the count itself and
  // evaluates each operand only when it is needed.
  if (!MSRPCheckArgumentCount(arguments, 2, error)) {
    return MSRPUndefined();
  }
  MSRPValuePtr first = MSRPEvaluator::evaluateStatement(arguments[0], scope, error);
  // booleanValue is not asked of a value whose evaluation failed.
  bool truth = error ? false : first->booleanValue(error);
  if (error) {
    return MSRPUndefined();
  }
  // The answer is the operand's value, not a boolean: 0 && f() answers 0 without evaluating f(),
  // and 1 && "x" answers "x".
  if (!truth) {
    return first;
  }
  MSRPValuePtr second = MSRPEvaluator::evaluateStatement(arguments[1], scope, error);
  return error ? MSRPUndefined() : second;
}

MSRPValuePtr logicalOr(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  if (!MSRPCheckArgumentCount(arguments, 2, error)) {
    return MSRPUndefined();
  }
  MSRPValuePtr first = MSRPEvaluator::evaluateStatement(arguments[0], scope, error);
  bool truth = error ? false : first->booleanValue(error);
  if (error) {
    return MSRPUndefined();
  }
  // Mirrors logicalAnd: "a" || f() answers "a" without evaluating f(), and 0 || "" answers "".
  if (truth) {
    return first;
  }
  MSRPValuePtr second = MSRPEvaluator::evaluateStatement(arguments[1], scope, error);
  return error ? MSRPUndefined() : second;
}

MSRPValuePtr logicalNot(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  if (!MSRPCheckArgumentCount(arguments, 1, error)) {
    return MSRPUndefined();
  }
  MSRPValuePtr value = MSRPEvaluator::evaluateStatement(arguments[0], scope, error);
  // Unlike && and ||, ! always answers a boolean.
  bool truth = error ? false : value->booleanValue(error);
  return error ? MSRPUndefined() : MSRPBoolean(!truth);
}

// MARK: math (operands evaluated)

template <class Operation>
MSRPValuePtr binaryNumber(const MSRPValues& values, MSRPError& error, Operation operation) {
  // Math and bitwise handlers get evaluated operands but no count guarantee, so each checks the
  // count before indexing.
  if (!MSRPCheckArgumentCount(values, 2, error)) {
    return MSRPUndefined();
  }
  double first = values[0]->doubleValue(error);
  double second = error ? 0 : values[1]->doubleValue(error);
  return error ? MSRPUndefined() : MSRPNumber(operation(first, second));
}

MSRPValuePtr addition(const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckArgumentCount(values, 2, error)) {
    return MSRPUndefined();
  }
  // + is numeric only when neither operand is a property holder; otherwise both operands are
  // joined as text.
  if (!MSRPIsPropertyHolder(*values[0]) && !MSRPIsPropertyHolder(*values[1])) {
    return binaryNumber(values, error, [](double a, double b) { return a + b; });
  }
  // A string operand is read in place; only the result is a new string.
  std::u16string converted[2];
  // texts[i] may point into converted[i], so converted must live until the concatenation below is
  // done.
  const std::u16string* texts[2];
  for (int i = 0; i < 2; ++i) {
    if (values[i]->is(MSRPValueKind::String)) {
      texts[i] = &static_cast<const MSRPStringValue&>(*values[i]).value();
      continue;
    }
    converted[i] = values[i]->stringValue(error);
    if (error) {
      return MSRPUndefined();
    }
    texts[i] = &converted[i];
  }
  std::u16string text;
  // Reserving the summed length lets both appends run without reallocating.
  text.reserve(texts[0]->size() + texts[1]->size());
  text.append(*texts[0]).append(*texts[1]);
  // The joined text becomes a value through MSRPMakeBoundedString, which also receives the error.
  return MSRPMakeBoundedString(std::move(text), error);
}

MSRPValuePtr subtract(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  return binaryNumber(v, e, [](double a, double b) { return a - b; });
}
MSRPValuePtr multiply(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  return binaryNumber(v, e, [](double a, double b) { return a * b; });
}
MSRPValuePtr divide(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  // Division follows IEEE doubles: 1 / 0 answers Infinity and 0 / 0 NaN, with no error.
  return binaryNumber(v, e, [](double a, double b) { return a / b; });
}
MSRPValuePtr remainder(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  // std::fmod keeps the dividend's sign: -7 % 3 answers -1 and 7 % -3 answers 1; a zero divisor
  // answers NaN.
  return binaryNumber(v, e, [](double a, double b) { return std::fmod(a, b); });
}

MSRPValuePtr negate(const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckArgumentCount(values, 1, error)) {
    return MSRPUndefined();
  }
  double value = values[0]->doubleValue(error);
  return error ? MSRPUndefined() : MSRPNumber(-value);
}

// Answers the first evaluated operand unchanged; the second has still been evaluated, so its side
// effects have happened.
MSRPValuePtr firstOfTwo(const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  return MSRPCheckArgumentCount(values, 2, error) ? values[0] : MSRPUndefined();
}

MSRPValuePtr onlyOne(const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  return MSRPCheckArgumentCount(values, 1, error) ? values[0] : MSRPUndefined();
}

// MARK: bitwise (operands evaluated, 32-bit)

template <class Operation>
MSRPValuePtr binaryBits(const MSRPValues& values, MSRPError& error, Operation operation) {
  if (!MSRPCheckArgumentCount(values, 2, error)) {
    return MSRPUndefined();
  }
  double first = values[0]->doubleValue(error);
  double second = error ? 0 : values[1]->doubleValue(error);
  if (error) {
    return MSRPUndefined();
  }
  // Both operands are cut to signed 32 bits by MSRPToInt32 before the operation runs.
  return MSRPNumber(operation(MSRPToInt32(first), MSRPToInt32(second)));
}

// Reads the 32 bits as signed: 0x80000000 becomes -2147483648.
double signedBits(uint32_t bits) { return static_cast<double>(static_cast<int32_t>(bits)); }

MSRPValuePtr bitAnd(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  return binaryBits(v, e, [](int32_t a, int32_t b) { return static_cast<double>(a & b); });
}
MSRPValuePtr bitOr(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  return binaryBits(v, e, [](int32_t a, int32_t b) { return static_cast<double>(a | b); });
}
MSRPValuePtr bitXor(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  return binaryBits(v, e, [](int32_t a, int32_t b) { return static_cast<double>(a ^ b); });
}
MSRPValuePtr shiftLeft(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  // Shifting the unsigned form keeps shifts into the sign bit well defined, and the result is read
  // back as signed. The count is masked to 0–31, so 1 << 31 answers -2147483648 and 1 << 33
  // answers 2.
  return binaryBits(v, e, [](int32_t a, int32_t b) { return signedBits(static_cast<uint32_t>(a) << (b & 31)); });
}
MSRPValuePtr shiftRight(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  // Keeps the sign: -8 >> 1 answers -4.
  return binaryBits(v, e, [](int32_t a, int32_t b) { return static_cast<double>(a >> (b & 31)); });
}
MSRPValuePtr shiftRightUnsigned(const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  // Zeros are shifted in and the result stays unsigned: -1 >>> 0 answers 4294967295 and -8 >>> 28
  // answers 15.
  return binaryBits(v, e, [](int32_t a, int32_t b) { return static_cast<double>(static_cast<uint32_t>(a) >> (b & 31)); });
}

MSRPValuePtr bitNot(const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckArgumentCount(values, 1, error)) {
    return MSRPUndefined();
  }
  double value = values[0]->doubleValue(error);
  // Complements the 32-bit value, so ~5 answers -6.
  return error ? MSRPUndefined() : MSRPNumber(static_cast<double>(~MSRPToInt32(value)));
}

} // namespace

// ExactlyTwoEvaluated evaluates both operands before a handler runs, which is why the comparison
// handlers index v[0] and v[1] without checking.
MSRPComparisonCommandEvaluator::MSRPComparisonCommandEvaluator()
    : MSRPHandlerCommandEvaluator(Arguments::ExactlyTwoEvaluated) {
  add(u"12", equal);
  add(u"18", greaterThan);
  add(u"19", greaterOrEqual);
  add(u"20", strictEqual);
  add(u"21", strictNotEqual);
  add(u"23", lessThan);
  add(u"24", lessOrEqual);
  add(u"29", notEqual);
}

// Unevaluated hands the handlers the operand statements themselves, which the short-circuiting of
// && and || depends on.
MSRPLogicalCommandEvaluator::MSRPLogicalCommandEvaluator() : MSRPHandlerCommandEvaluator(Arguments::Unevaluated) {
  add(u"1", logicalAnd);
  add(u"28", logicalNot);
  add(u"30", logicalOr);
}

// Codes 32 and 33 share firstOfTwo, and codes 34 and 35 share onlyOne.
MSRPMathCommandEvaluator::MSRPMathCommandEvaluator() : MSRPHandlerCommandEvaluator(Arguments::Evaluated) {
  add(u"0", addition);
  add(u"10", divide);
  add(u"25", remainder);
  add(u"26", multiply);
  add(u"27", negate);
  add(u"32", firstOfTwo);
  add(u"33", firstOfTwo);
  add(u"34", onlyOne);
  add(u"35", onlyOne);
  add(u"37", subtract);
}

MSRPBitwiseCommandEvaluator::MSRPBitwiseCommandEvaluator() : MSRPHandlerCommandEvaluator(Arguments::Evaluated) {
  add(u"56", bitAnd);
  add(u"57", shiftLeft);
  add(u"58", bitNot);
  add(u"59", bitOr);
  add(u"60", shiftRight);
  add(u"61", shiftRightUnsigned);
  add(u"62", bitXor);
}
