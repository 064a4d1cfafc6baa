#pragma once
// The feedback mail: a new message to the feedback address in the user's mail program, with a fixed
// subject and a body that ends with the application's version and the system's.
#include <optional>
#include <string>
#include <string_view>

namespace platform::resources {
class Bundle;
}

namespace Mirelon_X {

inline constexpr const char* kFeedbackMailSubject = "Feedback of Mirelon X";
inline constexpr const char* kFeedbackMailBodyPrefix = "\n\n\n=================\nVersion: ";
inline constexpr const char* kUnknownValue = "Unknown";
inline constexpr const char* kFailedToCreateEmailUrl = "Failed to create email URL.";

// A string value of the bundle's information dictionary; "Unknown" when the value is absent or not a
// string.
std::string bundleInfoString(const platform::resources::Bundle& bundle, std::string_view key);
// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"
std::string operatingSystemVersionString();

std::string feedbackMailBody(std::string_view version, std::string_view build, std::string_view system);
// "mailto:<address>?subject=…&body=…" with every character of the subject and the body outside the
// unreserved set percent-encoded, so that "&", "+", "#" or "=" in a version arrive as written. Empty
// when there is no address or it does not make a valid URL.
std::optional<std::string> feedbackMailUrl(std::string_view address, std::string_view subject, std::string_view body);

// Builds the mail for the bundle's version and opens it with the desktop's handler of "mailto" links;
// whether a mail program answers is not known. A URL that cannot be made is reported on standard output.
void sendFeedbackMail(const platform::resources::Bundle& bundle, std::string_view address);

}  // namespace Mirelon_X
