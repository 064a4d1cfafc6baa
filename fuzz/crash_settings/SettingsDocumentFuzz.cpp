// Reads arbitrary bytes as a settings document, and checks that whatever is accepted answers every typed
// value within its range; also reads them as the "Retry-After" header the settings download honours.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash-reporter/settings/DZRNetworkResponseHandler.h"
#include "crash-reporter/settings/DZRSettingsDocument.h"

namespace {

// Aborting makes the fuzzer record the input as a crash, with the broken property printed first.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto document = DZRSettingsDocument::parse(text);
  if (document.ok()) {
    // Reads every declared key through the accessor of its declared type. Bool and uint32 results
    // are bounded by their types, so only the double must be checked, and it must be finite.
    for (const auto* key : DZRSettingsDocument::allKeys()) {
      switch (key->type) {
        case DZRSettingsDocument::Type::Bool:
          (void)document->boolValue(*key);
          break;
        case DZRSettingsDocument::Type::UInt32:
          (void)document->uint32Value(*key);
          break;
        case DZRSettingsDocument::Type::Double:
          check(std::isfinite(document->doubleValue(*key)), "double setting not finite");
          break;
      }
    }
    // These section lookups by fixed name only need to return without crashing.
    for (const char* section : {"app", "session", "features", "tamora"}) (void)document->section(section);
    // Problems may number at most one per key plus two.
    check(document->problems().size() <= DZRSettingsDocument::allKeys().size() + 2, "more problems than keys");
  }

  // Only text with no CR or LF is used, since a header value cannot hold a line break.
  if (text.find_first_of("\r\n") == std::string::npos) {
    platform::http::HttpResponse response;
    response.statusCode = 503;
    response.headers.set("Retry-After", text);
    // Whatever the text, the retry delay for a 503 must come out as a finite number of seconds,
    // zero or more.
    const double seconds = DZRNetworkResponseHandler::retryValueForResponse(response);
    check(std::isfinite(seconds) && seconds >= 0, "retry value not a finite, non-negative number");
  }
  return 0;
}
