#pragma once
// The fixture chat page on 127.0.0.1 for benchmarks that start the application: one server for the whole
// run, answering the page and the bridge's "/sent" posts. Needs test_support (TEST_SOURCE_DIR).
#include <fstream>
#include <sstream>
#include <string>

#include "support/LoopbackHttpServer.h"

namespace bench {

inline testsupport::LoopbackHttpServer& chatFixtureServer() {
  static auto* shared = [] {
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/Mirelon_X/fixtures/chat.html");
    std::stringstream page;
    page << in.rdbuf();
    auto* s = new testsupport::LoopbackHttpServer;
    s->respond("/chat", testsupport::HttpResponse::text(200, page.str(), "text/html"));
    s->respond("/sent", testsupport::HttpResponse::text(200, "", "text/plain"));
    return s;
  }();
  return *shared;
}

}  // namespace bench
