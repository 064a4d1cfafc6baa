/*
 * Decoding accepts only a string value; any other value gives an error in the identifier's domain
 * with code 1 and the description below.
 */
#include "Preferences/Settings.h"

namespace Preferences::Settings {

platform::Result<PaneIdentifier> PaneIdentifier::decode(const platform::Value& value) {
  if (const auto* raw = value.string()) return PaneIdentifier(*raw);
  return platform::Error::withDescription("Preferences.Settings.PaneIdentifier", 1,
                                          "a pane identifier is encoded as a single string");
}

}  // namespace Preferences::Settings
