// Gzip compression and expansion against one-shot zlib calls on the same bytes (the baseline).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

#include "platform-utilities/DUUGzip.h"

namespace {

using Data = DUUGzip::Data;

// 0: prose-like text (compresses well); 1: random bytes (does not compress).
const Data& input(int kind) {
  // Built once on first call and never freed, so the returned reference stays valid for every
  // benchmark; the generator is seeded with 1, so both inputs hold the same bytes on every run.
  static const Data* inputs = [] {
    auto* both = new Data[2];
    std::string text;
    std::mt19937 gen(1);
    const char* words[] = {"event", "bundle", "upload", "session", "config", "the", "a", "of", "value", "42"};
    while (text.size() < (1u << 20)) text += std::string(words[gen() % 10]) + (gen() % 7 ? " " : "\n");
    both[0].assign(text.begin(), text.end());
    both[1].resize(1u << 20);
    // The random bytes continue the same generator after the text's draws, so they too repeat from
    // run to run.
    for (auto& b : both[1]) b = static_cast<std::uint8_t>(gen());
    return both;
  }();
  // kind comes straight from the benchmark's Arg and must be 0 or 1.
  return inputs[kind];
}

Data zlibDeflateOneShot(const Data& in) {
  z_stream s{};
  // windowBits 31 is 15 + 16, which makes zlib write a gzip header and trailer around a 32 KiB
  // window; memLevel 8 and the default level and strategy are the settings zlib uses when none are
  // given.
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is an upper bound on the output for this input size, so a single deflate call
  // with Z_FINISH can finish the stream; the buffer is then cut to total_out.
  Data out(deflateBound(&s, in.size()));
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

Data zlibInflateOneShot(const Data& in, std::size_t expected) {
  z_stream s{};
  // 47 is 15 + 32, which lets inflate detect a zlib or gzip header by itself and accept the
  // largest window.
  inflateInit2(&s, 47);
  // The buffer is sized to the plain length the caller gives, so a single inflate call has room
  // for the whole output.
  Data out(expected);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

void BM_Gzip_DUU(benchmark::State& state) {
  const Data& in = input(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(DUUGzip::duu_dataByGzippingData(in));
  // Throughput is counted in plain input bytes, so for input 0 it shows how fast text is
  // compressed, not how many compressed bytes came out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
void BM_Gzip_ZlibBaseline(benchmark::State& state) {
  const Data& in = input(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zlibDeflateOneShot(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
void BM_Inflate_DUU(benchmark::State& state) {
  const Data& plain = input(static_cast<int>(state.range(0)));
  // The stream is made once, outside the timed loop, with zlib's own deflate; both inflate
  // benchmarks therefore decode the same gzip bytes.
  Data in = zlibDeflateOneShot(plain);
  for (auto _ : state) benchmark::DoNotOptimize(DUUGzip::duu_dataByInflatingGzippedData(in));
  // Bytes are counted as decompressed bytes, the size of the plain input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
void BM_Inflate_ZlibBaseline(benchmark::State& state) {
  const Data& plain = input(static_cast<int>(state.range(0)));
  Data in = zlibDeflateOneShot(plain);
  for (auto _ : state) benchmark::DoNotOptimize(zlibInflateOneShot(in, plain.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

// Medians of five runs each: the machine is shared, and a single run says little.
BENCHMARK(BM_Gzip_DUU)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Gzip_ZlibBaseline)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// Inflating is reported in microseconds, compressing in milliseconds.
BENCHMARK(BM_Inflate_DUU)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Inflate_ZlibBaseline)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
