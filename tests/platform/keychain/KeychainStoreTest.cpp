// The keychain layer's three stores follow one contract; the Secret Service store is checked against a
// real Secret Service (gnome-keyring inside the test command's session bus) and read back with secret-tool.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "platform/files/Files.h"
#include "platform/keychain/Keychain.h"
#include "support/ChildProcess.h"
#include "support/FullDisk.h"
#include "support/PrivateSecretService.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;
namespace keychain = platform::keychain;
using platform::Value;

std::string uniqueService() {
  std::random_device random;
  return "keychain-test-" + std::to_string(getpid()) + "-" + std::to_string(random());
}

// Opens the store of the named kind, or says why the test cannot run.
std::shared_ptr<keychain::Store> openStore(const std::string& kind, const testsupport::TempDir& dir,
                                           std::string* skipReason) {
  if (kind == "memory") return std::make_shared<keychain::MemoryStore>();
  if (kind == "file") return keychain::makeFileStore(dir.file("data/keychain.json"));
  if (!keychain::sessionBusAvailable()) {
    *skipReason = "no session bus (DBUS_SESSION_BUS_ADDRESS unset); run the tests through tools/with-session";
    return nullptr;
  }
  auto store = keychain::makeSecretServiceStore();
  if (!store) *skipReason = "a session bus is present but no Secret Service answers on it";
  return store;
}

class KeychainStoreTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string reason;
    store_ = openStore(GetParam(), dir_, &reason);
    if (!store_ && GetParam() == "secret-service" && !keychain::sessionBusAvailable()) GTEST_SKIP() << reason;
    ASSERT_TRUE(store_) << reason;
  }
  void TearDown() override {
    if (store_) (void)store_->remove({service_, "a", std::nullopt}), (void)store_->remove({service_, "b", std::nullopt});
  }

  testsupport::TempDir dir_{"keychain"};
  std::string service_ = uniqueService();
  std::shared_ptr<keychain::Store> store_;
};

TEST_P(KeychainStoreTest, ItemsFollowTheKeychainRules) {
  const Value::Data first{'o', 'n', 'e', 0, 1};
  const Value::Data second{'t', 'w', 'o'};
  keychain::ItemQuery plain{service_, "a", std::nullopt};
  keychain::ItemQuery grouped{service_, "b", "group.one"};

  EXPECT_EQ(store_->copyMatching(plain).status, keychain::kStatusItemNotFound);
  EXPECT_EQ(store_->update(plain, first).status, keychain::kStatusItemNotFound);
  EXPECT_EQ(store_->remove(plain).status, keychain::kStatusItemNotFound);

  ASSERT_TRUE(store_->add(plain, first).ok());
  auto read = store_->copyMatching(plain);
  ASSERT_TRUE(read.ok()) << read.message;
  EXPECT_EQ(read.data, first);
  ASSERT_TRUE(store_->update(plain, second).ok());
  EXPECT_EQ(store_->copyMatching(plain).data, second);

  // A group narrows a query; no group matches every group.
  ASSERT_TRUE(store_->add(grouped, first).ok());
  EXPECT_EQ(store_->copyMatching({service_, "b", std::nullopt}).data, first);
  EXPECT_EQ(store_->copyMatching({service_, "b", "group.two"}).status, keychain::kStatusItemNotFound);
  EXPECT_EQ(store_->copyMatching({"other-" + service_, "b", "group.one"}).status, keychain::kStatusItemNotFound);
  EXPECT_EQ(store_->remove({service_, "b", "group.two"}).status, keychain::kStatusItemNotFound);
  ASSERT_TRUE(store_->remove({service_, "b", std::nullopt}).ok());
  EXPECT_EQ(store_->copyMatching(grouped).status, keychain::kStatusItemNotFound);
  EXPECT_EQ(store_->copyMatching(plain).data, second);
}

INSTANTIATE_TEST_SUITE_P(Stores, KeychainStoreTest, testing::Values("memory", "file", "secret-service"),
                         [](const auto& info) { return info.param == "secret-service" ? "SecretService" : info.param; });

