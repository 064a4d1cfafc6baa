// crash-matrix-host <chat page URL> <upload origin> <CA file> <plugin path> [<case>]
// The whole application (as the test host builds it) around a fixture chat page, its crash reports
// sent to the given origin, trusted through the given CA file. Once the page has loaded, the host makes
// the page script's "Go on" round trip (it shows the page's button, and clicks "Go on" once the
// application made it) and runs WebAssembly whose loads the engine's fault handler turns into
// exceptions ("wasm <messages>"); with a case, it then crashes that way, 2.5 s later (after the crash reporter's
// own start-up checks). Without a case it just runs: the next launch, which sends the report. A case
// "bare-<case>" first puts the default action back on the fault signals: the same crash, not captured
// (the benchmark's baseline). No core files are written.
// It writes "navigation finished <URI>", "page posted <message>", the WebAssembly lines, "threads blocking
// fault signals: <names>|none", then "clock <CLOCK_MONOTONIC ns>" and "crashing <case>" just before the
// crash on stdout.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../Mirelon_X/HostHooks.h"
#include "../capture/fatal/JitLikeHandler.h"
#include "CrashMatrixPlugin.h"
#include "Mirelon_X/AppDelegate.h"
#include "Mirelon_X/Application.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXUploader.h"
#include "components/RegisterAllComponents.h"
#include "crash-reporter/reports/DZRReportUploader.h"
#include "crash-reporter/startup/DZRCrashCaptureInstall.h"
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

// A handler of the JIT kind put in front of ours after start-up, as the web view's engine does, and ours
// put back in front of it, as the application does with the engine's.
void displaceAJitLikeHandler() {
  jit_like::install();
  DZRPutCrashCaptureHandlersInFront();
}

// The handler put behind ours faults while it looks at a fault that is not its own.
CRASHING void faultInTheDisplacedHandler() {
  displaceAJitLikeHandler();
  jit_like::breakIt();
  nullWrite();
}

// Threads come and go, each having had a fault the handler put behind ours dealt with by letting the
// instruction run again; then a fault that handler claims without fixing must still be recorded, not
// retried for ever.
CRASHING void manyThreadsThenAClaimedFault() {
  displaceAJitLikeHandler();
  int threads = 0;
  for (; threads < 100; ++threads) {
    jit_like::rearmOwnedPage();
    std::thread([] { jit_like::loadThroughRax(jit_like::ownedPage()); }).join();
  }
  std::printf("went on after %d threads\n", threads);
  std::fflush(stdout);
  volatile int result = jit_like::loadThroughRax(jit_like::claimedPage());
  asm volatile("");
  (void)result;
}

CRASHING gpointer faultOnBlockedThread(gpointer) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  nullWrite();
  asm volatile("");
  return nullptr;
}

// A thread that blocks every signal, started as GLib starts its "gmain" worker: from a thread that
// blocked every signal for the purpose.
void faultOnAThreadThatBlocksEverySignal() {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  g_thread_unref(g_thread_new("blocked-worker", faultOnBlockedThread, nullptr));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
  else if (name == "faulting-displaced-handler") faultInTheDisplacedHandler();
  else if (name == "many-threads-handled-faults") manyThreadsThenAClaimedFault();
  else if (name == "blocked-thread") faultOnAThreadThatBlocksEverySignal();
  else std::fprintf(stderr, "crash-matrix-host: no case %s\n", name.c_str());
  asm volatile("");  // keeps this frame under the crash: no tail calls above
}

// WebAssembly's bounds checks in the JavaScript engine are faults its own SIGSEGV handler turns into
// exceptions: with the crash capture in front, they must still reach it. Three loads past the end of
// a one-page memory, each caught as a trap ("wasm trap; trap; trap"), then three at one address, where
// the same instruction faults the same way each time ("wasm at one address trap; trap; trap").
void wasmOutOfBounds() {
  static const char* setup =
      "var bytes = new Uint8Array([0,97,115,109,1,0,0,0, 1,6,1,96,1,127,1,127, 3,2,1,0, 5,3,1,0,1,"
      "  7,5,1,1,102,0,0, 10,9,1,7,0,32,0,40,2,0,11]);"
      "var load = new WebAssembly.Instance(new WebAssembly.Module(bytes)).exports.f;"
      "function loads(address) {"
      "  var caught = [];"
      "  for (var k = 0; k < 3; ++k) { try { load(address(k)); caught.push('no trap'); }"
      "    catch (e) { caught.push(e instanceof WebAssembly.RuntimeError ? 'trap' : String(e)); } }"
      "  return caught.join('; ');"
      "}";
  JSCContext* context = jsc_context_new();
  g_object_unref(jsc_context_evaluate(context, setup, -1));
  for (const auto& [label, script] : {std::pair{"wasm", "loads(function (k) { return 70000 + k; })"},
                                      std::pair{"wasm at one address", "loads(function (k) { return 70000; })"}}) {
    JSCValue* value = jsc_context_evaluate(context, script, -1);
    char* text = jsc_value_to_string(value);
    std::printf("%s %s\n", label, text ? text : "");
    std::fflush(stdout);
    g_free(text);
    g_object_unref(value);
  }
  g_object_unref(context);
}

// The threads of the running application (GLib's, GTK's, WebKit's, Mesa's, ours) that block one of the
// fault signals, which the kernel would then never hand to the crash capture: "none" when there are none.
// A thread seen blocking one is read again for a while, since glibc blocks every signal for a moment
// while it starts a thread.
std::string threadsBlockingFaultSignals() {
  unsigned long long faults = 0;
  for (int signalNumber : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) faults |= 1ull << (signalNumber - 1);
  auto blocksFaults = [faults](const std::filesystem::path& task) {
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & faults) != 0;
    }
    return false;  // the thread has ended
  };
  std::string names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool blocks = blocksFaults(task.path());
    while (blocks && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      blocks = blocksFaults(task.path());
    }
    if (!blocks) continue;
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names += (names.empty() ? "" : ", ") + name;
  }
  return names.empty() ? "none" : names;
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
    std::printf("threads blocking fault signals: %s\n", threadsBlockingFaultSignals().c_str());
    std::fflush(stdout);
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
