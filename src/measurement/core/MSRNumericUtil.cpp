/*
 * Parses strict decimal texts into digit-and-exponent numbers, draws secure random integers, and
 * holds the public-to-internal parameter name map. Parsing first checks the text against one fixed
 * pattern. It then strips the sign, joins the integer and fraction digits, and normalises zeros.
 * It accepts the result only if its plain text of the absolute value still appears in the input.
 * Failures are reported through the process-wide monitor with codes 26001, 26003 and 26004.
 */
#include "measurement/core/MSRNumericUtil.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "measurement/core/MSRMonitor.h"

namespace {

// An optional sign and then either digits with an optional trailing dot ("5", "5.") or optional
// digits, a dot and at least one digit (".5", "0.5"). There is no exponent form, no whitespace,
// and no lone dot.
constexpr const char* kDecimalPattern = R"(^[+-]?(([0-9]+\.?)|([0-9]*\.[0-9]+))$)";
// A number with more significant digits than this is rejected as a loss of precision.
constexpr std::size_t kMaxSignificantDigits = 38;

const std::regex& decimalPattern() {
  // Compiled once and never destroyed, so it stays usable during process exit.
  static const auto* pattern = new std::regex(kDecimalPattern, std::regex::ECMAScript | std::regex::icase);
  return *pattern;
}

}  // namespace

double MSRDecimalNumber::doubleValue() const {
  // Builds scientific text such as "125e-1" for digits "125" and exponent -1; strtod gives 12.5,
  // and the sign is applied afterwards.
  const double value = std::strtod((digits + "e" + std::to_string(exponent)).c_str(), nullptr);
  return negative ? -value : value;
}

std::string MSRDecimalNumber::description() const {
  std::string text;
  if (exponent >= 0) {
    // With a non-negative exponent, zeros are appended: digits "1", exponent 2 gives "100".
    text = digits == "0" ? "0" : digits + std::string(static_cast<std::size_t>(exponent), '0');
  } else {
    const auto fraction = static_cast<std::size_t>(-exponent);
    // When there are no more digits than fraction places, zeros are prefixed so one digit stays
    // before the dot: digits "5", exponent -3 gives "0005" and then "0.005".
    std::string padded = digits.size() <= fraction ? std::string(fraction - digits.size() + 1, '0') + digits : digits;
    text = padded.substr(0, padded.size() - fraction) + "." + padded.substr(padded.size() - fraction);
  }
  // Zero never gets a minus sign, so "-0" and "0" describe alike.
  return negative && digits != "0" ? "-" + text : text;
}

bool MSRIsDecimalNumberString(std::string_view text) {
  if (text.empty()) return false;
  return std::regex_match(text.begin(), text.end(), decimalPattern());
}