TEST(SecretServiceStoreTest, ItemsAreVisibleToOtherClientsOfTheService) {
  if (!keychain::sessionBusAvailable()) GTEST_SKIP() << "no session bus; run the tests through tools/with-session";
  auto store = keychain::makeSecretServiceStore();
  ASSERT_TRUE(store) << "a session bus is present but no Secret Service answers on it";
  std::string service = uniqueService();
  keychain::ItemQuery query{service, "account", "group"};
  ASSERT_TRUE(store->add(query, Value::Data{'v', '1'}).ok());
  ASSERT_TRUE(store->update(query, Value::Data{'v', '2'}).ok());

  auto lookup = testsupport::runProcess({"secret-tool", "lookup", "service", service, "account", "account"});
  EXPECT_TRUE(lookup.exitedWith(0)) << lookup.describe();
  EXPECT_EQ(lookup.out, "v2");
  auto search = testsupport::runProcess({"secret-tool", "search", "--all", "service", service});
  std::string listing = search.out + search.err;
  std::size_t items = 0;
  for (std::size_t at = listing.find("attribute.accessGroup = group"); at != std::string::npos;
       at = listing.find("attribute.accessGroup = group", at + 1)) {
    ++items;
  }
  EXPECT_EQ(items, 1u) << listing;
  ASSERT_TRUE(store->remove({service, "account", std::nullopt}).ok());
  EXPECT_FALSE(testsupport::runProcess({"secret-tool", "lookup", "service", service}).exitedWith(0));
}

TEST(FileStoreTest, FileIsPrivateAndDamageIsMovedAside) {
  testsupport::TempDir dir("keychain-file");
  fs::path path = dir.file("data/keychain.json");
  auto store = keychain::makeFileStore(path);
  ASSERT_TRUE(store->add({"s", "a", std::nullopt}, Value::Data{1, 2, 3}).ok());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Another process's copy of the store sees the item.
  EXPECT_EQ(keychain::makeFileStore(path)->copyMatching({"s", "a", std::nullopt}).data, (Value::Data{1, 2, 3}));

  std::ofstream(path, std::ios::trunc) << "{\"version\": 1, \"items\": [trunc";
  EXPECT_EQ(store->copyMatching({"s", "a", std::nullopt}).status, keychain::kStatusItemNotFound);
  std::size_t asides = 0;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    asides += entry.path().filename().string().rfind("keychain.json.corrupt-", 0) == 0;
  }
  EXPECT_EQ(asides, 1u);
  EXPECT_TRUE(store->add({"s", "a", std::nullopt}, Value::Data{4}).ok());
}

TEST(FileStoreTest, FailedWritesReportAnError) {
  testsupport::TempDir dir("keychain-file");
  std::ofstream(dir.file("blocker")) << "a file where the folder should be";
  auto store = keychain::makeFileStore(dir.file("blocker/keychain.json"));
  auto outcome = store->add({"s", "a", std::nullopt}, Value::Data{1});
  EXPECT_EQ(outcome.status, keychain::kStatusIO);
  EXPECT_FALSE(outcome.message.empty());
}

// How a child process ended: its exit code, or -1 when a signal ended it.
int exitCodeOf(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two processes change the file at once, each adding and removing an item of its own, as two programs of a
// session may. A process that wrote back its copy of the file read before the other's change would bring
// back an item the other removed, or lose one the other added; each process checks every step.
TEST(FileStoreTest, ProcessesChangingTheFileAtOnceKeepEachOthersChanges) {
  testsupport::TempDir dir("keychain-processes");
  const fs::path path = dir.file("data/keychain.json");
  constexpr int kRounds = 150;
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (const char* account : {"a", "b"}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) < 0) _exit(10);  // both start together, when the test closes the pipe
      auto store = keychain::makeFileStore(path);
      const keychain::ItemQuery query{"s", account, std::nullopt};
      for (int round = 0; round < kRounds; ++round) {
        if (!store->add(query, Value::Data{1}).ok()) _exit(1);
        if (!store->copyMatching(query).ok()) _exit(2);  // the other process lost the item added
        if (!store->remove(query).ok()) _exit(3);
        if (store->copyMatching(query).status != keychain::kStatusItemNotFound) _exit(4);  // it came back
      }
      _exit(0);
    }
    children.push_back(child);
  }
  close(start[0]);
  close(start[1]);
  for (pid_t child : children) {
    EXPECT_EQ(exitCodeOf(child), 0)
        << "1: add failed, 2: an added item was lost, 3: removal failed, 4: a removed item came back";
  }
  auto store = keychain::makeFileStore(path);
  EXPECT_EQ(store->copyMatching({"s", "a", std::nullopt}).status, keychain::kStatusItemNotFound);
  EXPECT_EQ(store->copyMatching({"s", "b", std::nullopt}).status, keychain::kStatusItemNotFound);
}

