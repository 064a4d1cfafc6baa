// The keychain as one file of tagged JSON, for machines without a Secret Service. The file is written
// atomically with mode 0600 in a 0700 folder; a file that cannot be understood is moved aside, never
// overwritten.
#include <mutex>

#include "platform/files/Files.h"
#include "platform/foundation/TaggedJson.h"
#include "platform/keychain/ItemTable.h"
#include "platform/keychain/Keychain.h"

namespace platform::keychain {
namespace {

constexpr std::int64_t kFormatVersion = 1;

std::optional<std::vector<Item>> decodeItems(const Value& root) {
  const Value* version = root.find("version");
  const Value* items = root.find("items");
  if (!version || version->integer() != kFormatVersion || !items || !items->array()) return std::nullopt;
  std::vector<Item> out;
  for (const Value& entry : *items->array()) {
    const Value* service = entry.find("service");
    const Value* account = entry.find("account");
    const Value* group = entry.find("accessGroup");
    const Value* data = entry.find("data");
    if (!service || !service->string() || !account || !account->string() || !data || !data->data()) {
      return std::nullopt;
    }
    if (group && !group->string()) return std::nullopt;
    out.push_back(Item{*service->string(), *account->string(),
                       group ? std::optional(*group->string()) : std::nullopt, *data->data()});
  }
  return out;
}

Value encodeItems(const std::vector<Item>& items) {
  Value::Array array;
  for (const Item& item : items) {
    Value entry = Value::dictionary({{"service", item.service}, {"account", item.account}, {"data", item.data}});
    if (item.accessGroup) entry["accessGroup"] = *item.accessGroup;
    array.push_back(std::move(entry));
  }
  return Value::dictionary({{"version", kFormatVersion}, {"items", std::move(array)}});
}

class FileStore : public Store {
 public:
  explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}

  std::string kind() const override { return "file"; }

  Outcome copyMatching(const ItemQuery& query) override {
    std::lock_guard lock(mutex_);
    auto table = load();
    if (!table.ok()) return failure(table.error());
    return table->copyMatching(query);
  }
  Outcome add(const ItemQuery& query, const Value::Data& data) override {
    return change([&](ItemTable& table) { return table.add(query, data); });
  }
  Outcome update(const ItemQuery& query, const Value::Data& data) override {
    return change([&](ItemTable& table) { return table.update(query, data); });
  }
  Outcome remove(const ItemQuery& query) override {
    return change([&](ItemTable& table) { return table.remove(query); });
  }

 private:
  static Outcome failure(const Error& error) { return Outcome{kStatusIO, error.localizedDescription(), {}}; }

  // The file is read for every operation, so that another process's changes are seen.
  Result<ItemTable> load() {
    auto text = files::readFile(path_);
    if (!text.ok()) {
      if (files::isNotFound(text.error())) return ItemTable();
      return text.error();
    }
    auto root = fromTaggedJson(*text);
    std::optional<std::vector<Item>> items = root.ok() ? decodeItems(*root) : std::nullopt;
    if (!items) {
      auto moved = files::quarantineCorruptFile(path_, root.ok() ? "not a keychain file" : root.error().localizedDescription());
      if (!moved.ok()) return moved.error();
      return ItemTable();
    }
    return ItemTable(std::move(*items));
  }

  template <class Operation>
  Outcome change(Operation operation) {
    std::lock_guard lock(mutex_);
    auto table = load();
    if (!table.ok()) return failure(table.error());
    Outcome outcome = operation(*table);
    if (!outcome.ok()) return outcome;
    auto text = toTaggedJson(encodeItems(table->items()), TaggedJsonOptions{.limits = {}, .pretty = true});
    if (!text.ok()) return failure(text.error());
    auto written = files::writeFileAtomically(path_, *text);
    if (!written.ok()) return failure(written.error());
    return outcome;
  }

  std::filesystem::path path_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Store> makeFileStore(std::filesystem::path path) { return std::make_shared<FileStore>(std::move(path)); }

std::filesystem::path defaultFileStorePath() { return files::applicationSupportDirectory() / "keychain.json"; }

}  // namespace platform::keychain