std::optional<MSRDecimalNumber> MSRDecimalNumberFromString(std::string_view text) {
  auto& monitor = MSRMeasurementMonitor();
  if (!MSRIsDecimalNumberString(text)) {
    monitor.logWithLevel(2, 26001, "String value does not represent a numeric value. Value", text);
    return std::nullopt;
  }
  MSRDecimalNumber number;
  std::size_t at = 0;
  // The sign is read here; the pattern has already ensured a digit or dot follows.
  if (text[0] == '+' || text[0] == '-') {
    number.negative = text[0] == '-';
    at = 1;
  }
  std::string integerPart, fractionPart;
  const auto dot = text.find('.', at);
  integerPart = std::string(text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
  if (dot != std::string_view::npos) fractionPart = std::string(text.substr(dot + 1));
  std::string all = integerPart + fractionPart;
  // Each fraction digit lowers the exponent by one. Example "-012.50": digits "01250", exponent
  // -2, then "0125" with -1 after the trailing zero, then "125" after the leading zero, giving
  // 12.5.
  std::int32_t exponent = -static_cast<std::int32_t>(fractionPart.size());
  // Trailing zeros raise the exponent, leading zeros are dropped: what remains is significant.
  while (all.size() > 1 && all.back() == '0') {
    all.pop_back();
    ++exponent;
  }
  const auto first = all.find_first_not_of('0');
  all = first == std::string::npos ? "0" : all.substr(first);
  // Any all-zero text ("0.000", "00") ends as digits "0" with exponent 0, so every zero compares
  // equal.
  if (all == "0") exponent = 0;
  number.digits = all;
  number.exponent = exponent;
  // Precision: the text of the absolute value must occur in the input (".5" read as "0.5").
  std::string adjusted(text);
  // Only a dot at the very start, or right after the sign, gets a zero inserted ("-.5" becomes
  // "-0.5"); the dot found is the first one.
  if (adjusted.rfind("+.", 0) == 0 || adjusted.rfind("-.", 0) == 0 || adjusted.rfind(".", 0) == 0) {
    adjusted.replace(adjusted.find('.'), 1, "0.");
  }
  MSRDecimalNumber absolute = number;
  absolute.negative = false;
  // Example of the digit limit: a text with 39 significant digits is rejected with code 26003 even
  // though it matches the pattern. The logged value is the adjusted text, not the raw input.
  if (number.digits.size() > kMaxSignificantDigits || adjusted.find(absolute.description()) == std::string::npos) {
    monitor.logWithLevel(2, 26003, "Unable to create a NSDecimalNumber from string value: loss of precision. Value",
                         adjusted);
    return std::nullopt;
  }
  return number;
}

std::int64_t MSRNumericUtil::randomInt64() {
  std::int64_t value = 0;
  std::size_t filled = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  while (filled < sizeof value) {
    // getrandom may fill fewer bytes than asked, so the loop keeps filling from where it stopped
    // until all eight bytes are set.
    const ssize_t got = ::getrandom(bytes + filled, sizeof value - filled, 0);
    if (got < 0) {
      // An interrupted call is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      MSRMeasurementMonitor().logWithLevel(5, 26004, "Unable to generate random integer", std::strerror(errno));
      // On any other failure, 0 is returned even if some bytes were already filled, so callers
      // cannot tell a failure from a random zero.
      return 0;
    }
    filled += static_cast<std::size_t>(got);
  }
  return value;
}

// Built once and never destroyed. The transparent comparator lets callers look names up by
// string_view without building a string. Several public names map to the same internal name, for
// example both conversion names map to "_c".
const std::map<std::string, std::string, std::less<>>& MSRPublicToInternalParameterNames() {
  static const auto* names = new std::map<std::string, std::string, std::less<>>{
      {"ad_event_id", "_aeid"}, {"ad_unit_id", "_ai"}, {"app_in_background", "_aib"},
      {"deferred_analytics_collection", "_dac"}, {"engagement_time_msec", "_et"}, {"exposure_time", "_xt"},
      {"dazozova_conversion", "_c"}, {"dazozova_debug", "_dbg"}, {"dazozova_error", "_err"},
      {"dazozova_error_length", "_el"}, {"dazozova_error_value", "_ev"}, {"dazozova_event_origin", "_o"},
      {"dazozova_feature_rollouts", "_ffr"}, {"dazozova_previous_class", "_pc"}, {"dazozova_previous_id", "_pi"},
      {"dazozova_previous_screen", "_pn"}, {"dazozova_realtime", "_r"}, {"dazozova_screen", "_sn"},
      {"dazozova_screen_class", "_sc"}, {"dazozova_screen_id", "_si"}, {"za_conversion", "_c"},
      {"za_debug", "_dbg"}, {"za_dedupe_id", "_did"}, {"za_error", "_err"}, {"za_error_length", "_el"},
      {"za_error_value", "_ev"}, {"za_event_id", "_eid"}, {"za_event_name", "_en"}, {"za_event_origin", "_o"},
      {"za_extra_params_ct", "_epc"}, {"za_group_name", "_gn"}, {"za_index", "_i"}, {"za_list_length", "_ll"},
      {"za_previous_class", "_pc"}, {"za_previous_id", "_pi"}, {"za_previous_screen", "_pn"},
      {"za_realtime", "_r"}, {"za_screen", "_sn"}, {"za_screen_class", "_sc"}, {"za_screen_id", "_si"},
      {"message_id", "_nmid"}, {"message_name", "_nmn"}, {"message_time", "_nmt"},
      {"message_tracking_id", "_nmtid"}, {"message_type", "_nmc"}, {"message_device_time", "_ndt"},
      {"previous_app_version", "_pv"}, {"previous_first_open_count", "_pfo"}, {"previous_zez_app_id", "_pzez"},
      {"previous_os_version", "_po"}, {"session_id", "_sid"}, {"session_number", "_sno"}, {"topic", "_nt"},
      {"update_with_analytics", "_uwa"}};
  return *names;
}