// True while another process waits for a lock on the file, as /proc/locks shows it.
bool someoneWaitsToLock(const fs::path& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// A writer holding the file's lock (here the test, as a process changing the file holds it) replaces a
// damaged file with a good one. A reader that comes meanwhile waits for it and reads the good file; it does
// not take the damaged file it saw for what is at the path then, and move that aside.
TEST(FileStoreTest, AReaderWaitsForTheWriterHoldingTheFile) {
  testsupport::TempDir dir("keychain-reader");
  const fs::path path = dir.file("data/keychain.json");
  const fs::path written = dir.file("writer/keychain.json");
  const keychain::ItemQuery query{"s", "a", std::nullopt};
  ASSERT_TRUE(keychain::makeFileStore(written)->add(query, Value::Data{'w'}).ok());
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "{\"version\": 1, \"items\": [trunc";

  const fs::path lockPath = path.string() + ".lock";
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    close(lock);
    const keychain::Outcome read = keychain::makeFileStore(path)->copyMatching(query);
    _exit(read.ok() && read.data == Value::Data{'w'} ? 0 : read.status == keychain::kStatusItemNotFound ? 1 : 2);
  }
  int status = 0;
  bool ended = false;
  EXPECT_TRUE(testsupport::waitUntil([&] {
    ended = waitpid(reader, &status, WNOHANG) == reader;
    return ended || someoneWaitsToLock(lockPath);
  }));
  fs::rename(written, path);
  close(lock);
  if (!ended) waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the reader answered " << (WIFEXITED(status) && WEXITSTATUS(status) == 1 ? "not found" : "a failure");
  std::size_t asides = 0;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    asides += entry.path().filename().string().rfind("keychain.json.corrupt-", 0) == 0;
  }
  EXPECT_EQ(asides, 0u);
}

TEST(DefaultStoreTest, WithoutASessionBusTheFileStoreIsChosenWithOneWarning) {
  testsupport::TempDir home("keychain-default");
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");

  std::string captured = home.file("stderr");
  int saved = dup(STDERR_FILENO);
  int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);
  auto first = keychain::defaultStore();
  auto second = keychain::defaultStore();
  dup2(saved, STDERR_FILENO);
  close(saved);

  EXPECT_EQ(first->kind(), "file");
  EXPECT_EQ(first, second);
  std::ifstream in(captured);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(keychain::defaultFileStorePath().string()), std::string::npos) << lines[0];
  EXPECT_EQ(keychain::defaultFileStorePath(), platform::files::applicationSupportDirectory() / "keychain.json");
}

// The lines the calls write to stderr.
std::vector<std::string> stderrLinesOf(const std::function<void()>& calls) {
  testsupport::TempDir dir("keychain-stderr");
  const std::string captured = dir.file("stderr");
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);
  calls();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::ifstream in(captured);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using LoginCollection = testsupport::PrivateSecretService::LoginCollection;

// A Secret Service that answers but cannot keep items (no login collection, a locked one): the file store
// behind it takes them, with one warning line, and reads find them there.
class SecretServiceFallbackTest : public testing::TestWithParam<LoginCollection> {};

