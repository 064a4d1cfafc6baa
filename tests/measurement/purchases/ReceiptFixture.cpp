/*
 * Builds store receipts for tests by writing an `openssl asn1parse -genconf` description, encoding
 * it to DER with the openssl tool inside a temporary directory, and, when asked, signing that DER
 * into a CMS container. receiptGenconf produces the description text. buildReceipt runs the shell
 * steps in order and reads the result back with readFile. Each step writes a fixed file name in
 * the directory, so a later build overwrites the files of an earlier one.
 */
#include "ReceiptFixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace purchasestest {
namespace {

// Command output is discarded, so a failed openssl step shows up only as the runtime_error naming
// the command; callers quote every path in single quotes.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every attribute becomes its own section with three fields: the type number, a fixed version of
// 1, and the value wrapped in an OCTET STRING by OCTWRAP.
void attributeSection(std::ostringstream& out, const std::string& name, int type, const std::string& value) {
  out << "[" << name << "]\nt=INTEGER:" << type << "\nv=INTEGER:1\nd=OCTWRAP," << value << "\n";
}

}  // namespace

std::string receiptGenconf(const ReceiptSpec& spec) {
  std::ostringstream head, sections;
  head << "asn1=SEQUENCE:receipt\n[receipt]\n";
  // n counts fields across all records, not per record. For example, if the first record has six
  // fields, the second record's first field is named iap1_f6.
  int n = 0;
  head << "bundle=SEQUENCE:bundle_attr\n";
  attributeSection(sections, "bundle_attr", 2, "UTF8String:com.example.app");
  if (spec.originalVersion) {
    head << "version=SEQUENCE:version_attr\n";
    attributeSection(sections, "version_attr", 19, "UTF8String:" + *spec.originalVersion);
  }
  for (std::size_t r = 0; r < spec.purchases.size(); ++r) {
    const std::string record = "iap" + std::to_string(r);
    head << record << "=SEQUENCE:" << record << "_attr\n";
    attributeSection(sections, record + "_attr", 17, "SEQUENCE:" + record + "_fields");
    // The record's key list is written right after its header, while the field sections go into
    // `fields` and are appended afterwards, so no other section breaks into the list.
    sections << "[" << record << "_fields]\n";
    std::ostringstream fields;
    for (const auto& [type, value] : spec.purchases[r]) {
      const std::string field = record + "_f" + std::to_string(n++);
      sections << field << "=SEQUENCE:" << field << "_attr\n";
      attributeSection(fields, field + "_attr", type, value);
    }
    sections << fields.str();
  }
  return head.str() + sections.str();
}

std::string writeFile(const testsupport::TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.file(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string buildReceipt(const testsupport::TempDir& dir, const ReceiptSpec& spec, bool signedContainer) {
  const std::string conf = writeFile(dir, "receipt.cnf", receiptGenconf(spec));
  const std::string payload = dir.file("payload.der");
  run("openssl asn1parse -genconf '" + conf + "' -noout -out '" + payload + "'");
  if (!signedContainer) return readFile(payload);
  const std::string key = dir.file("key.pem"), cert = dir.file("cert.pem"), out = dir.file("receipt.p7");
  // Each signed build makes a fresh key and a one-day self-signed certificate; -nodetach embeds
  // the payload in the container and -binary keeps its bytes unchanged.
  run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=receipt-test -days 1 -keyout '" + key + "' -out '" +
      cert + "'");
  run("openssl cms -sign -binary -nodetach -outform DER -in '" + payload + "' -signer '" + cert + "' -inkey '" +
      key + "' -out '" + out + "'");
  return readFile(out);
}

}  // namespace purchasestest
