// The DWARF expression machine: one table of expressions (ULEB128 length, then the bytes) with the value
// they must leave on top of the stack, or failure.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "crash-reporter/capture/unwind/DZRDwarfExpression.h"

using namespace crash_unwind;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Values the expressions can refer to: a readable word and a page that cannot be read.
struct Memory {
  // Its bytes all differ, so each deref_size case shows which end of the word is read: on this
  // little-endian machine, size 1 gives 0x88.
  std::uint64_t word = 0x1122334455667788;
  std::uint64_t wordAddress() const { return reinterpret_cast<std::uint64_t>(&word); }
};

// Encodes the opcode, then the address's eight bytes, lowest byte first.
Bytes pushAddress(std::uint64_t address) {
  Bytes b = {0x0e};  // const8u
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
  return b;
}

// Joins byte sequences in order, so that an address push can be followed by the operation that
// uses it.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Prefixes the body with its encoded length and evaluates it against fixed registers. Answers the
// top of the stack, or nullopt when the evaluator reports failure.
std::optional<std::uint64_t> evaluate(const Bytes& body, std::optional<std::uint64_t> initial = std::nullopt,
                                      std::size_t declaredLength = SIZE_MAX) {
  Bytes expression;
  // SIZE_MAX means the true body size. Any other value writes a length that need not match the
  // body, as the length test needs.
  std::size_t length = declaredLength == SIZE_MAX ? body.size() : declaredLength;
  // Seven bits per byte, lowest first, with the high bit set while more bytes follow: 131 becomes
  // 0x83 0x01, and 5 stays the single byte 0x05.
  do {  // ULEB128 length
    std::uint8_t byte = length & 0x7f;
    length >>= 7;
    if (length != 0) byte |= 0x80;
    expression.push_back(byte);
  } while (length != 0);
  expression.insert(expression.end(), body.begin(), body.end());
  // Zeroed first. The breg cases expect these three values back, such as rbx 40 coming back as 42
  // and rsp 0x7ffc0000 coming back 8 lower.
  DZRThreadState registers{};
  registers.words[kRsp] = 0x7ffc0000;
  registers.words[kRip] = 0x401234;
  registers.words[kRbx] = 40;
  std::uint64_t result = 0;
  // The evaluator reads the expression through raw addresses covering the whole encoded buffer,
  // length bytes included.
  const auto start = reinterpret_cast<std::uintptr_t>(expression.data());
  if (!DZRDwarfEvaluateExpression(start, start + expression.size(), registers, initial.has_value(),
                                  initial.value_or(0), &result)) {
    return std::nullopt;
  }
  return result;
}

