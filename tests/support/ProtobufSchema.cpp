/*
 * Checks protobuf bytes against a mirror schema by running protoc --decode with the .proto file
 * found under TEST_SOURCE_DIR. A non-zero exit, any stderr output, or a field printed by number
 * adds a gtest failure and yields nullopt. decodedProtobufBody inflates a gzip body first, and
 * stringFields turns protoc's escaped string literals in the text back into raw bytes.
 */
#include "support/ProtobufSchema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/ChildProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/StandInWorld.h"

namespace testsupport {

std::optional<std::string> decodeMessage(const std::string& bytes, const MessageType& type) {
  const std::filesystem::path proto = std::filesystem::path(TEST_SOURCE_DIR) / type.protoFile;
  ProcessOptions options;
  options.stdinData = bytes;
  // The proto file's own directory is the include path, so its imports resolve beside it.
  const auto result = runProcess({PROTOC_EXECUTABLE, "--decode=" + type.name, "-I", proto.parent_path().string(),
                                  proto.string()},
                                 options);
  // protoc prints a field the schema does not know, or knows with another wire type, under its number; a
  // field it knows always under its name. It warns on stderr of a missing required field, and of a string
  // field that is not UTF-8.
  static const std::regex unknownField("(^|\\n) *[0-9]+(: | \\{)");
  std::string problem;
  if (!result.exitedWith(0)) {
    problem = "protoc refused the bytes";
  } else if (!result.err.empty()) {
    problem = "protoc warned";
  } else if (std::regex_search(result.out, unknownField)) {
    problem = "the bytes hold fields the schema does not know (by number)";
  }
  if (problem.empty()) return result.out;
  ADD_FAILURE() << "reading " << bytes.size() << " bytes as " << type.name << " (" << type.protoFile
                << "): " << problem << "\n"
                << result.describe();
  return std::nullopt;
}

std::optional<std::string> decodedProtobufBody(const HttpRequest& request, const MessageType& type) {
  // The first two bytes are gzip's magic; a body shorter than two bytes goes to protoc unchanged.
  const bool gzip = request.body.size() >= 2 && request.body[0] == '\x1f' && request.body[1] == '\x8b';
  if (!gzip) return decodeMessage(request.body, type);
  const auto plain = gzipDecompressed(request.body);
  if (!plain) {
    ADD_FAILURE() << "gzip -d refused the body of " << request.method << " " << request.target;
    return std::nullopt;
  }
  return decodeMessage(*plain, type);
}

std::vector<std::string> stringFields(const std::string& text, const std::string& field) {
  std::vector<std::string> values;
  const std::string lead = field + ": \"";
  // Each search resumes one character past the last match.
  for (std::size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
    const std::size_t lineStart = text.rfind('\n', at);
    const std::size_t indentFrom = lineStart == std::string::npos ? 0 : lineStart + 1;
    // Searching "name" also matches inside "event_name: \"x\"", where the line's first non-space
    // character is the 'e' and not the match, so that hit is skipped.
    if (text.find_first_not_of(' ', indentFrom) != at) continue;  // the name ends another field's name
    std::string value;
    std::size_t i = at + lead.size();
    auto octal = [&](char c) { return c >= '0' && c <= '7'; };
    // The value ends at the first unescaped quote, or at the end of the text when there is none.
    while (i < text.size() && text[i] != '"') {
      // A backslash that is the text's last character is kept as it is.
      if (text[i] != '\\' || i + 1 >= text.size()) {
        value += text[i++];
        continue;
      }
      const char escaped = text[i + 1];
      i += 2;
      switch (escaped) {
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        default:
          if (octal(escaped)) {
            int code = escaped - '0';
            // Reads up to three octal digits: "\101" gives 1*64 + 0*8 + 1 = 65, the byte 'A'.
            for (int digits = 1; digits < 3 && i < text.size() && octal(text[i]); ++digits) {
              code = code * 8 + (text[i++] - '0');
            }
            value += static_cast<char>(code);
          } else {
            value += escaped;  // \" \' \\ stand for themselves
          }
      }
    }
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace testsupport
