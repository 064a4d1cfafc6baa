// Text helpers of the script runtime: script strings are UTF-16 code units; numbers print and parse by the
// script language's rules (shortest round-trip digits, "e+"/"e-" exponents, no grouping, "." decimal point),
// independent of the process locale.
#pragma once

#include <string>
#include <string_view>

std::u16string MSRPUtf16(std::string_view utf8);   // invalid sequences become U+FFFD
std::string MSRPUtf8(std::u16string_view utf16);   // unpaired surrogates become U+FFFD

// "NaN", "Infinity", "-Infinity", "0" for both zeros; otherwise plain decimal digits for magnitudes in
// [1e-6, 1e21) and the exponent form outside.
std::u16string MSRPNumberText(double value);

// Trims white space and line breaks; "" gives 0; exactly "NaN", "Infinity" and "-Infinity" give those values;
// otherwise the whole text must be one decimal number (sign, digits, fraction, exponent), else NaN.
double MSRPNumberFromText(std::u16string_view text);

bool MSRPIsWhiteSpaceOrNewline(char16_t unit);
std::u16string MSRPTrimmed(std::u16string_view text);
