// 1,000 sequential small requests to a loopback server per iteration:
//   - baselines: raw libcurl easy calls on one reused handle (keep-alive, as our transport keeps it): a GET,
//     and a POST of the same gzip-compressed 64 bytes with the same body headers as the client's POST;
//   - ours: the curl transport (the request goes out from start, the answer is read and the completion
//     runs on the transport's thread), and the network client's GET and gzip POST (session, redirect
//     rule, completion hop to a serial queue).
// Prints ratio ours / baseline at the end. The gzip POST is also compared with the GET baseline, as it
// always was; the POST baseline is the like-for-like one (the client must compress every payload).
// Times here are mostly thread wake-ups: the baselines make two per request (client to server and
// back), the transport three, the client four (its handler's queue). On a virtual machine a wake-up of a
// sleeping thread on another CPU costs tens of microseconds, so the wall-clock ratios depend on where
// the scheduler puts the threads; pin to one CPU (taskset -c N) to compare the work itself.
#include <benchmark/benchmark.h>

#include "Latch.h"
#include "RatioReporter.h"
#include <curl/curl.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform-utilities/DUUNetwork.h"
#include "platform/http/CurlTransport.h"
#include "platform/reachability/HostReachability.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempXdg.h"

namespace {

constexpr int kRequests = 1000;

testsupport::LoopbackHttpServer& server() {
  static auto* shared = [] {
    auto* s = new testsupport::LoopbackHttpServer;
    s->respond("/small", testsupport::HttpResponse::text(200, "ok"));
    return s;
  }();
  return *shared;
}

using benchsupport::Latch;

std::size_t discard(char*, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(size * count, '.');
  return size * count;
}

void BM_Http1000_RawCurlEasy(benchmark::State& state) {
  const std::string url = server().url("/small");
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      body.clear();
      if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("request failed");
    }
  }
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations() * kRequests);
}

// Compresses each request's payload as the client must, with one reused compressor (the cheapest way
// zlib offers), and sends it with the client's body headers.
void BM_Http1000_RawCurlEasyGzipPost(benchmark::State& state) {
  const std::string url = server().url("/small");
  const std::string payload(64, 'e');
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string compressed;
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  headers = curl_slist_append(headers, "Content-Encoding: gzip");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      deflateReset(&stream);
      compressed.resize(deflateBound(&stream, payload.size()));
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
      stream.avail_in = static_cast<uInt>(payload.size());
      stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
      stream.avail_out = static_cast<uInt>(compressed.size());
      if (deflate(&stream, Z_FINISH) != Z_STREAM_END) state.SkipWithError("compression failed");
      compressed.resize(compressed.size() - stream.avail_out);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(compressed.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, compressed.data());
      body.clear();
      if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("request failed");
    }
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  deflateEnd(&stream);
  state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_Http1000_CurlTransport(benchmark::State& state) {
  platform::http::CurlTransport transport;
  platform::http::HttpRequest request;
  request.url = server().url("/small");
  Latch latch;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      bool ok = false;
      transport.start(request, [&](platform::http::HttpResult result) {
        ok = !result.error;
        latch.open();
      });
      latch.waitAndClose();
      if (!ok) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

void runClient(benchmark::State& state, bool post) {
  testsupport::TempXdg xdg;
  platform::reachability::setInjectedFlags(platform::reachability::kFlagReachable);
  auto network = DUUNetwork::initWithReachabilityHost("127.0.0.1");
  const auto queue = platform::dispatch::Queue::serial("bench.http.handlers");
  const std::string url = server().url("/small");
  const platform::Value::Data payload(64, 'e');
  Latch latch;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      bool ok = false;
      auto handler = [&](const auto&, const auto&, const std::optional<platform::Error>& error) {
        ok = !error;
        latch.open();
      };
      if (post) {
        network->postURL(url, payload, queue, false, handler);
      } else {
        network->getURL(url, std::nullopt, queue, false, handler);
      }
      latch.waitAndClose();
      if (!ok) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_Http1000_NetworkGet(benchmark::State& state) { runClient(state, false); }
void BM_Http1000_NetworkGzipPost(benchmark::State& state) { runClient(state, true); }

BENCHMARK(BM_Http1000_RawCurlEasy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Http1000_RawCurlEasyGzipPost)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Http1000_CurlTransport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Http1000_NetworkGet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Http1000_NetworkGzipPost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return benchsupport::runWithRatios(argc, argv, "time per 1,000 requests against raw libcurl easy calls",
                                     {{"BM_Http1000_CurlTransport", "BM_Http1000_RawCurlEasy"},
                                      {"BM_Http1000_NetworkGet", "BM_Http1000_RawCurlEasy"},
                                      {"BM_Http1000_NetworkGzipPost", "BM_Http1000_RawCurlEasy"},
                                      {"BM_Http1000_NetworkGzipPost", "BM_Http1000_RawCurlEasyGzipPost"}});
}
