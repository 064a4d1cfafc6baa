#pragma once
// Stand-ins of every outside service the program talks to, answered by one HTTPS server on 127.0.0.1:443
// inside the stand-in world (tools/in-world), where the build's service hosts resolve to 127.0.0.1 and the
// world's CA is trusted by libcurl and GLib's TLS. Each service answers as the real one does unless the test
// scripts it (any HttpResponse: status, delay, body, dropped connection, held open); every request is logged.
// A protobuf body is read by its schema (ProtobufSchema.h).
//
//   add_project_test(my_e2e_tests SOURCES MyTest.cpp LABELS e2e WORLD)   # each case runs in a world of its own
//
//   testsupport::StandInWorld world;                                     // listens at once
//   world.answer(Service::CrashLog, HttpResponse::text(500, ""));        // or enqueue() one answer, hold()
//   ... start installProgram(dir) with homeIn(dir), or run the code under test in this process ...
//   world.waitForRequests(Service::CrashLog, 1);
//   auto decoded = decodedProtobufBody(world.requests(Service::CrashLog).front(), schema::kLogBatch);
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/LoopbackHttpServer.h"

namespace testsupport {

class TempDir;

enum class Service {
  Chat,               // the chat page
  Installations,      // register, auth token, delete
  CrashSettings,      // the crash reporter's settings document
  MeasurementConfig,  // the measurement configuration (protobuf, entity tags)
  MeasurementUpload,  // the measurement bundles
  Experiments,        // "/sdk-exp"
  DeferredDeepLink,
  LogBatch,           // batch-log target 1000
  Log,                // batch-log target 1001 (core diagnostics)
  CrashLog,           // batch-log target 1002 (crash reports)
  InternalLog,        // batch-log target 1003
  Unknown,
};
std::string_view serviceName(Service service);
// Every service but the chat page.
const std::vector<Service>& outsideServices();

class StandInWorld {
 public:
  // Listens on 127.0.0.1:443 with the world's certificate; throws std::runtime_error outside the world.
  StandInWorld();
  // True in a process that tools/in-world started.
  static bool inside();

  Service serviceOf(const HttpRequest& request) const;

  // The service's next answers, in order, before its standing one.
  void enqueue(Service service, HttpResponse response);
  // The service's standing answer instead of the stand-in's own; empty goes back to the stand-in's.
  void answer(Service service, std::optional<HttpResponse> response);
  // While holding, every answer of the service waits until releaseHeld() or the server's end.
  void hold(Service service, bool holding = true);
  void releaseHeld() { server_.releaseHeld(); }
  std::size_t heldCount() const { return server_.heldCount(); }

  std::vector<HttpRequest> requests() const { return server_.requests(); }
  std::vector<HttpRequest> requests(Service service) const;
  bool waitForRequests(Service service, std::size_t count, double timeoutSeconds = 60) const;
  // One line per request so far ("POST installations.example.com/v1/... -> Installations, 123 bytes"), for
  // failure messages.
  std::string describeLog() const;

  // The entity tag of the stand-in's measurement configuration.
  static std::string measurementConfigETag();
  // The "measurement.<name>" settings the stand-in's measurement configuration carries (none at first).
  void setMeasurementSettings(std::map<std::string, std::string> settings);
  LoopbackHttpServer& server() { return server_; }

 private:
  HttpResponse answerFor(const HttpRequest& request);

  LoopbackHttpServer server_;
  mutable std::mutex mutex_;
  std::map<Service, std::deque<HttpResponse>> queued_;
  std::map<Service, HttpResponse> standing_;
  std::set<Service> holding_;
  std::map<std::string, std::string> measurementSettings_;
  int registrations_ = 0;
};

// The request for a failure message: method, host and target, headers, the body (its size when binary).
std::string describe(const HttpRequest& request);

// The body inflated with `gzip -d`; empty when gzip refuses it.
std::optional<std::string> gzipDecompressed(const std::string& body);

// Installs the build's program (cmake --install) under dir/prefix; answers the path of the installed
// executable, or empty with the reason on stderr.
std::string installProgram(const TempDir& dir);

}  // namespace testsupport