TEST_P(SecretServiceFallbackTest, TheFileStoreTakesWhatTheServiceCannotKeep) {
  testsupport::PrivateSecretService keyring(GetParam());
  ASSERT_TRUE(keyring.running()) << keyring.problem();
  keyring.useInThisProcess();
  auto service = keychain::makeSecretServiceStore();
  ASSERT_TRUE(service) << "the private Secret Service does not answer";
  keychain::ItemQuery query{uniqueService(), "a", "group"};

  auto refused = service->add(query, Value::Data{1});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status, keychain::kStatusItemNotFound);
  if (GetParam() == LoginCollection::Missing) {
    EXPECT_NE(refused.message.find("/org/freedesktop/secrets/collection/login"), std::string::npos) << refused.message;
  }

  testsupport::TempDir dir("keychain-fallback");
  const fs::path path = dir.file("data/keychain.json");
  auto store = keychain::makeStoreWithFileFallback(service, path);
  auto warnings = stderrLinesOf([&] {
    EXPECT_EQ(store->copyMatching(query).status, keychain::kStatusItemNotFound);
    ASSERT_TRUE(store->add(query, Value::Data{1}).ok());
    EXPECT_EQ(store->copyMatching(query).data, (Value::Data{1}));
    EXPECT_EQ(store->copyMatching({query.service, "a", std::nullopt}).data, (Value::Data{1}));
    EXPECT_EQ(store->add(query, Value::Data{2}).status, keychain::kStatusDuplicateItem);
    ASSERT_TRUE(store->update(query, Value::Data{3}).ok());
    EXPECT_EQ(keychain::makeFileStore(path)->copyMatching(query).data, (Value::Data{3}));
    ASSERT_TRUE(store->remove(query).ok());
    EXPECT_EQ(store->copyMatching(query).status, keychain::kStatusItemNotFound);
  });
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0].rfind("warning: the Secret Service cannot keep keychain items", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find(path.string()), std::string::npos) << warnings[0];
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

INSTANTIATE_TEST_SUITE_P(Sessions, SecretServiceFallbackTest,
                         testing::Values(LoginCollection::Missing, LoginCollection::Locked),
                         [](const auto& info) {
                           return info.param == LoginCollection::Missing ? "NoLoginCollection" : "LockedLoginCollection";
                         });

// Once the service keeps items again, what the file store took earlier is still found; changing it moves
// it to the service, and items added go to the service, leaving no file copy to shadow them.
TEST(SecretServiceFallbackTest, ItemsInEitherStoreAreFound) {
  testsupport::PrivateSecretService keyring(LoginCollection::Unlocked);
  ASSERT_TRUE(keyring.running()) << keyring.problem();
  keyring.useInThisProcess();
  auto service = keychain::makeSecretServiceStore();
  ASSERT_TRUE(service) << "the private Secret Service does not answer";
  testsupport::TempDir dir("keychain-fallback");
  const fs::path path = dir.file("data/keychain.json");
  const std::string name = uniqueService();
  keychain::ItemQuery earlier{name, "earlier", std::nullopt};
  keychain::ItemQuery fresh{name, "fresh", std::nullopt};
  ASSERT_TRUE(keychain::makeFileStore(path)->add(earlier, Value::Data{7}).ok());
  ASSERT_TRUE(keychain::makeFileStore(path)->add(fresh, Value::Data{'o'}).ok());

  auto store = keychain::makeStoreWithFileFallback(service, path);
  auto warnings = stderrLinesOf([&] {
    EXPECT_EQ(store->copyMatching(earlier).data, (Value::Data{7}));
    ASSERT_TRUE(store->update(earlier, Value::Data{8}).ok());
    EXPECT_EQ(keychain::makeFileStore(path)->copyMatching(earlier).status, keychain::kStatusItemNotFound);
    auto moved = keyring.run({"secret-tool", "lookup", "service", name, "account", "earlier"});
    EXPECT_TRUE(moved.exitedWith(0)) << moved.describe();
    EXPECT_EQ(moved.out, std::string(1, 8));
    EXPECT_EQ(store->copyMatching(earlier).data, (Value::Data{8}));
    ASSERT_TRUE(store->add(fresh, Value::Data{'v'}).ok());
    EXPECT_EQ(store->copyMatching(fresh).data, (Value::Data{'v'}));
    ASSERT_TRUE(store->remove(earlier).ok());
    EXPECT_EQ(store->copyMatching(earlier).status, keychain::kStatusItemNotFound);
  });
  EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
  EXPECT_EQ(keychain::makeFileStore(path)->copyMatching(fresh).status, keychain::kStatusItemNotFound);
  auto lookup = keyring.run({"secret-tool", "lookup", "service", name, "account", "fresh"});
  EXPECT_TRUE(lookup.exitedWith(0)) << lookup.describe();
  EXPECT_EQ(lookup.out, "v");
}

