#pragma once
// The package's own user-visible texts. They live in a resource bundle of their own,
// "KeyboardShortcuts_KeyboardShortcuts.bundle", that the application installs beside its other
// resources: one folder "<language>.lproj" per language with a strings table "Localizable.strings".
//
// The bundle is looked for once per process, in the application's resources folder, then in the folder
// of the executable; without it the process stops with a fatal message, since a program installed
// without it is broken. The language is the first of the user's languages (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG) that the bundle has; a key it lacks comes from the development language, English;
// a key neither has shows as the key itself.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KeyboardShortcuts {

inline constexpr const char* kResourceBundleName = "KeyboardShortcuts_KeyboardShortcuts.bundle";
inline constexpr const char* kDevelopmentLanguage = "en";

// The bundle's folder; found on first use (stopping the process when there is none), then kept.
const std::filesystem::path& resourceBundle();
// The first of the folders that holds the bundle, as the bundle's path.
std::optional<std::filesystem::path> findResourceBundle(const std::vector<std::filesystem::path>& candidates);

// The text of the key in the user's language.
std::string localizedInPackage(std::string_view key);
// The same from a given bundle for the given languages, most preferred first: locale names
// ("de_DE.UTF-8") or language tags ("pt-BR").
std::string localizedInBundle(const std::filesystem::path& bundle, std::string_view key,
                              const std::vector<std::string>& languages);

// The user's languages from the environment, most preferred first.
std::vector<std::string> preferredLanguages();

}  // namespace KeyboardShortcuts
