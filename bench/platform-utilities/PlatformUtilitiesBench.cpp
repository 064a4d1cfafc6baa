// The main of the platform utilities' benchmarks: gzip against one-shot zlib calls on the same bytes, and
// the guarded dictionary against a plain map behind a mutex. Prints ours / baseline for each pair, in CPU
// time per operation: on a shared machine wall time mostly measures the neighbours.
#include "RatioReporter.h"

int main(int argc, char** argv) {
  return benchsupport::runWithRatios(
      argc, argv, "platform utilities against one-shot zlib and a mutex-guarded map",
      {{"BM_Gzip_DUU/0", "BM_Gzip_ZlibBaseline/0"},
       {"BM_Gzip_DUU/1", "BM_Gzip_ZlibBaseline/1"},
       {"BM_Inflate_DUU/0", "BM_Inflate_ZlibBaseline/0"},
       {"BM_Inflate_DUU/1", "BM_Inflate_ZlibBaseline/1"},
       {"BM_Dictionary_DUU", "BM_Dictionary_MutexMapBaseline"},
       {"BM_Dictionary_DUU_4Threads", "BM_Dictionary_MutexMapBaseline_4Threads"}},
      benchsupport::Measure::CpuTime);
}