// Sessions of a program over one keyring, each a process of its own (libsecret keeps its connection to the
// keyring per process), keeping one item with the file store at the path behind the service.
class KeychainSessions {
 public:
  KeychainSessions(const testsupport::PrivateSecretService& keyring, fs::path path)
      : keyring_(keyring), path_(std::move(path)) {}

  const fs::path& path() const { return path_; }
  keychain::ItemQuery item() const { return {name_, "record", std::nullopt}; }
  keychain::ItemQuery other() const { return {name_, "other", std::nullopt}; }

  // A session running the operations (see KeychainSession.cpp).
  testsupport::ProcessResult run(const std::vector<std::string>& operations) const {
    std::vector<std::string> argv{KEYCHAIN_SESSION, path_.string(), name_, "record"};
    argv.insert(argv.end(), operations.begin(), operations.end());
    testsupport::ProcessOptions options;
    keyring_.addTo(options);
    return testsupport::runProcess(argv, options);
  }
  // The item as another client of the service reads it there.
  testsupport::ProcessResult inService() const {
    return keyring_.run({"secret-tool", "lookup", "service", name_, "account", "record"});
  }

 private:
  const testsupport::PrivateSecretService& keyring_;
  fs::path path_;
  std::string name_ = uniqueService();
};

const std::string kNotFound = std::to_string(keychain::kStatusItemNotFound);
const std::string kIOFailure = std::to_string(keychain::kStatusIO);

Value::Data bytes(std::string_view text) { return Value::Data(text.begin(), text.end()); }

