/*
 * Builds a mailto URL for feedback from bundle info and host system details and hands it to the
 * desktop's default mailto handler. feedbackMailUrl escapes subject and body fully and keeps the
 * address as written, rejecting the whole URL when the address has a character unfit for a URL
 * path or the result is not a valid URI; sendFeedbackMail then prints one line and stops.
 */
#include "Mirelon_X/FeedbackMail.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "platform/process/HostInfo.h"
#include "platform/resources/Bundle.h"

namespace Mirelon_X {
namespace {

std::string escaped(std::string_view text, const char* allowed) {
  // With nullptr as the allowed set only unreserved characters stay unescaped; a null result
  // becomes an empty string.
  char* escapedText = g_uri_escape_string(std::string(text).c_str(), allowed, FALSE);
  std::string result = escapedText ? escapedText : "";
  g_free(escapedText);
  return result;
}

// An address that can stand as a mailto URL's path as it is: URI path characters, without "/".
bool isUsableAddress(std::string_view address) {
  if (address.empty()) return false;
  for (unsigned char c : address) {
    if (c == 0 || (!g_ascii_isalnum(c) && !std::strchr("-._~!$&'()*+,;=:@%", c))) return false;
  }
  return true;
}

}  // namespace

std::string bundleInfoString(const platform::resources::Bundle& bundle, std::string_view key) {
  const platform::Value* value = bundle.infoValue(key);
  return value && value->isString() ? value->stringValue() : kUnknownValue;
}

std::string operatingSystemVersionString() {
  const auto system = platform::process::operatingSystem();
  const auto kernel = platform::process::kernel();
  std::string text = system.prettyName.empty() ? system.name : system.prettyName;
  // With an empty pretty name, name "Alpha", empty kernel name and release "1.2" the text is
  // "Alpha, Linux 1.2"; an empty release adds nothing.
  if (!kernel.release.empty()) text += ", " + (kernel.name.empty() ? std::string("Linux") : kernel.name) + " " + kernel.release;
  return text;
}

std::string feedbackMailBody(std::string_view version, std::string_view build, std::string_view system) {
  std::string body = kFeedbackMailBodyPrefix;
  body += version;
  // No space precedes the build: version "1.0" and build "7" give "Version: 1.0(7)", then a
  // "System: " line.
  body += "(";
  body += build;
  body += ")\nSystem: ";
  body += system;
  return body;
}

std::optional<std::string> feedbackMailUrl(std::string_view address, std::string_view subject, std::string_view body) {
  // The address is configuration and goes in as it is; the values keep nothing but unreserved characters.
  const std::string url = "mailto:" + std::string(address) + "?subject=" + escaped(subject, nullptr) +
                          "&body=" + escaped(body, nullptr);
  if (!isUsableAddress(address) || !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return std::nullopt;
  return url;
}

void sendFeedbackMail(const platform::resources::Bundle& bundle, std::string_view address) {
  const std::string version = bundleInfoString(bundle, platform::resources::kBundleShortVersionKey);
  const std::string build = bundleInfoString(bundle, platform::resources::kBundleVersionKey);
  const std::string system = operatingSystemVersionString();
  const auto url = feedbackMailUrl(address, kFeedbackMailSubject, feedbackMailBody(version, build, system));
  if (!url) {
    std::printf("%s\n", kFailedToCreateEmailUrl);
    std::fflush(stdout);
    return;
  }
  GdkDisplay* display = gdk_display_get_default();
  GAppLaunchContext* context = display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
  // The display's launch context is passed when a display exists; no error is collected, so a
  // failed launch goes unreported.
  g_app_info_launch_default_for_uri(url->c_str(), context, nullptr);
  if (context) g_object_unref(context);
}

}  // namespace Mirelon_X
