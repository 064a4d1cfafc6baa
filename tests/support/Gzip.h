#pragma once
// gzip with zlib, for checking what the code under test sends and for serving compressed answers.
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// Inflates every gzip member of the input; empty when the input is not valid gzip.
std::optional<std::string> gunzip(std::string_view compressed);
std::string gzipCompress(std::string_view plain);

}  // namespace testsupport
