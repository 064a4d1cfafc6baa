#pragma once
// Requests and responses of the HTTP layer. Header names compare without case, as HTTP wants; the
// order in which fields were set is kept for the wire.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace platform::http {

using Data = Value::Data;

bool equalsIgnoringCase(std::string_view a, std::string_view b);

class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields);

  // Replaces every field of that name (any case) by one field, where the first of them stood.
  void set(std::string name, std::string value);
  // Adds a field even when one of that name exists (response headers may repeat).
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  // The first field of that name.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  bool operator==(const HttpHeaders&) const = default;

 private:
  std::vector<Field> fields_;
};

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  HttpHeaders headers;
  // The body: the bytes, or a file streamed as the body when bodyFile is set (then body is ignored).
  Data body;
  std::optional<std::filesystem::path> bodyFile;
  // The whole exchange (connecting, sending, receiving) must finish within this many seconds.
  double timeoutSeconds = 60;
};

struct HttpResponse {
  long statusCode = 0;
  HttpHeaders headers;
  std::string url;  // the URL that answered
  // Where a redirect response points, resolved against url; empty for other responses.
  std::optional<std::string> redirectUrl;

  // The "Content-Length" the server announced, -1 when it announced none.
  std::int64_t expectedContentLength() const;
};

// What a transfer ends with: a complete response and its body, or an error (never both: a body that
// was cut off after the headers is an error, not a short success).
struct HttpResult {
  std::optional<HttpResponse> response;
  Data body;
  std::optional<Error> error;
};

}  // namespace platform::http
