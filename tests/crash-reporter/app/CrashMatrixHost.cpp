// crash-matrix-host <chat page URL> <upload origin> <CA file> <plugin path> [<case>]
// The whole application (as the test host builds it) around a fixture chat page, its crash reports
// sent to the given origin, trusted through the given CA file. Once the page has loaded, the host makes
// the page script's "Go on" round trip (it shows the page's button, and clicks "Go on" once the
// application made it) and runs WebAssembly whose loads the engine's fault handler turns into
// exceptions ("wasm <messages>"); with a case, it then crashes that way, 2.5 s later (after the crash reporter's
// own start-up checks). Without a case it just runs: the next launch, which sends the report. A case
// "bare-<case>" first puts the default action back on the fault signals: the same crash, not captured
// (the benchmark's baseline). No core files are written.
// It writes "navigation finished <URI>", "page posted <message>", then "clock <CLOCK_MONOTONIC ns>" and
// "crashing <case>" just before the crash on stdout.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../Mirelon_X/HostHooks.h"
#include "CrashMatrixPlugin.h"
#include "Mirelon_X/AppDelegate.h"
#include "Mirelon_X/Application.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXUploader.h"
#include "components/RegisterAllComponents.h"
#include "crash-reporter/reports/DZRReportUploader.h"
#include "crash-reporter/startup/DZODazuvazorir.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/http/CurlTransport.h"

namespace crash_matrix {

// Each fault sits in a function of its own, never inlined and never left by a tail call, so that the
// report has to name it and its caller. The crashes are deliberate: the sanitizers must let them happen.
#define CRASHING [[gnu::noinline]] __attribute__((no_sanitize("undefined", "address")))

CRASHING void nullWrite() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
  asm volatile("");
}

CRASHING void nullCall() {
  void (*volatile function)() = nullptr;
  function();
  asm volatile("");
}

CRASHING void busError() {
  // A mapped page whose file has shrunk under it.
  const int fd = memfd_create("crash-matrix", 0);
  if (fd < 0 || ftruncate(fd, 4096) != 0) std::abort();
  auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (page == MAP_FAILED || ftruncate(fd, 0) != 0) std::abort();
  page[0] = 1;
  asm volatile("");
}

CRASHING void illegalInstruction() {
  __builtin_trap();
}

CRASHING int divideByZero(int zero) {
  // Both operands unknown to the compiler, so that it has to divide (1 / x needs no division).
  volatile int dividend = 7;
  volatile int divisor = zero;
  volatile int result = dividend / divisor;
  asm volatile("");
  return result;
}

CRASHING void abortNow() {
  std::abort();
}

// The recursion never ends on purpose: it is the stack overflow under test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
CRASHING int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

CRASHING void throwUncaught() {
  throw std::runtime_error("crash matrix: nobody catches this");
}

CRASHING void callPlugin(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "crash-matrix-host: %s\n", dlerror());
    std::abort();
  }
  auto fault = reinterpret_cast<int (*)(int)>(dlsym(library, "crash_matrix_plugin_fault"));
  if (fault == nullptr) std::abort();
  volatile int result = fault(7);
  asm volatile("");
  (void)result;
}

std::string gPluginPath;

void onWorker(void (*work)()) { platform::dispatch::Queue::global().async([work] { work(); }); }

[[gnu::noinline]] void trigger(std::string name) {
  if (name.rfind("bare-", 0) == 0) {
    name = name.substr(5);
    for (int signalNumber : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP}) signal(signalNumber, SIG_DFL);
  }
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("clock %lld\ncrashing %s\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
              name.c_str());
  std::fflush(stdout);
  if (name == "null-write") nullWrite();
  else if (name == "null-call") nullCall();
  else if (name == "bus-error") busError();
  else if (name == "illegal-instruction") illegalInstruction();
  else if (name == "divide-by-zero") divideByZero(0);
  else if (name == "abort") abortNow();
  else if (name == "main-stack-overflow") recurse(0);
  else if (name == "worker-stack-overflow") onWorker([] { recurse(0); });
  else if (name == "worker-exception") onWorker([] { throwUncaught(); });
  else if (name == "late-library") callPlugin(gPluginPath.c_str());
  else std::fprintf(stderr, "crash-matrix-host: no case %s\n", name.c_str());
  asm volatile("");  // keeps this frame under the crash: no tail calls above
}

