// A program that ends while HTTPS transfers are in flight: the first request is answered (so the server is
// known to talk TLS with us), then it starts more on new connections, which the server holds or which are
// still shaking hands, and returns from main at once, without stopping the transport itself.
//   http_exit_child <origin> <CA file> <held transfers>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "platform/http/CurlTransport.h"

using namespace platform::http;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string origin = argv[1];
  CurlTransport::Options options;
  options.caFile = argv[2];
  HttpTransport::setShared(std::make_shared<CurlTransport>(options));
  auto transport = HttpTransport::shared();

  auto request = [&](const std::string& path) {
    HttpRequest r;
    r.url = origin + path;
    r.method = "POST";
    r.body = Data(64 * 1024, 'x');
    r.timeoutSeconds = 60;
    return r;
  };
  std::promise<int> answered;
  if (!transport->start(request("/answered"), [&](HttpResult result) {
        answered.set_value(result.response ? static_cast<int>(result.response->statusCode) : -1);
      })) {
    return 3;
  }
  const int status = answered.get_future().get();
  if (status != 200) {
    std::fprintf(stderr, "the first request got %d\n", status);
    return 4;
  }
  const int held = std::stoi(argv[3]);
  for (int i = 0; i < held; ++i) {
    if (!transport->start(request("/held"), [](HttpResult) {})) return 5;
  }
  std::printf("exiting with %d transfers in flight\n", held);
  std::fflush(stdout);
  return 0;
}
