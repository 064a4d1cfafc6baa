#pragma once
// Writes a multipart/form-data body (text values and file parts) to an output stream, counting the
// bytes written so the caller can announce the body's length.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash-reporter/settings/DZROutputStream.h"
#include "platform/foundation/Value.h"
#include "platform/http/HttpMessage.h"

class DZRMultipartMimeStreamEncoder {
 public:
  using Block = std::function<void(DZRMultipartMimeStreamEncoder& encoder)>;

  // Encodes into memory with a new boundary and sets the request's body, "Content-Type" and
  // "Content-Length".
  static void populateRequest(platform::http::HttpRequest& request, const Block& block);
  static std::string contentTypeHTTPHeaderValueWithBoundary(std::string_view boundary);
  static std::string generateBoundary();

  // An empty boundary means a generated one. The stream must outlive the encoder.
  DZRMultipartMimeStreamEncoder(DZROutputStream& stream, std::string boundary = {});

  void encode(const Block& block);
  std::string contentTypeHTTPHeaderValue() const;
  std::string contentLengthHTTPHeaderValue() const;
  void beginEncoding();
  void endEncoding();
  std::string headerData() const;
  std::string footerData() const;

  void addFileData(const std::vector<std::uint8_t>& data, std::string_view fileName,
                   const std::optional<std::string>& mimeType, std::string_view fieldName);
  // A missing or null value is refused; numbers and bools are written as their JSON text.
  void addValue(const std::optional<platform::Value>& value, std::string_view fieldName);
  void addFile(const std::filesystem::path& file, std::string_view fileName,
               const std::optional<std::string>& mimeType, std::string_view fieldName);

  bool writeBytes(const std::uint8_t* bytes, std::size_t length);
  void writeData(std::string_view data);

  std::uint64_t length() const { return length_; }
  const std::string& boundary() const { return boundary_; }

 private:
  std::uint64_t length_ = 0;
  std::string boundary_;
  DZROutputStream& outputStream_;
};
