/*
 * Builds the protobuf report for one prepared folder. The constructor first merges the metadata
 * file's sections into identity, host and application facts. It then fills report_ from those
 * facts and from each record file of the folder, each read under a per-file and a total byte cap.
 * The heap blocks and file array live until the destructor, and transportBytes sizes and encodes
 * the message on each call.
 */
#include "crash-reporter/reports/DZRReportAdapter.h"

#include <algorithm>
#include <cstdlib>

#include "crash-reporter/reports/DZRRecordFile.h"
#include "crash-reporter/reports/DZRReportsLog.h"
#include "platform/files/Files.h"

namespace fs = std::filesystem;

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string asciiLowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), asciiLower);
  return text;
}

// Case-insensitive by ASCII rules, whatever the locale; names equal but for case keep a fixed order.
bool namePrecedes(const fs::path& a, const fs::path& b) {
  const std::string x = a.filename().string(), y = b.filename().string();
  const std::string lx = asciiLowered(x), ly = asciiLowered(y);
  // Example: "a.dzrecord" comes before "B.dzrecord" since "a" < "b". "A.dzrecord" and "a.dzrecord"
  // lower alike, so byte order puts "A" first.
  return lx != ly ? lx < ly : x < y;
}

const char* errorText(const pb_output_stream& stream) {
  const char* text = pb_error_text(&stream);
  return text ? text : "(none)";
}

}  // namespace

pb_bytes_block* DZREncodeData(const std::string& data) {
  return pb_bytes_block_create(data.data(), static_cast<uint32_t>(data.size()));
}

pb_bytes_block* DZREncodeString(const std::optional<platform::Value>& value) {
  std::string text;
  if (value) {
    if (value->isNull()) {
      dzr::errorLog(
          "Expected encodable string, but found NSNull instead. Set a symbolic breakpoint at DZREncodeString to "
          "debug.");
    } else {
      // A string value is used as it is; any other kind is encoded as its description text.
      text = value->string() ? *value->string() : value->description();
    }
  }
  return DZREncodeData(text);
}

DZRReportAdapter::DZRReportAdapter(fs::path folderPath, std::string duzevaAppID, std::string installID)
    : folderPath_(std::move(folderPath)), duzevaAppID_(std::move(duzevaAppID)), installID_(std::move(installID)) {
  // The order matters: buildReport reads identity_, host_ and application_, so the metadata must
  // be loaded first.
  loadMetaDataFile();
  buildReport();
}

// Releases report_'s heap blocks and file array through its field table.
DZRReportAdapter::~DZRReportAdapter() { pb_free_message(duzeva_dazuvazorir_Report_fields.data(), &report_); }

void DZRReportAdapter::loadMetaDataFile() {
  const auto sections = dzr::readRecordSections(folderPath_ / kDZRMetadataFileName);
  // Without readable metadata the three facts stay default-built, and the report still lists the
  // folder's files.
  if (!sections) return;
  // Merged by name: a damaged line costs only its own facts.
  const platform::Value::Dict merged = dzr::mergeSections(*sections);
  auto record = [&](const char* name) -> platform::Value::Dict {
    auto it = merged.find(name);
    // A section that is missing or not an object gives an empty dictionary, so each fact is always
    // built from some dictionary.
    return it != merged.end() && it->second.dict() ? *it->second.dict() : platform::Value::Dict{};
  };
  identity_ = DZRRecordIdentity(record("identity"));
  host_ = DZRRecordHost(record("host"));
  application_ = DZRRecordApplication(record("application"));
}

std::uint32_t DZRReportAdapter::protoPlatformFromString(const std::optional<platform::Value>& platformName) {
  if (!platformName || !platformName->string()) return 0;
  // The name is lowered first, so "iOS" and "IOS" both give 1.
  const std::string name = asciiLowered(*platformName->string());
  if (name == "ios") return 1;
  if (name == "tvos") return 2;
  if (name == "mac") return 5;
  return 0;
}

std::vector<fs::path> DZRReportAdapter::dzrRecordFilePaths(const fs::path& folderPath) {
  std::vector<fs::path> paths;
  auto names = platform::files::listDirectory(folderPath);
  if (!names.ok()) {
    // A missing folder quietly gives an empty list; other listing failures are logged.
    if (!platform::files::isNotFound(names.error())) {
      dzr::errorLog("Failed to find .dzrecords from %@ with error: %@", folderPath.string(), names.error());
    }
    return paths;
  }
  for (const std::string& name : *names) {
    const fs::path path = folderPath / name;
    // Extensions are compared lowered, so "x.DZRecord" counts and "x.dzrecord.bak" does not.
    const std::string extension = asciiLowered(path.extension().string());
    if (extension == ".dzrecord" || extension == ".symbolicated") paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end(), namePrecedes);
  return paths;
}

void DZRReportAdapter::buildReport() {
  report_.sdk_version = DZREncodeString(identity_.build_version);
  report_.zez_app_id = DZREncodeData(duzevaAppID_);
  report_.platform = protoPlatformFromString(host_.platform);
  report_.installation_uuid = DZREncodeData(installID_);
  report_.build_version = DZREncodeString(application_.build_version);
  report_.display_version = DZREncodeString(application_.display_version);

  const std::vector<fs::path> paths = dzrRecordFilePaths(folderPath_);
  if (paths.empty()) return;
  // calloc zeroes the entries, so each block pointer starts null until the loop fills it.
  auto* files = static_cast<duzeva_dazuvazorir_FilesPayload_File*>(
      std::calloc(paths.size(), sizeof(duzeva_dazuvazorir_FilesPayload_File)));
  // Without the array, files_count stays 0 and the files payload is not sent.
  if (!files) return;
  report_.apple_payload.files = files;
  report_.apple_payload.files_count = static_cast<uint32_t>(paths.size());
  std::uint64_t budget = kMaxFilesBytes;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    files[i].filename = DZREncodeData(paths[i].filename().string());
    // The limit is the smaller of 8 MiB and what is left of 16 MiB. With three 8 MiB files, the
    // first two use it all and the third is read with a limit of 0.
    auto contents = platform::files::readFile(paths[i], std::min<std::uint64_t>(kMaxFileBytes, budget));
    if (contents.ok()) {
      budget -= contents->size();
      files[i].contents = DZREncodeData(*contents);
    } else {
      dzr::errorLog("Failed to read from %@ with error: %@", paths[i].string(), contents.error());
      // A file that fails to read still gets an entry with its name and empty contents.
      files[i].contents = DZREncodeData("");
    }
  }
}

platform::Value::Data DZRReportAdapter::transportBytes() const {
  size_t size = 0;
  // Both encoding failures are only logged; the buffer is returned either way.
  if (!pb_encoded_message_size(&size, duzeva_dazuvazorir_Report_fields.data(), &report_)) {
    dzr::errorLog("Error in wirepb encoding for size: %s", "(none)");
  }
  platform::Value::Data data(size);
  pb_output_stream stream = pb_output_stream_for_buffer(data.data(), data.size());
  if (!pb_encode_message(&stream, duzeva_dazuvazorir_Report_fields.data(), &report_)) {
    dzr::errorLog("Error in wirepb encoding for bytes: %s", errorText(stream));
  }
  return data;
}
