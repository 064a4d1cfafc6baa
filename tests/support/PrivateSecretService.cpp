/*
 * Starts a private dbus-daemon from a config written into the temporary directory, reads the bus
 * address it prints, then starts gnome-keyring-daemon with its home, XDG directories and session
 * bus pointed into that directory and that bus. Readiness is found by polling with dbus-send:
 * first that org.freedesktop.secrets has an owner, then, unless the collection is to be missing,
 * that the default alias names the login collection and that it is unlocked. A failing step
 * records a reason in problem_ and returns false, and the steps after it do not run. restart
 * replaces only the keyring, over the same home and bus.
 */
#include "support/PrivateSecretService.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "support/Wait.h"

namespace testsupport {
namespace {

// Object path of the login collection: the ReadAlias reply is searched for it, and Lock takes it
// as its only argument.
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

// A session bus without service directories: nothing is started on demand (the keyring's prompter
// least of all).
std::string busConfiguration(const std::string& socketPath) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + socketPath + "</listen>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

PrivateSecretService::PrivateSecretService(LoginCollection login) {
  // Keeps running() false whenever start returned false, even on a path that left problem_ empty.
  if (!start(login) && problem_.empty()) problem_ = "the private Secret Service did not start";
}

PrivateSecretService::~PrivateSecretService() {
  // Either pointer is still null when start stopped before creating that process.
  if (keyring_) keyring_->stop(5);
  if (bus_) bus_->stop(5);
}

bool PrivateSecretService::start(LoginCollection login) {
  const std::string config = dir_.file("bus.conf");
  // The listen socket lies inside the temporary directory, and the config must exist before the
  // daemon reads it.
  std::ofstream(config) << busConfiguration(dir_.file("bus"));
  try {
    // --print-address=1 writes the address to stdout, and --nofork keeps the daemon as this child,
    // so stop() reaches it.
    bus_ = ChildProcess::start({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"});
  } catch (const std::exception& e) {
    problem_ = std::string("dbus-daemon cannot be started: ") + e.what();
    return false;
  }
  // The first newline means the whole address line has been printed.
  if (!bus_->waitForOutput("\n")) {
    problem_ = "the private session bus did not start: " + bus_->stderrText();
    return false;
  }
  const std::string printed = bus_->stdoutText();
  // Only that first line is the address.
  busAddress_ = printed.substr(0, printed.find('\n'));
  ::mkdir(dir_.file("home").c_str(), 0700);
  ::mkdir(dir_.file("runtime").c_str(), 0700);
  return startKeyring(login);
}

bool PrivateSecretService::startKeyring(LoginCollection login) {
  const std::string home = dir_.file("home");
  ProcessOptions options;
  // Every path the keyring writes to is under the temporary home, and DBUS_SESSION_BUS_ADDRESS
  // makes it register on the private bus.
  options.env = {{"HOME", home}, {"XDG_DATA_HOME", home + "/.local/share"}, {"XDG_CONFIG_HOME", home + "/.config"},
                 {"XDG_RUNTIME_DIR", dir_.file("runtime")}, {"DBUS_SESSION_BUS_ADDRESS", busAddress_}};
  std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (login != LoginCollection::Missing) {
    // Unlocking with a password on stdin creates the login collection when there is none.
    argv.push_back("--unlock");
    // The unlock password is read from stdin, and Missing skips the unlock.
    options.stdinData = "test";
  }
  try {
    keyring_ = ChildProcess::start(argv, options);
  } catch (const std::exception& e) {
    problem_ = std::string("gnome-keyring-daemon cannot be started: ") + e.what();
    return false;
  }
  // The wait also ends when the keyring exits, so a crash is not mistaken for a timeout; the
  // running() check below tells the two apart.
  const bool answering = waitUntil([&] { return !keyring_->running() || ownsSecretServiceName(); });
  if (!answering || !keyring_->running()) {
    problem_ = "gnome-keyring did not answer on the private bus: " + keyring_->stderrText();
    return false;
  }
  if (login == LoginCollection::Missing) return true;

  // The login collection is there and unlocked: a keyring over an earlier home unlocks it as it starts.
  const bool unlocked = waitUntil([&] {
    // Both replies must match: the default alias resolves to the login collection, and its Locked
    // property reads false. It is polled because the name can be owned before the collection
    // exists.
    return run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                "org.freedesktop.Secret.Service.ReadAlias", "string:default"})
                   .out.find(kLoginCollection) != std::string::npos &&
           run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", kLoginCollection,
                "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.Secret.Collection", "string:Locked"})
                   .out.find("boolean false") != std::string::npos;
  });
  if (!unlocked) {
    problem_ = "gnome-keyring made no unlocked login collection: " + keyring_->stderrText();
    return false;
  }
  // Locked is reached by creating the collection unlocked and then locking it.
  return login == LoginCollection::Locked ? lock() : true;
}

bool PrivateSecretService::ownsSecretServiceName() const {
  return run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
              "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"})
             .out.find("boolean true") != std::string::npos;
}

bool PrivateSecretService::lock() {
  auto locked = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                     "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                     std::string("array:objpath:") + kLoginCollection});
  if (!locked.exitedWith(0)) {
    problem_ = "the login collection could not be locked: " + locked.describe();
    return false;
  }
  return true;
}

bool PrivateSecretService::restart() {
  if (keyring_) keyring_->stop(5);
  keyring_.reset();
  // The new keyring must not find the name still held by the old one.
  if (!waitUntil([&] { return !ownsSecretServiceName(); })) {
    problem_ = "the stopped gnome-keyring still owns the Secret Service name";
    return false;
  }
  // The restarted keyring always unlocks, and creates the collection when there is none.
  return startKeyring(LoginCollection::Unlocked);
}

void PrivateSecretService::addTo(ProcessOptions& options) const {
  // Any earlier bus address is removed so that the child's environment holds exactly one, the
  // private bus's.
  std::erase_if(options.env, [](const auto& entry) { return entry.first == "DBUS_SESSION_BUS_ADDRESS"; });
  options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", busAddress_);
}

// The final 1 overwrites a value already set.
void PrivateSecretService::useInThisProcess() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1); }

ProcessResult PrivateSecretService::run(const std::vector<std::string>& argv, std::string stdinData) const {
  ProcessOptions options;
  addTo(options);
  options.stdinData = std::move(stdinData);
  // Bounds each command, including those polled inside waitUntil.
  options.timeoutSeconds = 30;
  return runProcess(argv, options);
}

}  // namespace testsupport
