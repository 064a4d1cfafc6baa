/*
 * Turns each AnalyticEvent case into what is reported and reports it. data maps the case to a Data
 * holding its event name. logEvent passes the name and parameters to the analytics entry point,
 * then prints debugDescription, which quotes strings and renders other values through their own
 * description.
 */
#include "Mirelon_X/AnalyticEvent.h"

#include <cstdio>

#include "measurement/core/RIZOderozuri.h"

namespace Mirelon_X {
namespace {

// Backslash-escapes quotes and backslashes and writes a newline as \n. For example, a"b becomes
// "a\"b".
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string rendered(const platform::Value& value) {
  // Non-string values are written unquoted, as the value describes itself.
  return value.isString() ? quoted(value.stringValue()) : value.description();
}

}  // namespace

std::string AnalyticEvent::Data::debugDescription() const {
  std::string text = "AnalyticEvent.Data(name: " + quoted(name) + ", parameters: ";
  // Absent parameters print as nil, and an empty dictionary prints as [:]. Otherwise the pairs
  // follow the dictionary's own iteration order.
  if (!parameters) {
    text += "nil";
  } else if (parameters->empty()) {
    text += "[:]";
  } else {
    text += "[";
    bool first = true;
    for (const auto& [key, value] : *parameters) {
      if (!first) text += ", ";
      first = false;
      text += quoted(key) + ": " + rendered(value);
    }
    text += "]";
  }
  return text + ")";
}

AnalyticEvent::Data AnalyticEvent::data() const {
  switch (value_) {
    case appOpen: return "app_open";
    case openWindowByHotKey: return "open_window_hot_key";
    case goOn: return "go_on";
  }
  return "";  // not reached: every case is listed above
}

void logEvent(AnalyticEvent event) {
  const AnalyticEvent::Data data = event.data();
  RIZOderozuri::logEventWithName(data.name, data.parameters);
  std::printf("%s\n", data.debugDescription().c_str());
  // Whoever reads the output (a terminal, a pipe, a log) sees each event when it happens.
  std::fflush(stdout);
}

}  // namespace Mirelon_X