// Three sessions: the first keeps the item in the service; the second runs while the login collection is
// locked, so its newer copy goes to the file; the third, after a new login, reads the newer copy, and its
// write moves the item back into the service.
TEST(SecretServiceFallbackTest, ACopyKeptWhileTheServiceFailedIsReadInLaterSessionsAndMovedBack) {
  testsupport::PrivateSecretService keyring(LoginCollection::Unlocked);
  ASSERT_TRUE(keyring.running()) << keyring.problem();
  testsupport::TempDir dir("keychain-sessions");
  KeychainSessions sessions(keyring, dir.file("data/keychain.json"));

  auto first = sessions.run({"read", "add", "first"});
  ASSERT_TRUE(first.exitedWith(0)) << first.describe();
  EXPECT_EQ(first.out, "read " + kNotFound + "\nadd 0\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(sessions.inService().out, "first");

  ASSERT_TRUE(keyring.lock()) << keyring.problem();
  auto second = sessions.run({"read", "add", "second"});
  ASSERT_TRUE(second.exitedWith(0)) << second.describe();
  EXPECT_EQ(second.out, "read " + kNotFound + "\nadd 0\n");
  EXPECT_EQ(second.err.rfind("warning: the Secret Service cannot keep keychain items", 0), 0u) << second.err;
  EXPECT_EQ(keychain::makeFileStore(sessions.path())->copyMatching(sessions.item()).data, bytes("second"));

  ASSERT_TRUE(keyring.restart()) << keyring.problem();
  EXPECT_EQ(sessions.inService().out, "first");
  auto third = sessions.run({"read", "update", "third", "read"});
  ASSERT_TRUE(third.exitedWith(0)) << third.describe();
  EXPECT_EQ(third.out, "read 0 second\nupdate 0\nread 0 third\n");
  EXPECT_EQ(third.err, "");
  EXPECT_EQ(sessions.inService().out, "third");
  EXPECT_EQ(keychain::makeFileStore(sessions.path())->copyMatching(sessions.item()).status,
            keychain::kStatusItemNotFound);
}

// While the login collection is locked, a session keeps a newer copy of the item in the file, then removes
// the item (as deleting an installation does); the service cannot remove its older copy then. The removal
// holds in later sessions: the older copy is never read again, and goes from the service once it takes
// the removal. Meanwhile a process keeping its items in the file alone (no Secret Service answers it)
// rewrites the file. A session that asks the service again while the collection is still locked asks it
// to unlock nothing, which would put a prompt before the user for an operation they never asked for: a
// monitor of the bus shows what it asks.
TEST(SecretServiceFallbackTest, ARemovalTheServiceRefusedHoldsInLaterSessions) {
  testsupport::PrivateSecretService keyring(LoginCollection::Unlocked);
  ASSERT_TRUE(keyring.running()) << keyring.problem();
  testsupport::TempDir dir("keychain-sessions");
  KeychainSessions sessions(keyring, dir.file("data/keychain.json"));
  ASSERT_EQ(sessions.run({"add", "first"}).out, "add 0\n");

  ASSERT_TRUE(keyring.lock()) << keyring.problem();
  auto locked = sessions.run({"add", "second", "remove", "read"});
  ASSERT_TRUE(locked.exitedWith(0)) << locked.describe();
  EXPECT_EQ(locked.out, "add 0\nremove 0\nread " + kNotFound + "\n");
  ASSERT_TRUE(keychain::makeFileStore(sessions.path())->add(sessions.other(), bytes("other")).ok());

  auto monitor = testsupport::ChildProcess::start({"dbus-monitor", "--address", keyring.busAddress(),
                                                    "type='method_call',member='Unlock'", "member='SessionDone'"});
  ASSERT_TRUE(monitor->waitForOutput("member=NameLost")) << monitor->stderrText();
  EXPECT_EQ(sessions.run({"read"}).out, "read " + kNotFound + "\n");
  ASSERT_TRUE(keyring.run({"dbus-send", "--session", "--type=signal", "/", "test.Keychain.SessionDone"}).exitedWith(0));
  ASSERT_TRUE(monitor->waitForOutput("member=SessionDone")) << monitor->stdoutText();
  EXPECT_EQ(monitor->stdoutText().find("member=Unlock"), std::string::npos) << monitor->stdoutText();

  ASSERT_TRUE(keyring.restart()) << keyring.problem();
  auto later = sessions.run({"read"});
  ASSERT_TRUE(later.exitedWith(0)) << later.describe();
  EXPECT_EQ(later.out, "read " + kNotFound + "\n");
  auto held = sessions.inService();
  EXPECT_FALSE(held.exitedWith(0)) << "the service still holds " << held.out;

  // The item lives on as any other: no removal carried out again takes a later copy.
  auto again = sessions.run({"add", "again", "read"});
  EXPECT_EQ(again.out, "add 0\nread 0 again\n");
  EXPECT_EQ(sessions.run({"read"}).out, "read 0 again\n");
  EXPECT_EQ(sessions.inService().out, "again");
}

// A session on a full disk writes an item the file holds a copy of, kept while the service failed, and the
// service takes writes again. No later session reads an older copy than the one this session was told it
// wrote: when the copy is all the file holds, the file goes and the service holds the new bytes; when the
// file holds another item too, it cannot be rewritten without the copy, and the write fails without
// changing the item anywhere.
TEST(SecretServiceFallbackTest, AWriteOnAFullDiskLeavesNoOlderCopyForLaterSessions) {
  struct Case {
    const char* name;
    bool anotherItemInTheFile;
    std::string onFullDisk;
    std::string later;
    std::string inService;
  };
  const Case cases[] = {
      {"the copy alone", false, "update 0\nread 0 third\n", "read 0 third\n", "third"},
      {"beside another item", true, "update " + kIOFailure + "\nread 0 second\n", "read 0 second\n", "first"},
  };
  testsupport::PrivateSecretService keyring(LoginCollection::Unlocked);
  ASSERT_TRUE(keyring.running()) << keyring.problem();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("keychain-full-disk");
    KeychainSessions sessions(keyring, dir.file("data/keychain.json"));
    ASSERT_EQ(sessions.run({"add", "first"}).out, "add 0\n");
    // What a session with the login collection locked leaves in the file.
    auto file = keychain::makeFileStore(sessions.path());
    ASSERT_TRUE(file->add(sessions.item(), bytes("second")).ok());
    if (c.anotherItemInTheFile) {
      ASSERT_TRUE(file->add(sessions.other(), bytes("other")).ok());
    }

    auto full = sessions.run({"full-disk", "update", "third", "read"});
    ASSERT_TRUE(full.exitedWith(0)) << full.describe();
    EXPECT_EQ(full.out, c.onFullDisk);
    EXPECT_EQ(sessions.run({"read"}).out, c.later);
    EXPECT_EQ(sessions.inService().out, c.inService);
    if (c.anotherItemInTheFile) {
      EXPECT_EQ(file->copyMatching(sessions.other()).data, bytes("other"));
    }
  }
}