// WebAssembly's bounds checks in the JavaScript engine are faults its own SIGSEGV handler turns into
// exceptions: with the crash capture in front, they must still reach it. Three loads past the end of
// a one-page memory, each caught as a trap ("wasm trap; trap; trap").
void wasmOutOfBounds() {
  static const char* script =
      "var bytes = new Uint8Array([0,97,115,109,1,0,0,0, 1,6,1,96,1,127,1,127, 3,2,1,0, 5,3,1,0,1,"
      "  7,5,1,1,102,0,0, 10,9,1,7,0,32,0,40,2,0,11]);"
      "var load = new WebAssembly.Instance(new WebAssembly.Module(bytes)).exports.f;"
      "var caught = [];"
      "for (var k = 0; k < 3; ++k) { try { load(70000 + k); caught.push('no trap'); }"
      "  catch (e) { caught.push(e instanceof WebAssembly.RuntimeError ? 'trap' : String(e)); } }"
      "caught.join('; ');";
  JSCContext* context = jsc_context_new();
  JSCValue* value = jsc_context_evaluate(context, script, -1);
  char* text = jsc_value_to_string(value);
  std::printf("wasm %s\n", text ? text : "");
  std::fflush(stdout);
  g_free(text);
  g_object_unref(value);
  g_object_unref(context);
}

std::optional<std::string> gCase;
std::string gChatUrl;
WebKitWebView* gView = nullptr;

void evaluate(const char* script) {
  webkit_web_view_evaluate_javascript(gView, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Beside the application's own handler, which was connected first and so answers first.
void pagePosted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);
  std::printf("page posted %s\n", message.c_str());
  std::fflush(stdout);
  if (message == "Show Regenerate Button") {
    // The application's createGoOnButton() was sent before this, so the button is there when this runs.
    evaluate("document.querySelector('.go-on-button').click()");
  } else if (message == "Go on" && gCase) {
    wasmOutOfBounds();
    g_timeout_add(2500, [](gpointer) -> gboolean {
      trigger(*gCase);
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
}

gboolean loadChanged(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 2 || g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
  auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
  const char* uri = webkit_web_view_get_uri(view);
  std::printf("navigation finished %s\n", uri ? uri : "");
  std::fflush(stdout);
  if (gView == nullptr && uri != nullptr && gChatUrl == uri) {
    gView = view;
    g_signal_connect(webkit_web_view_get_user_content_manager(view), "script-message-received::domChangeHandler",
                     G_CALLBACK(pagePosted), nullptr);
    evaluate("showRegenerate()");
  }
  return TRUE;
}

}  // namespace crash_matrix

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: crash-matrix-host <chat page URL> <upload origin> <CA file> <plugin> [<case>]\n");
    return 64;
  }
  struct rlimit noCore {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  crash_matrix::gChatUrl = argv[1];
  const std::string origin = argv[2];
  crash_matrix::gPluginPath = argv[4];
  if (argc == 6) crash_matrix::gCase = argv[5];

  registerAllComponents();
  Mirelon_X::registerShellClasses();
  // Crash reports and the crash reporter's settings go to the stand-in service.
  auto session = std::make_shared<platform::http::CurlTransport>(
      platform::http::CurlTransport::Options{std::filesystem::path(argv[3])});
  VDZLGXUploader::Configuration lgx;
  lgx.serverURLForTarget = [origin](std::int64_t) { return std::optional<std::string>(origin + "/crash"); };
  lgx.session = session;
  lgx.requestTimeoutSeconds = 20;
  VDZCORRegistrar::sharedInstance()->registerUploader(std::make_shared<VDZLGXUploader>(std::move(lgx)),
                                                       kDZRReportTransportTarget);
  DZRSettingsManager::Network network;
  network.settingsOrigin = origin;
  network.client.transport = session;
  DZODazuvazorir::setSettingsNetwork(network);

  hosthooks::onceTheApplicationRuns(
      [] { hosthooks::hookSignal(WEBKIT_TYPE_WEB_VIEW, "load-changed", crash_matrix::loadChanged); });

  Mirelon_X::Deployment deployment = Mirelon_X::Deployment::shipped();
  deployment.chatPageUrl = crash_matrix::gChatUrl;
  char* arguments[] = {argv[0], nullptr};
  return Mirelon_X::applicationMain(1, arguments, std::make_shared<Mirelon_X::AppDelegate>(deployment));
}
