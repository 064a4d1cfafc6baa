/*
 * Chooses the title word for the user's language from one of two word tables. Both tables are read
 * once from a JSON resource, and each keeps an English entry, with English alone used when the
 * resource is missing or unreadable. The language is the first preferred language name that parses
 * to a language code, otherwise the current LC_MESSAGES locale. Chinese is keyed by region, every
 * other language by its code alone, and a code missing from the table falls back to English.
 */
#include "Preferences/Localization.h"

#include <glib.h>

#include <clocale>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/foundation/ValueJson.h"
#include "platform/resources/Bundle.h"

namespace Preferences::Localization {
namespace {

constexpr const char* kWordTableResource = "LocalizedTitleWords";
constexpr const char* kWordTableFolder = "Preferences";

using WordTable = std::map<std::string, std::string, std::less<>>;

struct WordTables {
  WordTable preferences;
  WordTable settings;
};

// The English words stand in for a table the resources do not have, so the title always reads.
WordTables englishOnly() { return {{{"en", "Preferences"}}, {{"en", "Settings"}}}; }

// Starts from the English entry, so the table always has "en". A non-empty string in the JSON
// overrides it, and non-string or empty values are skipped. A missing or non-object table gives
// English alone.
WordTable readTable(const platform::Value& tables, const char* name, const char* english) {
  WordTable table{{"en", english}};
  const auto* dict = tables.dict();
  const auto found = dict ? dict->find(name) : platform::Value::Dict::const_iterator{};
  if (!dict || found == dict->end() || !found->second.dict()) return table;
  for (const auto& [key, word] : *found->second.dict()) {
    if (const auto* text = word.string(); text && !text->empty()) table[key] = *text;
  }
  return table;
}

WordTables loadTables() {
  const auto path = platform::resources::Bundle::main().pathForResource(kWordTableResource, "json", kWordTableFolder);
  if (!path) {
    g_warning("the settings title words are missing from the resources; using English");
    return englishOnly();
  }
  std::ifstream file(*path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const auto parsed = platform::parseJson(text.str());
  if (!parsed) {
    g_warning("the settings title words cannot be read (%s); using English", parsed.error().description().c_str());
    return englishOnly();
  }
  return {readTable(*parsed, "preferences", "Preferences"), readTable(*parsed, "settings", "Settings")};
}

const WordTables& tables() {
  // Loaded on first use and never destroyed, so the tables stay usable even while static objects
  // are torn down; the function-local static makes the first load happen once.
  static const auto* loaded = new WordTables(loadTables());
  return *loaded;
}

bool allLetters(std::string_view text) {
  for (char c : text) {
    if (!g_ascii_isalpha(c)) return false;
  }
  // An empty string counts as neither all letters nor all digits.
  return !text.empty();
}

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (!g_ascii_isdigit(c)) return false;
  }
  return !text.empty();
}

// Changes ASCII letters only and leaves every other byte as it is.
std::string changeCase(std::string_view text, bool upper) {
  std::string result(text);
  for (auto& c : result) c = upper ? g_ascii_toupper(c) : g_ascii_tolower(c);
  return result;
}

}  // namespace

// Example: "pt_BR.UTF-8" is cut to "pt_BR", which splits into "pt" and "BR" and gives language
// "pt" and region "BR". "zh-Hant-TW" skips the four-letter "Hant" and takes "TW"; "C" is too short
// and gives nothing.
LocaleParts parseLocale(std::string_view name) {
  // "ll_RR.codeset@modifier" or "ll-Script-RR": the codeset and modifier say nothing about the language.
  name = name.substr(0, name.find_first_of(".@"));
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    const auto separator = name.find_first_of("_-");
    parts.push_back(name.substr(0, separator));
    name = separator == std::string_view::npos ? std::string_view() : name.substr(separator + 1);
  }
  LocaleParts result;
  // The first part must be two or three letters, or neither code is set.
  if (parts.empty() || !allLetters(parts[0]) || parts[0].size() < 2 || parts[0].size() > 3) return result;
  result.languageCode = changeCase(parts[0], false);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto part = parts[i];
    // The first later part that is two letters or three digits becomes the region, such as "US" or
    // "419".
    if ((part.size() == 2 && allLetters(part)) || (part.size() == 3 && allDigits(part))) {
      result.regionCode = changeCase(part, true);
      break;
    }
  }
  return result;
}

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> languages;
  // GLib returns the names in order of preference and ends the list with "C", which never parses,
  // so the fallback to the current locale is still reached when no name gives a language.
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) languages.emplace_back(*name);
  return languages;
}

std::string word(Identifier identifier) {
  const char* current = std::setlocale(LC_MESSAGES, nullptr);
  return word(identifier, preferredLanguages(), current ? current : "");
}

std::string word(Identifier identifier, const std::vector<std::string>& languages, std::string_view currentLocale) {
  const auto& table = identifier == Identifier::preferences ? tables().preferences : tables().settings;
  // at() cannot throw, because readTable and englishOnly both put "en" in each table.
  const std::string english = table.at("en");

  std::optional<LocaleParts> chosen;
  for (const auto& language : languages) {
    auto parts = parseLocale(language);
    if (parts.languageCode) {
      chosen = std::move(parts);
      break;
    }
  }
  if (!chosen) chosen = parseLocale(currentLocale);
  if (!chosen->languageCode) return english;

  std::string key = *chosen->languageCode;
  // Only Chinese looks at the region: the other regional entries of the table are never chosen.
  if (key == "zh") {
    const std::string region = chosen->regionCode.value_or("");
    // "zh_TW" gives "zh-TW", while "zh_SG" or a name with no region falls to "zh-CN".
    key = region == "HK" ? "zh-HK" : region == "TW" ? "zh-TW" : "zh-CN";
  }
  const auto found = table.find(key);
  // A language absent from the table, say "fr" with no "fr" entry, gets the English word.
  return found != table.end() ? found->second : english;
}

}  // namespace Preferences::Localization
