/*
 * Runs one loopback HTTPS server that plays every outside service. Each request is classified into
 * a Service by its Host header (port dropped) and path. The request gets a test-scripted answer if
 * there is one, otherwise the built-in answer from standInAnswer. Scripts live in maps guarded by
 * mutex_: one-shot queued answers are used first, then a standing answer, and a set of held
 * services keeps answers open until release. answerFor copies what it needs under the lock and
 * builds the answer after unlocking, so a slow protoc run does not block scripting calls. The
 * request log belongs to the server; requests(Service) and describeLog() classify it again on
 * every call.
 */
#include "support/StandInWorld.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/ChildProcess.h"
#include "support/StandInWorldServices.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace testsupport {
namespace {

// The Host header without its port, so "h:443" gives "h". A missing header gives an empty host,
// which matches no service host and so falls to Service::Unknown.
std::string hostOf(const HttpRequest& request) {
  std::string host = request.header("Host").value_or("");
  if (const auto colon = host.find(':'); colon != std::string::npos) host.erase(colon);
  return host;
}

// An empty end always matches.
bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Reads the file's bytes unchanged in binary mode; a file that cannot be opened yields an empty
// string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Turns each %XY into the byte with hex value XY, so "a%2Fb" gives "a/b". A % with fewer than two
// characters after it is copied as it is.
std::string percentDecoded(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      plain += static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// Finds the string value of the named field by pattern, not by parsing JSON: the first "name":
// "value" pair whose value holds no quote character wins. An absent field gives an empty string.
std::string jsonStringField(const std::string& json, const std::string& name) {
  std::smatch match;
  const std::regex pattern("\"" + name + "\"\\s*:\\s*\"([^\"]*)\"");
  return std::regex_search(json, match, pattern) ? match[1].str() : std::string();
}

HttpResponse protobufAnswer(int status, std::string body) {
  return HttpResponse::text(status, std::move(body), "application/x-protobuf");
}

// What each real service answers a well-formed request.
HttpResponse standInAnswer(Service service, const HttpRequest& request, int registration,
                           const std::map<std::string, std::string>& measurementSettings) {
  switch (service) {
    case Service::Chat:
      if (request.method == "GET" && request.path == "/chat") {
        return HttpResponse::text(200, readFile(TEST_SOURCE_DIR "/Mirelon_X/fixtures/chat.html"),
                                  "text/html; charset=utf-8");
      }
      return HttpResponse::text(404, "no such page\n");
    case Service::Installations:
      // A registration POST to "/v1/projects/p/installations/" with fid "abc" is named
      // "projects/p/installations/abc": the "/v1/" prefix is cut off and the fid appended.
      if (request.method == "POST" && endsWith(request.path, "/installations/")) {
        const std::string fid = jsonStringField(request.body, "fid");
        // registration is the counter value answerFor read after counting this request, so the
        // first registration gets tokens ending in "-1".
        const std::string n = std::to_string(registration);
        return HttpResponse::json(
            200, "{\"name\": \"" + request.path.substr(std::string_view("/v1/").size()) + fid + "\", \"fid\": \"" +
                     fid + "\", \"refreshToken\": \"world-refresh-token-" + n +
                     "\", \"authToken\": {\"token\": \"world-auth-token-" + n + "\", \"expiresIn\": \"604800s\"}}");
      }
      // Token refreshes always get the same fixed token, whichever installation asks.
      if (request.method == "POST" && endsWith(request.path, "/authTokens:generate")) {
        return HttpResponse::json(200, "{\"token\": \"world-auth-token-refreshed\", \"expiresIn\": \"604800s\"}");
      }
      // A DELETE to any Installations path succeeds with an empty object.
      if (request.method == "DELETE") return HttpResponse::json(200, "{}");
      return HttpResponse::json(404, "{\"error\": {\"code\": 404, \"message\": \"not found\"}}");
    case Service::CrashSettings:
      return HttpResponse::json(
          200, "{\"settings_version\": 3, \"cache_duration\": 86400, "
               "\"app\": {\"status\": \"activated\", \"update_required\": false}, "
               "\"features\": {\"collect_reports\": true, \"collect_logged_exceptions\": true}, "
               "\"session\": {\"log_buffer_size\": 64000, \"max_custom_exception_events\": 8}}");
    case Service::MeasurementConfig: {
      const std::string tag = StandInWorld::measurementConfigETag();
      // A client that sends back the fixed entity tag gets 304 with no body, so protoc is only run
      // for full answers.
      if (request.header("If-None-Match").value_or("") == tag) {
        return HttpResponse::text(304, "").withHeader("ETag", tag);
      }
      // The configuration of the app the path names, encoded by protoc from the project's mirror of the message.
      const std::string appID = percentDecoded(request.path.substr(request.path.rfind('/') + 1));
      // protoc reads text format on stdin: version, the app ID, then one settings entry per pair
      // in map key order. The app ID is the percent-decoded last path segment; the path is split
      // before decoding, so "/config/app/x%2Fy" gives "x/y".
      ProcessOptions options;
      options.stdinData = "version: 1\napp_id: \"" + appID + "\"\n";
      for (const auto& [name, value] : measurementSettings) {
        options.stdinData += "settings { name: \"" + name + "\" value: \"" + value + "\" }\n";
      }
      const auto encoded = runProcess({"protoc", "--proto_path=" TEST_SOURCE_DIR "/measurement/core",
                                       "--encode=measurement_core_test.MeasurementConfig", "measurement_config.proto"},
                                      options);
      // A protoc failure becomes a 500 that carries protoc's own description, so the test sees
      // why.
      if (!encoded.exitedWith(0)) return HttpResponse::text(500, "protoc: " + encoded.describe());
      return protobufAnswer(200, encoded.out).withHeader("ETag", tag);
    }
    case Service::MeasurementUpload:
      return HttpResponse::text(204, "");
    case Service::Experiments:
      return HttpResponse::text(204, "");
    case Service::DeferredDeepLink:
      return HttpResponse::json(200, "{}");
    case Service::LogBatch:
    case Service::Log:
    case Service::CrashLog:
    case Service::InternalLog:
      return protobufAnswer(200, "");  // a log answer with every field at its default
    // Unknown leaves the switch and gets the 404 below, which names host and path.
    case Service::Unknown:
      break;
  }
  // Reached only by Service::Unknown; every other case returns inside the switch.
  return HttpResponse::text(404, "no stand-in for " + hostOf(request) + request.path + "\n");
}

// Needs both certificate and key paths from the environment; the server always listens on port
// 443.
LoopbackHttpServer::Listening worldListening() {
  const char* certificate = std::getenv("WORLD_TLS_CERTIFICATE");
  const char* key = std::getenv("WORLD_TLS_KEY");
  if (!certificate || !key) {
    throw std::runtime_error("not in the stand-in world: run the test through tools/in-world "
                             "(add_project_test(... WORLD))");
  }
  return {443, certificate, key};
}

}  // namespace

// Display names for log lines; Unknown and any value outside the cases give "Unknown".
std::string_view serviceName(Service service) {
  switch (service) {
    case Service::Chat: return "Chat";
    case Service::Installations: return "Installations";
    case Service::CrashSettings: return "CrashSettings";
    case Service::MeasurementConfig: return "MeasurementConfig";
    case Service::MeasurementUpload: return "MeasurementUpload";
    case Service::Experiments: return "Experiments";
    case Service::DeferredDeepLink: return "DeferredDeepLink";
    case Service::LogBatch: return "LogBatch";
    case Service::Log: return "Log";
    case Service::CrashLog: return "CrashLog";
    case Service::InternalLog: return "InternalLog";
    case Service::Unknown: break;
  }
  return "Unknown";
}

// Allocated once and never deleted, so the reference stays valid even while static objects are
// torn down at exit.
const std::vector<Service>& outsideServices() {
  static const auto* services = new std::vector<Service>{
      Service::Installations, Service::CrashSettings, Service::MeasurementConfig, Service::MeasurementUpload,
      Service::Experiments,   Service::DeferredDeepLink, Service::LogBatch,        Service::Log,
      Service::CrashLog,      Service::InternalLog};
  return *services;
}

// The handler is installed in the body, after every member, including mutex_, has been
// constructed.
StandInWorld::StandInWorld() : server_(LoopbackHttpServer::Scheme::Https, worldListening()) {
  server_.setHandler([this](const HttpRequest& request) { return answerFor(request); });
}

// Checks only the certificate variable, while the constructor also needs the key.
bool StandInWorld::inside() { return std::getenv("WORLD_TLS_CERTIFICATE") != nullptr; }

// Exact host comparisons come first. For the upload hosts the path must match exactly too, so any
// other path on those hosts is Unknown.
Service StandInWorld::serviceOf(const HttpRequest& request) const {
  const std::string host = hostOf(request);
  const std::string& path = request.path;
  if (host == WORLD_CHAT_HOST) return Service::Chat;
  if (host == WORLD_INSTALLATIONS_HOST) return Service::Installations;
  if (host == WORLD_CRASH_SETTINGS_HOST) return Service::CrashSettings;
  if (host == WORLD_EXPERIMENTS_HOST) return Service::Experiments;
  if (host == WORLD_DEEP_LINK_HOST && path == "/pagead/conversion/app/deeplink") return Service::DeferredDeepLink;
  if (host == WORLD_LGX_UPLOAD_HOST && path == "/v0cc/log/batch") return Service::LogBatch;
  if (host == WORLD_DZL_UPLOAD_HOST && path == "/v1/dzlog/legacy/batchlog") return Service::Log;
  if (host == WORLD_CSH_UPLOAD_HOST && path == "/v1/dzlog/legacy/batchlog") return Service::CrashLog;
  if (host == WORLD_INT_UPLOAD_HOST && path == "/dummy/api/very/long") return Service::InternalLog;
  // The measurement host, also with the upload prefix a configuration may name before it.
  const std::string measurement = WORLD_MEASUREMENT_HOST;
  // Also accepts any subdomain of the measurement host, such as "x.<host>", but not a host that
  // merely ends with the same letters without a dot.
  if (host == measurement || endsWith(host, "." + measurement)) {
    // rfind from position 0 is a starts-with test.
    if (path.rfind("/config/app/", 0) == 0) return Service::MeasurementConfig;
    if (path == "/a") return Service::MeasurementUpload;
  }
  return Service::Unknown;
}

// Under the lock it takes one scripted answer, reads the hold flag, counts registrations and
// copies the measurement settings. It then builds the response outside the lock.
HttpResponse StandInWorld::answerFor(const HttpRequest& request) {
  const Service service = serviceOf(request);
  std::optional<HttpResponse> scripted;
  bool held;
  int registration;
  std::map<std::string, std::string> measurementSettings;
  {
    std::lock_guard lock(mutex_);
    // A queued answer is consumed and wins over the standing one. The standing answer is copied,
    // so it serves every later request.
    if (auto it = queued_.find(service); it != queued_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto standing = standing_.find(service); standing != standing_.end()) {
      scripted = standing->second;
    }
    held = holding_.count(service) > 0;
    if (service == Service::Installations && request.method == "POST" && endsWith(request.path, "/installations/")) {
      ++registrations_;
    }
    registration = registrations_;
    measurementSettings = measurementSettings_;
  }
  HttpResponse response =
      scripted ? std::move(*scripted) : standInAnswer(service, request, registration, measurementSettings);
  // Held applies to scripted and built-in answers alike.
  if (held) response.heldUntilReleased();
  return response;
}

void StandInWorld::enqueue(Service service, HttpResponse response) {
  std::lock_guard lock(mutex_);
  queued_[service].push_back(std::move(response));
}

// An empty optional removes the standing answer; queued answers are left untouched.
void StandInWorld::answer(Service service, std::optional<HttpResponse> response) {
  std::lock_guard lock(mutex_);
  if (response) {
    standing_[service] = std::move(*response);
  } else {
    standing_.erase(service);
  }
}

void StandInWorld::hold(Service service, bool holding) {
  std::lock_guard lock(mutex_);
  if (holding) {
    holding_.insert(service);
  } else {
    holding_.erase(service);
  }
}

// Classifies a fresh copy of the whole log on each call, so its cost grows with the number of
// requests.
std::vector<HttpRequest> StandInWorld::requests(Service service) const {
  std::vector<HttpRequest> found;
  for (auto& request : server_.requests()) {
    if (serviceOf(request) == service) found.push_back(std::move(request));
  }
  return found;
}

// Polls through waitUntil, and each poll rebuilds the filtered list; a count of zero is met at
// once.
bool StandInWorld::waitForRequests(Service service, std::size_t count, double timeoutSeconds) const {
  return waitUntil([&] { return requests(service).size() >= count; }, timeoutSeconds);
}

// Uses the request target, which can include a query, rather than the bare path.
std::string StandInWorld::describeLog() const {
  std::string text;
  for (const auto& request : server_.requests()) {
    text += request.method + " " + hostOf(request) + request.target + " -> " + std::string(serviceName(serviceOf(request))) +
            ", " + std::to_string(request.body.size()) + " bytes\n";
  }
  return text.empty() ? "no requests\n" : text;
}

// The quotes belong to the tag value, as HTTP entity tags require.
std::string StandInWorld::measurementConfigETag() { return "\"world-config-1\""; }

void StandInWorld::setMeasurementSettings(std::map<std::string, std::string> settings) {
  std::lock_guard lock(mutex_);
  measurementSettings_ = std::move(settings);
}

// Headers appear in the order the request's header container yields them.
std::string describe(const HttpRequest& request) {
  std::string text = request.method + " " + hostOf(request) + request.target + "\n";
  for (const auto& [name, value] : request.headers) text += "  " + name + ": " + value + "\n";
  // Bytes at or above 0x80 count as printable because of the unsigned cast, so a UTF-8 body is
  // printed. Any other control byte makes the body show as its size only.
  const bool printable = std::all_of(request.body.begin(), request.body.end(), [](char c) {
    return c == '\n' || c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  });
  // An empty body adds no body line at all.
  if (!request.body.empty()) {
    text += printable ? "  " + request.body + "\n" : "  <" + std::to_string(request.body.size()) + " bytes>\n";
  }
  return text;
}

// Decompresses by piping the body through gzip; any non-zero exit gives no value, even if some
// output was produced.
std::optional<std::string> gzipDecompressed(const std::string& body) {
  ProcessOptions options;
  options.stdinData = body;
  const auto result = runProcess({"gzip", "-d", "-c"}, options);
  if (!result.exitedWith(0)) return std::nullopt;
  return result.out;
}

// Installs into dir/prefix; the returned path only holds if the install puts the executable under
// bin there.
std::string installProgram(const TempDir& dir) {
  const std::string prefix = dir.file("prefix");
  const auto installed = runProcess({CMAKE_COMMAND, "--install", TEST_BINARY_DIR, "--prefix", prefix});
  if (!installed.exitedWith(0)) {
    std::cerr << "cmake --install failed: " << installed.describe() << "\n";
    return "";
  }
  return prefix + "/bin/mirelon-x";
}

}  // namespace testsupport
