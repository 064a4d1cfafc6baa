// Encoding (size, then serialise) and decoding (then release) of batches of 100, 1,000 and 10,000 small events,
// our wire coder against libprotobuf generated code, in the same run. Prints the ratios ours/libprotobuf and the
// heap calls each encode makes (counted by interposing the allocator).
#include "VudavoDizuVuzorored/protobuf/WireCoder.h"
#include "events.pb.h"

#include <benchmark/benchmark.h>

#include "RatioReporter.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
// glibc's internal allocators; the replacements below call these, so counting a call does not call
// the counting function again.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {
// A single counter for the whole process: allocations made by any thread while an encode runs are
// counted too.
std::atomic<size_t> heap_calls{0};
} // namespace

extern "C" {
// Defining malloc, calloc and realloc here replaces the library's for the whole program, so both
// coders' allocations through them are counted.
void* malloc(size_t size) {
  heap_calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  heap_calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  heap_calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}
// Releases are not counted; only calls that obtain memory add to heap_calls.
void free(void* block) { __libc_free(block); }
}

namespace {

// Given to the table as the default of NetworkInfo's field 1.
constexpr int32_t minus_one = -1;
constexpr uint8_t heap = pb_type::allocated;

struct NetworkInfo {
  bool has_type;
  int32_t type;
  bool has_subtype;
  uint32_t subtype;
};
// Field numbers and wire types have to agree with the schema behind events.pb.h, since encode_ours
// compares its bytes with libprotobuf's.
constexpr auto NetworkInfo_fields = pb_table<NetworkInfo>({
    PB_FIELD_WITH(NetworkInfo, type, has_type, 1, pb_type::optional | pb_type::varint, &minus_one),
    PB_FIELD_WITH(NetworkInfo, subtype, has_subtype, 2, pb_type::optional | pb_type::uvarint),
});

struct EventEntry {
  bool has_time;
  int64_t time;
  pb_bytes_block* payload;
  bool has_code;
  int32_t code;
  bool has_timezone;
  int64_t timezone;
  bool has_uptime;
  int64_t uptime;
  bool has_network;
  NetworkInfo network;
};
// Fields are listed in ascending field number: 1, 6, 11, 15, 17 and 23.
constexpr auto EventEntry_fields = pb_table<EventEntry>({
    PB_FIELD_WITH(EventEntry, time, has_time, 1, pb_type::optional | pb_type::varint),
    PB_FIELD(EventEntry, payload, 6, heap | pb_type::optional | pb_type::bytes),
    PB_FIELD_WITH(EventEntry, code, has_code, 11, pb_type::optional | pb_type::varint),
    PB_FIELD_WITH(EventEntry, timezone, has_timezone, 15, pb_type::optional | pb_type::svarint),
    PB_FIELD_WITH(EventEntry, uptime, has_uptime, 17, pb_type::optional | pb_type::varint),
    PB_FIELD_WITH(EventEntry, network, has_network, 23, pb_type::optional | pb_type::submessage,
                  NetworkInfo_fields.data()),
});

struct DesktopClientInfo {
  pb_bytes_block* os_version;
  pb_bytes_block* os_full_version;
  pb_bytes_block* build;
  pb_bytes_block* bundle_id;
};
constexpr auto DesktopClientInfo_fields = pb_table<DesktopClientInfo>({
    PB_FIELD(DesktopClientInfo, os_version, 1, heap | pb_type::optional | pb_type::bytes),
    PB_FIELD(DesktopClientInfo, os_full_version, 2, heap | pb_type::optional | pb_type::bytes),
    PB_FIELD(DesktopClientInfo, build, 3, heap | pb_type::optional | pb_type::bytes),
    PB_FIELD(DesktopClientInfo, bundle_id, 7, heap | pb_type::optional | pb_type::bytes),
});

struct ClientInfo {
  bool has_type;
  uint32_t type;
  bool has_desktop;
  DesktopClientInfo desktop;
};
constexpr auto ClientInfo_fields = pb_table<ClientInfo>({
    PB_FIELD_WITH(ClientInfo, type, has_type, 1, pb_type::optional | pb_type::uvarint),
    PB_FIELD_WITH(ClientInfo, desktop, has_desktop, 13, pb_type::optional | pb_type::submessage,
                  DesktopClientInfo_fields.data()),
});

struct SourceRequest {
  bool has_client;
  ClientInfo client;
  bool has_log_source;
  int32_t log_source;
  // Paired with events by PB_FIELD_WITH as the repeated field's element count.
  uint32_t events_count;
  EventEntry* events;
  bool has_time;
  int64_t time;
  bool has_uptime;
  int64_t uptime;
};
constexpr auto SourceRequest_fields = pb_table<SourceRequest>({
    PB_FIELD_WITH(SourceRequest, client, has_client, 1, pb_type::optional | pb_type::submessage,
                  ClientInfo_fields.data()),
    PB_FIELD_WITH(SourceRequest, log_source, has_log_source, 2, pb_type::optional | pb_type::varint),
    PB_FIELD_WITH(SourceRequest, events, events_count, 3, heap | pb_type::repeated | pb_type::submessage,
                  EventEntry_fields.data()),
    PB_FIELD_WITH(SourceRequest, time, has_time, 4, pb_type::optional | pb_type::varint),
    PB_FIELD_WITH(SourceRequest, uptime, has_uptime, 8, pb_type::optional | pb_type::varint),
});

struct BatchRequest {
  uint32_t sources_count;
  SourceRequest* sources;
};
constexpr auto BatchRequest_fields = pb_table<BatchRequest>({
    PB_FIELD_WITH(BatchRequest, sources, sources_count, 1, heap | pb_type::repeated | pb_type::submessage,
                  SourceRequest_fields.data()),
});

// Copies the string's bytes into a new block; the size is narrowed to 32 bits.
pb_bytes_block* block_of(const std::string& bytes) {
  return pb_bytes_block_create(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The same batch of `count` small events in both forms.
struct Batch {
  // The generated message, the source from which the plain structs below are filled.
  benchevents::BatchRequest theirs;
  BatchRequest ours{};
  // libprotobuf's serialisation of the batch: the reference bytes for encode_ours and the input of
  // both decoders.
  std::string bytes;

  explicit Batch(size_t count) {
    // Seeded with the event count, so each batch size gets its own data, identical on every run.
    std::mt19937_64 rng(count);
    benchevents::SourceRequest* source = theirs.add_sources();
    source->mutable_client()->set_client_type(15);
    auto* desktop = source->mutable_client()->mutable_desktop();
    desktop->set_os_version("12.4");
    desktop->set_os_full_version("12.4.0");
    desktop->set_build("1");
    desktop->set_bundle_id("com.example.chat");
    source->set_log_source(1018);
    source->set_request_time(1733990400000);
    source->set_request_uptime(86400000);
    for (size_t i = 0; i < count; ++i) {
      benchevents::EventEntry* event = source->add_events();
      event->set_event_time(1733990400000 + static_cast<int64_t>(i) * 37);
      // Payloads are 24 to 55 bytes of random data.
      std::string payload(24 + rng() % 32, '\0');
      for (char& c : payload) c = static_cast<char>(rng());
      event->set_payload(payload);
      // Only every third event gets a code; has_code is copied from has_event_code below, so
      // presence matches on both sides.
      if (i % 3 == 0) event->set_event_code(static_cast<int32_t>(rng() % 1000));
      event->set_timezone_offset(-18000);
      event->set_event_uptime(86400000 + static_cast<int64_t>(i) * 37);
      if (i % 2 == 0) {
        // Only even events have network info; types run i % 5 - 1, so i = 0 gives -1, i = 2 gives
        // 1 and i = 6 gives 0.
        event->mutable_network()->set_network_type(static_cast<int32_t>(i % 5) - 1);
        event->mutable_network()->set_mobile_subtype(static_cast<uint32_t>(i % 19));
      }
    }

    ours.sources_count = 1;
    // calloc zeroes the struct, so every has_ flag starts false and every pointer null until set
    // below.
    ours.sources = static_cast<SourceRequest*>(std::calloc(1, sizeof(SourceRequest)));
    SourceRequest& s = ours.sources[0];
    // Comma expressions, one statement setting each flag beside its value.
    s.has_client = true, s.client.has_type = true, s.client.type = 15, s.client.has_desktop = true;
    s.client.desktop = {block_of(desktop->os_version()), block_of(desktop->os_full_version()),
                        block_of(desktop->build()), block_of(desktop->bundle_id())};
    s.has_log_source = true, s.log_source = source->log_source();
    s.has_time = true, s.time = source->request_time(), s.has_uptime = true, s.uptime = source->request_uptime();
    s.events_count = static_cast<uint32_t>(count);
    s.events = static_cast<EventEntry*>(std::calloc(count, sizeof(EventEntry)));
    for (size_t i = 0; i < count; ++i) {
      const benchevents::EventEntry& t = source->events(static_cast<int>(i));
      EventEntry& e = s.events[i];
      e.has_time = true, e.time = t.event_time(), e.payload = block_of(t.payload());
      // The code is copied even when absent, as libprotobuf's default; the flag alone decides
      // whether it is encoded.
      e.has_code = t.has_event_code(), e.code = t.event_code();
      e.has_timezone = true, e.timezone = t.timezone_offset(), e.has_uptime = true, e.uptime = t.event_uptime();
      e.has_network = t.has_network();
      // Copied for every event; has_network decides whether the submessage is written.
      e.network = {t.network().has_network_type(), t.network().network_type(), t.network().has_mobile_subtype(),
                   t.network().mobile_subtype()};
    }
    bytes = theirs.SerializeAsString();
  }
  // Releases the plain structs and their blocks through the table; the generated message releases
  // its own.
  ~Batch() { pb_free_message(BatchRequest_fields, &ours); }
};

// Batches are built on first request and cached by count, so the encode and decode benchmarks of
// one count share the same bytes; neither the map nor its batches are ever freed.
Batch& batch(size_t count) {
  static auto* batches = new std::map<size_t, Batch*>;
  Batch*& entry = (*batches)[count];
  if (entry == nullptr) {
    entry = new Batch(count);
  }
  return *entry;
}

void encode_ours(benchmark::State& state) {
  Batch& b = batch(static_cast<size_t>(state.range(0)));
  // Sized to libprotobuf's output, which the byte comparison after the loop expects ours to match.
  std::vector<uint8_t> buffer(b.bytes.size());
  size_t calls = 0;
  for (auto _ : state) {
    // The counter is read just before and after encoding, so only calls made in between are
    // counted.
    size_t before = heap_calls.load(std::memory_order_relaxed);
    size_t size = 0;
    // Sizing runs every iteration, just as libprotobuf's ByteSizeLong does in the loop below.
    pb_encoded_message_size(&size, BatchRequest_fields, &b.ours);
    pb_output_stream stream = pb_output_stream_for_buffer(buffer.data(), size);
    if (!pb_encode_message(&stream, BatchRequest_fields, &b.ours)) {
      state.SkipWithError(pb_error_text(&stream));
    }
    calls += heap_calls.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(buffer.data());
  }
  // Only the last iteration's output is compared, over the length of libprotobuf's bytes.
  if (std::memcmp(buffer.data(), b.bytes.data(), b.bytes.size()) != 0) {
    state.SkipWithError("our bytes differ from libprotobuf's");
  }
  // The average over all iterations: 3000 calls over 1000 iterations shows 3.
  state.counters["heap_calls_per_encode"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes.size()));
}

void encode_libprotobuf(benchmark::State& state) {
  Batch& b = batch(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> buffer(b.bytes.size());
  size_t calls = 0;
  for (auto _ : state) {
    size_t before = heap_calls.load(std::memory_order_relaxed);
    // ByteSizeLong caches submessage sizes that SerializeWithCachedSizesToArray then uses, so it
    // must come first.
    size_t size = b.theirs.ByteSizeLong();
    b.theirs.SerializeWithCachedSizesToArray(buffer.data());
    calls += heap_calls.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(size);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["heap_calls_per_encode"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes.size()));
}

void decode_ours(benchmark::State& state) {
  Batch& b = batch(static_cast<size_t>(state.range(0)));
  const auto* bytes = reinterpret_cast<const uint8_t*>(b.bytes.data());
  for (auto _ : state) {
    // A fresh zeroed message each time, freed inside the loop, so releasing the decoded batch is
    // timed as well.
    BatchRequest message{};
    pb_input_stream stream = pb_input_stream_for_buffer(bytes, b.bytes.size());
    if (!pb_decode_message(&stream, BatchRequest_fields, &message)) {
      state.SkipWithError(pb_error_text(&stream));
    }
    benchmark::DoNotOptimize(message.sources);
    pb_free_message(BatchRequest_fields, &message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes.size()));
}

void decode_libprotobuf(benchmark::State& state) {
  Batch& b = batch(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Declared inside the loop, so its destruction is timed like pb_free_message above.
    benchevents::BatchRequest message;
    if (!message.ParseFromArray(b.bytes.data(), static_cast<int>(b.bytes.size()))) {
      state.SkipWithError("libprotobuf failed to parse");
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes.size()));
}

// The counts give names such as encode_ours/100, which main pairs by exact name.
BENCHMARK(encode_ours)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(encode_libprotobuf)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(decode_ours)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(decode_libprotobuf)->Arg(100)->Arg(1000)->Arg(10000);

} // namespace

int main(int argc, char** argv) {
  // glibc's defaults return freed memory to the system (trimming the heap top, unmapping large blocks) and
  // raise the mmap threshold as blocks come and go, so a decode that frees a large batch pays for page faults
  // in some runs and not in others, depending on what ran before it. Fixed thresholds keep freed memory in the
  // heap for both coders alike.
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  // Fixed thresholds also stop glibc from raising the mmap threshold on its own.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  std::vector<benchsupport::RatioPair> pairs;
  // Builds six pairs, for example encode_ours/100 against encode_libprotobuf/100.
  for (const char* operation : {"encode", "decode"}) {
    for (const char* count : {"100", "1000", "10000"}) {
      pairs.push_back({std::string(operation) + "_ours/" + count, std::string(operation) + "_libprotobuf/" + count});
    }
  }
  // Heap calls per encode show in the counters column of each encode_ours run.
  return benchsupport::runWithRatios(argc, argv, "CPU time per batch against libprotobuf generated code",
                                     std::move(pairs), benchsupport::Measure::CpuTime);
}
