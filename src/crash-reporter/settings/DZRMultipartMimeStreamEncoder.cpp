/*
 * Builds a multipart/form-data body on an output stream. encode opens the stream, writes a
 * MIME-Version line, lets the caller's block add text and file parts, then writes the closing
 * delimiter and closes the stream. Each part starts with "--" and the boundary. Every write the
 * stream fully accepts adds to length_, which becomes the Content-Length value, so that header
 * must be read only after encoding has ended. populateRequest keeps this order for an in-memory
 * body.
 */
#include "crash-reporter/settings/DZRMultipartMimeStreamEncoder.h"

#include "crash-reporter/capture/DZRFile.h"
#include "crash-reporter/capture/DZRSupport.h"
#include "platform/files/Files.h"
#include "platform/foundation/Format.h"

namespace {

// A name goes between double quotes in a header line: a quote or a line break in it would end the
// header early and let the name forge headers or parts of its own, so those are percent-encoded the
// way browsers encode form field names.
std::string quotedHeaderSafe(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

}  // namespace

// The headers are set only after encode returns, because length_ is final only once the footer is
// written. Clearing bodyFile leaves the encoded bytes as the request's only body.
void DZRMultipartMimeStreamEncoder::populateRequest(platform::http::HttpRequest& request, const Block& block) {
  DZRMemoryOutputStream stream;
  DZRMultipartMimeStreamEncoder encoder(stream, generateBoundary());
  encoder.encode(block);
  request.headers.set("Content-Type", encoder.contentTypeHTTPHeaderValue());
  request.headers.set("Content-Length", encoder.contentLengthHTTPHeaderValue());
  request.body = stream.bytes();
  request.bodyFile.reset();
}

std::string DZRMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(std::string_view boundary) {
  return platform::format("multipart/form-data; boundary=%@", boundary);
}

std::string DZRMultipartMimeStreamEncoder::generateBoundary() { return DZRGenerateUUID(); }

// An empty boundary is replaced by a fresh one from generateBoundary.
DZRMultipartMimeStreamEncoder::DZRMultipartMimeStreamEncoder(DZROutputStream& stream, std::string boundary)
    : boundary_(boundary.empty() ? generateBoundary() : std::move(boundary)), outputStream_(stream) {}

void DZRMultipartMimeStreamEncoder::encode(const Block& block) {
  beginEncoding();
  // A null block gives a body with only the MIME-Version line and the closing delimiter.
  if (block) block(*this);
  endEncoding();
}

std::string DZRMultipartMimeStreamEncoder::contentTypeHTTPHeaderValue() const {
  return contentTypeHTTPHeaderValueWithBoundary(boundary_);
}

std::string DZRMultipartMimeStreamEncoder::contentLengthHTTPHeaderValue() const {
  return std::to_string(length_);
}

void DZRMultipartMimeStreamEncoder::beginEncoding() {
  // Resetting the count lets one encoder encode again. The 19-byte MIME-Version line is the first
  // thing counted.
  length_ = 0;
  outputStream_.open();
  writeData(headerData());
}

void DZRMultipartMimeStreamEncoder::endEncoding() {
  writeData(footerData());
  outputStream_.close();
}

std::string DZRMultipartMimeStreamEncoder::headerData() const { return "MIME-Version: 1.0\r\n"; }

// The closing delimiter is six bytes longer than the boundary: two dashes before it, two after it,
// then CRLF.
std::string DZRMultipartMimeStreamEncoder::footerData() const { return platform::format("--%@--\r\n", boundary_); }

void DZRMultipartMimeStreamEncoder::addFileData(const std::vector<std::uint8_t>& data, std::string_view fileName,
                                                const std::optional<std::string>& mimeType,
                                                std::string_view fieldName) {
  // Parts that would be empty or unnamed are logged and left out, so nothing reaches the stream
  // for them.
  if (data.empty()) {
    DZRErrorLog("Unable to MIME encode data with zero length (%@)", fieldName);
    return;
  }
  if (fieldName.empty() || fileName.empty()) {
    DZRErrorLog("name (%@) or fieldname (%@) is invalid", fieldName, fileName);
    return;
  }
  writeData(platform::format("--%@\r\nContent-Disposition: form-data; name=\"%@\"; filename=\"%@\"\r\n", boundary_,
                             quotedHeaderSafe(fieldName), quotedHeaderSafe(fileName)));
  // An explicit type is escaped like the names, since it also ends up in a header line. Without
  // one, the part is declared as raw octets.
  if (mimeType && !mimeType->empty()) {
    writeData(platform::format("Content-Type: %@\r\n", quotedHeaderSafe(*mimeType)));
    writeData("Content-Transfer-Encoding: binary\r\n\r\n");
  } else {
    writeData("Content-Type: application/octet-stream\r\n\r\n");
  }
  writeData(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  // This CRLF separates the raw bytes from the next delimiter or the footer.
  writeData("\r\n");
}

void DZRMultipartMimeStreamEncoder::addValue(const std::optional<platform::Value>& value, std::string_view fieldName) {
  if (!value || value->isNull() || fieldName.empty()) {
    DZRErrorLog("name (%@) or value (%@) is invalid", fieldName,
                value ? value->description() : std::string("(null)"));
    return;
  }
  writeData(platform::format("--%@\r\nContent-Disposition: form-data; name=\"%@\"\r\n", boundary_,
                             quotedHeaderSafe(fieldName)));
  writeData("Content-Type: text/plain\r\n\r\n");
  // Strings go out as their raw text; any other value goes out as its description.
  writeData(platform::format("%@\r\n", value->isString() ? *value->string() : value->description()));
}

void DZRMultipartMimeStreamEncoder::addFile(const std::filesystem::path& file, std::string_view fileName,
                                            const std::optional<std::string>& mimeType, std::string_view fieldName) {
  auto contents = platform::files::readFile(file);
  std::vector<std::uint8_t> data;
  // An unreadable file leaves data empty, so addFileData logs and adds no part.
  if (contents) data.assign(contents->begin(), contents->end());
  addFileData(data, fileName, mimeType, fieldName);
}

bool DZRMultipartMimeStreamEncoder::writeBytes(const std::uint8_t* bytes, std::size_t length) {
  long written = outputStream_.write(bytes, length);
  if (written < 0 || static_cast<std::size_t>(written) != length) {
    DZRErrorLog("Failed to write bytes to stream");
    return false;
  }
  // The count grows only after the stream accepted every byte; a short or failed write adds
  // nothing.
  length_ += length;
  return true;
}

void DZRMultipartMimeStreamEncoder::writeData(std::string_view data) {
  // Empty input never reaches the stream. As in writeBytes, only full writes are counted, but here
  // a failure is only logged.
  if (data.empty()) return;
  long written = outputStream_.write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  if (written < 0 || static_cast<std::size_t>(written) != data.size()) {
    DZRErrorLog("Failed to write data to stream");
    return;
  }
  length_ += data.size();
}
