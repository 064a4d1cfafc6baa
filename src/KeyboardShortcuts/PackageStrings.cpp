/*
 * Looks up the package's localized strings. The resource bundle is found once per process. The
 * user's locale names become candidate ".lproj" folder names. Each language's Localizable.strings
 * is parsed at most once into a cache shared under a mutex. localizedInBundle searches the first
 * candidate language whose table loads, then the development language table, and otherwise returns
 * the key unchanged.
 */
#include "KeyboardShortcuts/PackageStrings.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "KeyboardShortcuts/StringsFile.h"
#include "platform/process/ProcessInfo.h"
#include "platform/resources/Bundle.h"

namespace KeyboardShortcuts {
namespace {

constexpr const char* kTableFile = "Localizable.strings";
// Tables larger than 1 MiB are refused with a warning instead of being read.
constexpr std::uintmax_t kMaximumTableSize = 1 << 20;

[[noreturn]] void fatalError(const char* message) {
  std::fprintf(stderr, "Fatal error: %s\n", message);
  // Flushed before abort so the message reaches stderr.
  std::fflush(stderr);
  std::abort();
}

// "de_DE.UTF-8" → "de-DE", "sr@latin" → "sr", "pt-BR" stays: the form of the bundle's folder names.
std::string lprojName(std::string_view language) {
  // For "de_DE.UTF-8", find_first_of gives 5, leaving "de_DE", which becomes "de-DE"; with neither
  // character present, npos keeps the whole string.
  std::string name(language.substr(0, language.find_first_of(".@")));
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

// The languages to try in order: each one as given, then its language alone ("de-DE", then "de").
std::vector<std::string> candidateLanguages(const std::vector<std::string>& languages) {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    // "C" and "POSIX" name no translation; duplicates are skipped, so ["de_DE", "de_AT"] yields
    // de-DE, de, de-AT.
    if (name.empty() || name == "C" || name == "POSIX") return;
    for (const auto& existing : out) {
      if (existing == name) return;
    }
    out.push_back(name);
  };
  for (const auto& language : languages) {
    const std::string name = lprojName(language);
    add(name);
    // A name without '-' gives itself back here, and add rejects it as a duplicate.
    add(name.substr(0, name.find('-')));
  }
  return out;
}

class Tables {
 public:
  // The table of one language of the bundle; none when the bundle has no such language or its table is
  // unreadable.
  const StringsTable* table(const std::filesystem::path& bundle, const std::string& language) {
    // Pointers handed out stay valid after unlocking, because std::map nodes never move and
    // entries are never erased.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto key = (bundle / (language + ".lproj")).string();
    auto it = tables_.find(key);
    // Failed loads are cached as nullopt too, so a missing or damaged table is not read again.
    if (it == tables_.end()) it = tables_.emplace(key, load(bundle / (language + ".lproj") / kTableFile)).first;
    return it->second ? &*it->second : nullptr;
  }

 private:
  static std::optional<StringsTable> load(const std::filesystem::path& file) {
    std::error_code error;
    // A language folder without a table is silently absent, with no warning.
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > kMaximumTableSize) {
      g_warning("the strings table %s is unreadable or too large", file.c_str());
      return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto table = parseStringsFile(text.str());
    if (!table) g_warning("the strings table %s is damaged and is not used", file.c_str());
    return table;
  }

  std::mutex mutex_;
  std::map<std::string, std::optional<StringsTable>> tables_;
};

Tables& tables() {
  static auto* t = new Tables;
  return *t;
}

}  // namespace

std::optional<std::filesystem::path> findResourceBundle(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& folder : candidates) {
    // An empty folder is skipped, because appending to it would give a path relative to the
    // working directory.
    if (folder.empty()) continue;
    const auto bundle = folder / kResourceBundleName;
    std::error_code error;
    // The error_code overload makes an unreadable folder count as not found instead of throwing.
    if (std::filesystem::is_directory(bundle, error)) return bundle;
  }
  return std::nullopt;
}

const std::filesystem::path& resourceBundle() {
  // A function-local static, so the search runs once even with concurrent first calls.
  static const auto* bundle = [] {
    std::vector<std::filesystem::path> candidates{platform::resources::Bundle::main().resourcePath()};
    const auto executable = platform::process::executablePath();
    if (!executable.empty()) candidates.push_back(executable.parent_path());
    auto found = findResourceBundle(candidates);
    if (!found) fatalError("unable to find bundle named KeyboardShortcuts_KeyboardShortcuts");
    return new std::filesystem::path(std::move(*found));
  }();
  return *bundle;
}

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  // GLib returns a NULL-terminated list, which usually ends with "C"; candidateLanguages drops
  // that entry.
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) out.emplace_back(*name);
  return out;
}

std::string localizedInBundle(const std::filesystem::path& bundle, std::string_view key,
                              const std::vector<std::string>& languages) {
  std::vector<const StringsTable*> lookIn;
  for (const auto& language : candidateLanguages(languages)) {
    if (const StringsTable* table = tables().table(bundle, language)) {
      lookIn.push_back(table);
      // Only the first language that has a table is used; its missing keys fall through to the
      // development table.
      break;
    }
  }
  if (const StringsTable* development = tables().table(bundle, kDevelopmentLanguage)) lookIn.push_back(development);
  for (const StringsTable* table : lookIn) {
    if (auto it = table->find(key); it != table->end()) return it->second;
  }
  // A key found in neither table is shown as the key text itself.
  return std::string(key);
}

std::string localizedInPackage(std::string_view key) {
  return localizedInBundle(resourceBundle(), key, preferredLanguages());
}

}  // namespace KeyboardShortcuts