// A Secret Service that keeps its items in memory. It refuses removals while told to, as a locked keyring
// does. Once slowed down, its next removal or write tells the test it has begun, then waits until let go.
class StandInService : public keychain::MemoryStore {
 public:
  void refuseRemovals(bool refuse) { refuse_ = refuse; }
  void slowDown() { slow_ = true; }
  bool busy() { return begun_.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
  void letGo() { released_.set_value(); }

  keychain::Outcome remove(const keychain::ItemQuery& query) override {
    if (refuse_) return {keychain::kStatusInteractionNotAllowed, "the keyring is locked", {}};
    pause();
    return MemoryStore::remove(query);
  }
  keychain::Outcome add(const keychain::ItemQuery& query, const Value::Data& data) override {
    pause();
    return MemoryStore::add(query, data);
  }
  keychain::Outcome update(const keychain::ItemQuery& query, const Value::Data& data) override {
    pause();
    return MemoryStore::update(query, data);
  }

 private:
  void pause() {
    if (!slow_.exchange(false)) return;
    begun_.set_value();
    released_.get_future().wait();
  }

  std::atomic<bool> refuse_{false};
  std::atomic<bool> slow_{false};
  std::promise<void> begun_;
  std::promise<void> released_;
};

// While the service takes its time over one item (carrying out a removal it refused before; taking back
// an item the file held a copy of, on a full disk), another process reads another item from the file. It
// does not wait for the service: it ends while the service's call is still going on.
TEST(SecretServiceFallbackTest, AnotherProcessReadingTheFileDoesNotWaitForTheService) {
  const keychain::ItemQuery item{"s", "record", std::nullopt};
  const keychain::ItemQuery other{"s", "other", std::nullopt};
  for (const bool fullDisk : {false, true}) {
    SCOPED_TRACE(fullDisk ? "taking back a copy on a full disk" : "carrying out a refused removal");
    testsupport::TempDir dir("keychain-slow-service");
    const fs::path path = dir.file("data/keychain.json");
    auto service = std::make_shared<StandInService>();
    auto store = keychain::makeStoreWithFileFallback(service, path);
    ASSERT_TRUE(service->add(item, bytes("first")).ok());
    if (fullDisk) {
      // The copy a session with the keyring locked left, all the file holds.
      ASSERT_TRUE(keychain::makeFileStore(path)->add(item, bytes("second")).ok());
    } else {
      service->refuseRemovals(true);
      ASSERT_TRUE(store->remove(item).ok());
      service->refuseRemovals(false);
      ASSERT_TRUE(keychain::makeFileStore(path)->add(other, bytes("other")).ok());
    }

    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      close(go[1]);
      char released;
      if (read(go[0], &released, 1) < 0) _exit(10);
      const keychain::Outcome answer = keychain::makeFileStore(path)->copyMatching(other);
      _exit((fullDisk ? answer.status == keychain::kStatusItemNotFound : answer.data == bytes("other")) ? 0 : 1);
    }
    close(go[0]);

    std::optional<testsupport::FullDisk> noRoom;
    if (fullDisk) noRoom.emplace();
    service->slowDown();
    keychain::Outcome outcome;
    std::thread call([&] { outcome = fullDisk ? store->update(item, bytes("third")) : store->copyMatching(item); });
    const bool busy = service->busy();
    close(go[1]);
    int status = 0;
    bool ended = false;
    const fs::path lockPath = path.string() + ".lock";
    (void)testsupport::waitUntil([&] {
      ended = waitpid(reader, &status, WNOHANG) == reader;
      return ended || someoneWaitsToLock(lockPath);
    });
    service->letGo();
    call.join();
    noRoom.reset();
    if (!ended) waitpid(reader, &status, 0);
    EXPECT_TRUE(busy) << "the service was never called";
    EXPECT_TRUE(ended) << "the other process waited for the file's lock while the service was busy";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process read the wrong answer";

    if (fullDisk) {
      EXPECT_TRUE(outcome.ok()) << outcome.status;
      EXPECT_EQ(service->copyMatching(item).data, bytes("third"));
      EXPECT_EQ(keychain::makeFileStore(path)->copyMatching(item).status, keychain::kStatusItemNotFound);
    } else {
      EXPECT_EQ(outcome.status, keychain::kStatusItemNotFound);
      EXPECT_EQ(service->copyMatching(item).status, keychain::kStatusItemNotFound);
      // The file forgot the removal: it takes no later copy.
      ASSERT_TRUE(service->add(item, bytes("again")).ok());
      EXPECT_EQ(store->copyMatching(item).data, bytes("again"));
    }
  }
}

