#pragma once
// The events of measurement bundles as protoc prints them by their schema (ProtobufSchema.h): an event's own
// fields apart from its parameters' and its bundle's, which share field names with them ("name").
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/ProtobufSchema.h"

namespace testsupport {

// An event of a decoded batch or bundle: its own name and the time it was logged (ms since 1970; -1 when it
// has none), its text as protoc prints an event alone (its own fields at the start of a line, its
// parameters' a level in), and where the bundle holding it starts in the text.
struct DecodedEvent {
  std::string name;
  std::int64_t timestampMillis = -1;
  std::string text;
  std::size_t bundleStart = 0;
};

// The events of a decoded batch or bundle (or of batches one after the other), in order.
inline std::vector<DecodedEvent> decodedEvents(const std::string& text) {
  std::vector<DecodedEvent> events;
  std::size_t bundleStart = 0;
  std::size_t indent = std::string::npos;  // the open event's; npos while none is
  for (std::size_t at = 0, end = 0; at < text.size(); at = end + 1) {
    end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    const std::size_t depth = line.find_first_not_of(' ');
    if (depth == std::string::npos) continue;
    if (line == "bundles {") {
      bundleStart = at;
    } else if (indent == std::string::npos) {
      if (line.compare(depth, std::string::npos, "events {") == 0) {
        indent = depth;
        events.push_back({"", -1, "", bundleStart});
      }
    } else if (depth == indent) {
      indent = std::string::npos;  // its closing brace
    } else {
      const std::string own = line.substr(indent + 2);
      if (depth == indent + 2) {
        static const std::string time = "timestamp_millis: ";
        if (own.compare(0, time.size(), time) == 0) events.back().timestampMillis = std::stoll(own.substr(time.size()));
        if (events.back().name.empty()) {
          for (const auto& name : stringFields(own, "name")) events.back().name = name;
        }
      }
      events.back().text += own + "\n";
    }
  }
  return events;
}

inline std::vector<std::string> eventNames(const std::string& text) {
  std::vector<std::string> names;
  for (auto& event : decodedEvents(text)) names.push_back(std::move(event.name));
  return names;
}

// The last event of that name in the decoded text.
inline std::optional<DecodedEvent> lastEventNamed(const std::string& text, const std::string& name) {
  std::optional<DecodedEvent> last;
  for (auto& event : decodedEvents(text)) {
    if (event.name == name) last = std::move(event);
  }
  return last;
}

// Whether the decoded text holds those whole lines, one after the other.
inline bool hasLines(const std::string& text, const std::string& lines) {
  return ("\n" + text).find("\n" + lines + "\n") != std::string::npos;
}

}  // namespace testsupport