TEST(DwarfExpressionTest, EvaluatesTheOperations) {
  const Memory memory;
  const auto none = std::optional<std::uint64_t>{};
  struct Case {
    const char* name;
    Bytes body;
    std::optional<std::uint64_t> initial;
    std::optional<std::uint64_t> want;
  };
  // A want of none means the evaluator must fail. Each case is evaluated on its own with the same
  // register values.
  const std::vector<Case> cases = {
      {"literal", {0x3f}, none, 15},
      {"initial value stays below", {0x35}, 100, 5},
      {"initial value alone", {0x96}, 100, 100},
      {"plus", {0x33, 0x34, 0x22}, none, 7},
      {"plus_uconst", {0x33, 0x23, 0x80, 0x01}, none, 131},
      {"breg rsp with negative offset", {0x77, 0x78}, none, 0x7ffc0000 - 8},
      {"breg rbx", {0x73, 0x02}, none, 42},
      {"bregx rip", {0x92, 0x10, 0x00}, none, 0x401234},
      {"dup and", {0x3c, 0x12, 0x1a}, none, 12},
      {"swap minus", {0x33, 0x3a, 0x16, 0x1c}, none, 7},
      {"ne true and false", {0x33, 0x34, 0x2e, 0x33, 0x33, 0x2e, 0x22}, none, 1},
      {"const1s, const2u, const4s", {0x09, 0xff, 0x0a, 0x00, 0x01, 0x22, 0x0d, 0x01, 0x00, 0x00, 0x00, 0x22}, none, 256},
      {"consts negative", {0x11, 0x7f}, none, ~std::uint64_t{0}},
      {"mul div mod", {0x37, 0x36, 0x1e, 0x34, 0x1b, 0x35, 0x1d}, none, 0},
      {"shl shr shra", {0x31, 0x3f, 0x24, 0x32, 0x25, 0x09, 0xf0, 0x32, 0x26, 0x22}, none, 0x2000 - 4},
      {"signed comparisons", {0x11, 0x7f, 0x30, 0x2d, 0x30, 0x11, 0x7f, 0x2a, 0x22}, none, 2},
      // The CFA rule of a lazy-binding stub: rsp + 8, plus 8 more once past its 11th byte (rip & 15 is 4).
      {"stub rule before", {0x77, 0x08, 0x80, 0x00, 0x3f, 0x1a, 0x3b, 0x2a, 0x33, 0x24, 0x22}, none, 0x7ffc0008},
      {"abs and neg", {0x11, 0x79, 0x19, 0x36, 0x1f, 0x22}, none, 1},
      // The most negative value has no positive counterpart; it stays itself, as in two's complement.
      {"abs of the most negative value", {0x0e, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x19}, none, std::uint64_t{1} << 63},
      {"deref", cat({pushAddress(memory.wordAddress()), {0x06}}), none, 0x1122334455667788},
      {"deref_size 1", cat({pushAddress(memory.wordAddress()), {0x94, 0x01}}), none, 0x88},
      {"deref_size 2", cat({pushAddress(memory.wordAddress()), {0x94, 0x02}}), none, 0x7788},
      {"deref_size 4", cat({pushAddress(memory.wordAddress()), {0x94, 0x04}}), none, 0x55667788},
      {"deref_size 8", cat({pushAddress(memory.wordAddress()), {0x94, 0x08}}), none, 0x1122334455667788},
      {"bra taken skips", {0x31, 0x28, 0x01, 0x00, 0x3e, 0x3d}, none, 13},
      {"bra not taken", {0x30, 0x28, 0x01, 0x00, 0x3e, 0x3d}, none, 13},
      {"skip", {0x2f, 0x01, 0x00, 0x3e, 0x3d}, none, 13},
      {"over pick rot drop", {0x31, 0x32, 0x14, 0x15, 0x02, 0x17, 0x13, 0x22}, none, 3},
      {"deref_size 3 fails", cat({pushAddress(memory.wordAddress()), {0x94, 0x03}}), none, none},
      {"deref of low memory fails", {0x3f, 0x06}, none, none},
      {"divide by zero fails", {0x31, 0x30, 0x1b}, none, none},
      {"pop of empty stack fails", {0x22}, none, none},
      {"empty stack at the end fails", {0x13}, 1, none},
      {"unknown opcode fails", {0x01}, none, none},
      {"breg beyond rip fails", {0x81, 0x00}, none, none},
      {"cut short operand fails", {0x0c, 0x01, 0x02}, none, none},
      {"branch out of the expression fails", {0x2f, 0x10, 0x00}, none, none},
      {"branch loop ends", {0x2f, 0xfd, 0xff}, none, none},
  };
  // Optionals are equal only when both are empty or both hold the same value, so a failure matches
  // only none.
  for (const Case& c : cases) EXPECT_EQ(evaluate(c.body, c.initial), c.want) << c.name;
}

// The expected 1 is the last value pushed. An initial value takes one of the hundred places, so 99
// pushes with it succeed and 100 with it fail.
TEST(DwarfExpressionTest, StackHoldsAHundredValuesAndNoMore) {
  EXPECT_EQ(evaluate(Bytes(100, 0x31)), 1u);
  EXPECT_EQ(evaluate(Bytes(99, 0x31), 7), 1u);
  EXPECT_EQ(evaluate(Bytes(101, 0x31)), std::nullopt);
  EXPECT_EQ(evaluate(Bytes(100, 0x31), 7), std::nullopt);
}

// An empty body encodes to the lone length byte 0, which must be refused. A declared length of 5
// over a one-byte body reaches past the buffer's end.
TEST(DwarfExpressionTest, LengthMustFitTheTableAndNotBeZero) {
  EXPECT_EQ(evaluate({}), std::nullopt);
  EXPECT_EQ(evaluate({0x31}, std::nullopt, 5), std::nullopt);  // claims more bytes than the table holds
}

// The deref through a page with no access must make the evaluator report failure, without a fault
// in the test process.
TEST(DwarfExpressionTest, UnmappedMemoryFailsCleanly) {
  const long page = sysconf(_SC_PAGESIZE);
  void* mapping = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  EXPECT_EQ(evaluate(cat({pushAddress(reinterpret_cast<std::uint64_t>(mapping)), {0x06}})), std::nullopt);
  munmap(mapping, page);
}

}  // namespace