// A thread writes the item while another carries out the removal the service refused before. The write
// neither waits for the service nor carries the removal out a second time, which could take the write
// once the service had it: it goes to the file, and is what reads find afterwards.
TEST(SecretServiceFallbackTest, AWriteWhileTheRemovalIsCarriedOutIsKept) {
  testsupport::TempDir dir("keychain-slow-service");
  const fs::path path = dir.file("data/keychain.json");
  const keychain::ItemQuery item{"s", "record", std::nullopt};
  auto service = std::make_shared<StandInService>();
  auto store = keychain::makeStoreWithFileFallback(service, path);
  ASSERT_TRUE(service->add(item, bytes("first")).ok());
  service->refuseRemovals(true);
  ASSERT_TRUE(store->remove(item).ok());
  service->refuseRemovals(false);

  service->slowDown();
  keychain::Outcome retried;
  std::thread retry([&] { retried = store->copyMatching(item); });
  const bool busy = service->busy();
  auto writing = std::async(std::launch::async, [&] { return store->add(item, bytes("newer")); });
  const fs::path lockPath = path.string() + ".lock";
  const bool written = testsupport::waitUntil([&] {
    return writing.wait_for(std::chrono::seconds(0)) == std::future_status::ready || someoneWaitsToLock(lockPath);
  }) && writing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  service->letGo();
  retry.join();
  EXPECT_TRUE(busy) << "the service was never called";
  EXPECT_TRUE(written) << "the write waited for the file's lock while the service was busy";
  EXPECT_TRUE(writing.get().ok());
  EXPECT_EQ(retried.status, keychain::kStatusItemNotFound);
  EXPECT_EQ(store->copyMatching(item).data, bytes("newer"));
}

// The file store cannot be read (a folder where the file should be: that stops root too), while the
// service holds an item. The file may hold a newer copy, so the service's is not read instead, and a
// write does not go to the service, where that copy would hide it.
TEST(SecretServiceFallbackTest, AFileStoreThatCannotBeReadIsAnError) {
  testsupport::PrivateSecretService keyring(LoginCollection::Unlocked);
  ASSERT_TRUE(keyring.running()) << keyring.problem();
  testsupport::TempDir dir("keychain-unreadable");
  KeychainSessions sessions(keyring, dir.file("data/keychain.json"));
  ASSERT_EQ(sessions.run({"add", "first"}).out, "add 0\n");
  fs::create_directories(sessions.path());

  auto unreadable = sessions.run({"read", "update", "second"});
  ASSERT_TRUE(unreadable.exitedWith(0)) << unreadable.describe();
  EXPECT_EQ(unreadable.out, "read " + kIOFailure + "\nupdate " + kIOFailure + "\n");
  EXPECT_EQ(sessions.inService().out, "first");
}

TEST(DefaultStoreTest, ASecretServiceIsPreferred) {
  if (!keychain::sessionBusAvailable()) GTEST_SKIP() << "no session bus; run the tests through tools/with-session";
  EXPECT_EQ(keychain::defaultStore()->kind(), "secret-service");
}

}  // namespace
