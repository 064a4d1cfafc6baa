// The gzip routines against the real gzip program: it must read what we write, and we must read what
// it writes, byte for byte.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform-utilities/DUUGzip.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

using Data = DUUGzip::Data;
namespace fs = std::filesystem;

// Each run writes the input to a file in a temporary folder, runs the command over it and returns
// the bytes it wrote.
class GzipTest : public testing::Test {
 protected:
  fs::path write(const std::string& name, const Data& bytes) {
    fs::path path = dir_.file(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static Data read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file in binary. A missing file yields empty data.
    return Data(std::istreambuf_iterator<char>(in), {});
  }
  // Runs the shell command with IN and OUT naming files in the test folder.
  Data run(const std::string& command, const Data& input) {
    fs::path in = write("in", input);
    fs::path out = dir_.file("out");
    testsupport::ProcessOptions options;
    // The paths reach the shell as IN and OUT variables and are quoted in the command, so they are
    // never spliced into the command text.
    options.env = {{"IN", in.string()}, {"OUT", out.string()}};
    auto result = testsupport::runProcess({"sh", "-c", command}, options);
    EXPECT_TRUE(result.exitedWith(0)) << command << ": " << result.describe();
    return read(out);
  }

  testsupport::TempDir dir_{"gzip"};
};

// A fixed seed gives the same incompressible bytes on every run.
Data randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  Data bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

Data text(const std::string& s) { return Data(s.begin(), s.end()); }

std::vector<Data> sampleInputs() {
  std::string prose;
  for (int i = 0; i < 5000; ++i) prose += "line " + std::to_string(i) + ": the quick brown fox\n";
  // The inputs are one byte, 1 MiB of random bytes, 16 MiB of zeros and repetitive prose. This
  // covers tiny, incompressible and highly compressible data.
  return {text("x"), randomBytes(1 << 20, 7), Data(16u << 20, 0), text(prose)};
}

TEST_F(GzipTest, GzipProgramReadsWhatWeWriteAndWeReadWhatItWrites) {
  for (const Data& input : sampleInputs()) {
    SCOPED_TRACE(input.size());
    auto compressed = DUUGzip::duu_dataByGzippingData(input);
    ASSERT_TRUE(compressed.ok()) << compressed.error().description();
    ASSERT_GE(compressed->size(), 2u);
    // Bytes 0x1F 0x8B are the gzip identification bytes from RFC 1952, so the output is a gzip
    // member and not a bare zlib stream.
    EXPECT_EQ((*compressed)[0], 0x1F);
    EXPECT_EQ((*compressed)[1], 0x8B);
    EXPECT_TRUE(run("gzip -dc \"$IN\" > \"$OUT\"", *compressed) == input);

    Data theirs = run("gzip -9 -c \"$IN\" > \"$OUT\"", input);
    auto inflated = DUUGzip::duu_dataByInflatingGzippedData(theirs);
    ASSERT_TRUE(inflated.ok()) << inflated.error().description();
    EXPECT_TRUE(*inflated == input);
  }
}

// Compressors are kept and reset between calls: no call may see what an earlier one left, whichever
// thread made it.
TEST_F(GzipTest, EveryCallCompressesAsIfItWereTheFirst) {
  // Single-threaded outputs are the reference that every later call must match byte for byte.
  const std::vector<Data> inputs = sampleInputs();
  std::vector<Data> first;
  // A failed compression leaves an empty reference, which every later call then mismatches.
  for (const Data& input : inputs) first.push_back(DUUGzip::duu_dataByGzippingData(input).valueOr({}));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Four threads each make three rounds. Thread t starts at input t, so the threads compress
    // different inputs at the same moment. They only count mismatches, and the main thread checks
    // the counts after joining.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          auto again = DUUGzip::duu_dataByGzippingData(inputs[(i + t) % inputs.size()]);
          if (!again.ok() || *again != first[(i + t) % inputs.size()]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  // The reference itself must still decompress with the real gzip.
  EXPECT_TRUE(run("gzip -dc \"$IN\" > \"$OUT\"", first[0]) == inputs[0]);
}

TEST_F(GzipTest, ZlibWrappedDataAndEmptyInput) {
  Data input = text("zlib wrapped, no gzip header");
  // compress2 writes the zlib wrapper from RFC 1950, not gzip, and compressBound sizes the buffer.
  // The buffer is then trimmed to the length actually written.
  uLongf size = compressBound(input.size());
  Data wrapped(size);
  ASSERT_EQ(compress2(wrapped.data(), &size, input.data(), input.size(), 9), Z_OK);
  wrapped.resize(size);
  auto inflated = DUUGzip::duu_dataByInflatingGzippedData(wrapped);
  ASSERT_TRUE(inflated.ok());
  EXPECT_EQ(*inflated, input);

  // Empty input gives empty output in both directions, not a header-only stream.
  auto emptyCompressed = DUUGzip::duu_dataByGzippingData({});
  auto emptyInflated = DUUGzip::duu_dataByInflatingGzippedData({});
  ASSERT_TRUE(emptyCompressed.ok());
  ASSERT_TRUE(emptyInflated.ok());
  EXPECT_TRUE(emptyCompressed->empty());
  EXPECT_TRUE(emptyInflated->empty());
}

// A missing key gives nullopt, so a row can expect the key to be absent.
std::optional<std::int64_t> integerInfo(const platform::Error& error, const char* key) {
  auto it = error.userInfo.find(key);
  if (it == error.userInfo.end()) return std::nullopt;
  return it->second.integerValue();
}

// One damaged input: how it is made from the member, the expected error code, and the zlib status
// and remaining-byte count expected in userInfo, where nullopt means absent.
struct Failure {
  const char* name;
  std::function<Data(const Data& member)> make;  // from one gzip member of 64 KiB of prose
  std::int64_t code;
  std::optional<std::int64_t> zlibStatus;
  std::optional<std::int64_t> remaining;
  std::size_t cap = DUUGzip::kDefaultMaxInflatedSize;
};

TEST_F(GzipTest, DamagedInputsGiveTheirErrors) {
  Data second = run("printf second | gzip -c > \"$OUT\"", {});
  // The "beyond the cap" row inflates the undamaged member with a cap of 1000 bytes, far below its
  // roughly 64 KiB of output.
  std::vector<Failure> failures = {
      {"truncated", [](const Data& m) { return Data(m.begin(), m.end() - 5); }, kDUUNSDataZlibErrorInternal, Z_BUF_ERROR,
       std::nullopt},
      {"corrupt header",
       [](Data m) {
         m[2] = 0x07;  // compression method other than deflate
         return m;
       },
       kDUUNSDataZlibErrorInternal, Z_DATA_ERROR, std::nullopt},
      {"corrupt checksum",
       [](Data m) {
         // The trailer is the last 8 bytes: CRC-32, then the length. Offset size−6 is the third
         // byte of the CRC.
         m[m.size() - 6] ^= 0xFF;  // inside the CRC-32 of the trailer
         return m;
       },
       kDUUNSDataZlibErrorInternal, Z_DATA_ERROR, std::nullopt},
      {"two members",
       [&](Data m) {
         // Inflating stops after the first member, so the second member's whole length is reported
         // as remaining.
         m.insert(m.end(), second.begin(), second.end());
         return m;
       },
       kDUUNSDataZlibErrorDataRemaining, std::nullopt, static_cast<std::int64_t>(second.size())},
      {"beyond the cap", [](const Data& m) { return m; }, kDUUNSDataZlibErrorTooLarge, std::nullopt, std::nullopt,
       1000},
  };
  std::string prose;
  while (prose.size() < 65536) prose += "a line of prose that repeats itself\n";
  Data member = run("gzip -c \"$IN\" > \"$OUT\"", text(prose));
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto result = DUUGzip::duu_dataByInflatingGzippedData(f.make(member), f.cap);
    ASSERT_FALSE(result.ok());
    const platform::Error& error = result.error();
    EXPECT_EQ(error.domain, "com.duzeva.DUUNSDataZlibErrorDomain");
    EXPECT_EQ(error.code, f.code);
    EXPECT_EQ(integerInfo(error, "DUUNSDataZlibErrorKey"), f.zlibStatus);
    EXPECT_EQ(integerInfo(error, "DUUNSDataZlibRemainingBytesKey"), f.remaining);
  }
  // Output exactly at the cap is accepted.
  auto atCap = DUUGzip::duu_dataByInflatingGzippedData(member, prose.size());
  // The cap is inclusive: output of exactly prose.size() bytes passes, while the 1000-byte cap
  // above fails.
  ASSERT_TRUE(atCap.ok());
  EXPECT_EQ(atCap->size(), prose.size());
}

TEST_F(GzipTest, InputsBeyondFourGibibytesAreRefusedInBothDirections) {
  // Address space only: the pages are never touched, because the size is checked first.
  const std::size_t size = (std::size_t{1} << 32) + 1;
  // 2^32 + 1 bytes is one byte past 4 GiB. A read-only, anonymous, non-reserved mapping costs
  // address space, not memory.
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(pages), size);
  auto compressed = DUUGzip::duu_dataByGzippingData(huge);
  auto inflated = DUUGzip::duu_dataByInflatingGzippedData(huge);
  // The mapping is released before the assertions, so a failing assertion cannot return with it
  // still mapped.
  munmap(pages, size);
  ASSERT_FALSE(compressed.ok());
  ASSERT_FALSE(inflated.ok());
  EXPECT_TRUE(compressed.error().is("com.duzeva.DUUNSDataZlibErrorDomain", 1024));
  EXPECT_TRUE(inflated.error().is("com.duzeva.DUUNSDataZlibErrorDomain", 1024));
}

}  // namespace
