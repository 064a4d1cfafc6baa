#pragma once
// The local word for the settings window, for its title when it has a single pane. The words come from
// the word table among the application's resources ("Preferences/LocalizedTitleWords.json"), one table
// per word, keyed by language code ("zh-CN", "zh-HK" and "zh-TW" for Chinese).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Preferences::Localization {

enum class Identifier {
  preferences = 0,  // the older word
  settings = 1,     // the word the settings window uses
};

// The word in the user's language: the first of the preferred languages that names a language decides,
// else the current locale; the English word when neither names one or the table has no entry for it.
std::string word(Identifier identifier);

// The same with the languages given (tests, and callers that know better than the environment).
// Languages are locale names ("de_DE.UTF-8", "zh_TW") or language tags ("zh-Hant-TW"); "C" and
// "POSIX" name no language.
std::string word(Identifier identifier, const std::vector<std::string>& preferredLanguages,
                 std::string_view currentLocale);

// The user's preferred languages, most preferred first (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
std::vector<std::string> preferredLanguages();

// The language and region of a locale name or language tag; no language for "C", "POSIX" and text
// that does not start with a language code.
struct LocaleParts {
  std::optional<std::string> languageCode;  // lower case
  std::optional<std::string> regionCode;    // upper case letters, or three digits
};
LocaleParts parseLocale(std::string_view name);

}  // namespace Preferences::Localization
