#pragma once
// Store receipts for tests, encoded by the openssl command-line tool from a generator description
// (`openssl asn1parse -genconf`) and, when asked, signed into a CMS (PKCS#7) container like a real one.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace purchasestest {

// One receipt attribute: its type and its generator value ("UTF8String:coins", "INTEGER:3", ...).
using ReceiptAttribute = std::pair<int, std::string>;
using ReceiptRecord = std::vector<ReceiptAttribute>;

struct ReceiptSpec {
  std::optional<std::string> originalVersion;
  std::vector<ReceiptRecord> purchases;
};

// The generator description of the receipt payload.
std::string receiptGenconf(const ReceiptSpec& spec);
// The DER bytes of the payload; `signedContainer` wraps them in a signed CMS container.
std::string buildReceipt(const testsupport::TempDir& dir, const ReceiptSpec& spec, bool signedContainer = false);
// Writes bytes to dir/name and answers the path.
std::string writeFile(const testsupport::TempDir& dir, const std::string& name, const std::string& bytes);

// Record helpers.
inline ReceiptAttribute utf8(int type, const std::string& text) { return {type, "UTF8String:" + text}; }
inline ReceiptAttribute ia5(int type, const std::string& text) { return {type, "IA5STRING:" + text}; }
inline ReceiptAttribute integer(int type, const std::string& number) { return {type, "INTEGER:" + number}; }

}  // namespace purchasestest
