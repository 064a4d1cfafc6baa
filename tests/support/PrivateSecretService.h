#pragma once
// A Secret Service of a test's own: a private session bus with gnome-keyring answering on it, its files in
// a temporary home, in one of the states a desktop session may leave the login collection in. The bus
// starts no services on demand, so no password prompt can ever appear, on a display or not: whatever
// would need one fails at once, as it does on a machine nobody is logged in to.
//
//   testsupport::PrivateSecretService keyring(testsupport::PrivateSecretService::LoginCollection::Missing);
//   ASSERT_TRUE(keyring.running()) << keyring.problem();
//   keyring.addTo(options);          // a child process (the installed program) uses it
//   keyring.useInThisProcess();      // or this test process, before anything here opened the session bus
//   keyring.lock();                  // later: the login collection is locked, as a screen lock may leave it
//   keyring.restart();               // a new login: gnome-keyring starts again with the collection unlocked
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace testsupport {

class PrivateSecretService {
 public:
  enum class LoginCollection {
    Unlocked,  // created and unlocked, as a desktop login leaves it
    Locked,    // created, then locked: nothing can be stored in it or read from it
    Missing,   // never created: storing fails with "Object does not exist at path .../collection/login"
  };

  explicit PrivateSecretService(LoginCollection login);
  // Stops gnome-keyring and the bus; the keyring's files go with the temporary home.
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  // False when the bus or gnome-keyring could not be started in the wanted state; problem() says why.
  bool running() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  const std::string& busAddress() const { return busAddress_; }

  // Sets the child's session bus to this one.
  void addTo(ProcessOptions& options) const;
  // Sets this process's DBUS_SESSION_BUS_ADDRESS. GLib keeps the first session bus it connects to, so this
  // only takes effect before anything in the process opened the session bus.
  void useInThisProcess() const;
  // Runs a command (secret-tool, dbus-send) against this Secret Service.
  ProcessResult run(const std::vector<std::string>& argv, std::string stdinData = {}) const;

  // Locks the login collection; false (and problem() says why) when it could not be locked.
  bool lock();
  // Stops gnome-keyring and starts it again over the same home and bus, unlocking the login collection
  // (making it when there is none), as a new login does: nothing else can unlock it without a prompt.
  // Clients that keep a connection to the stopped keyring (libsecret keeps one per process) must start
  // anew. False (and problem() says why) when it did not come back.
  bool restart();

 private:
  bool start(LoginCollection login);
  bool startKeyring(LoginCollection login);
  bool ownsSecretServiceName() const;

  TempDir dir_{"secret-service"};
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> keyring_;
  std::string busAddress_;
  std::string problem_;
};

}  // namespace testsupport
