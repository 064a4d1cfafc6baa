// Sends events through a real transport into the shared flat-file storage, prints each stored event's
// ID, then waits to be killed: the parent test reads the storage back in a process of its own.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegisterComponents.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTransport.h"

namespace {
class Payload : public VDZCOREventDataObject {
 public:
  explicit Payload(std::string text) : text_(std::move(text)) {}
  platform::Value::Data transportBytes() const override { return platform::Value::Data(text_.begin(), text_.end()); }

 private:
  std::string text_;
};
}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1;
  VDZCORRegisterTransportComponents();
  auto transport = VDZCORTransport::create("137", {}, 1001);
  std::atomic<int> stored{0};
  for (int i = 0; i < count; ++i) {
    auto event = transport->eventForTransport();
    event->setDataObject(std::make_shared<Payload>("payload-" + std::to_string(i)));
    const std::string id = event->eventID();
    transport->sendDataEvent(event, [id, &stored](bool written, std::optional<platform::Error>) {
      std::printf("%s %s\n", written ? "STORED" : "FAILED", id.c_str());
      std::fflush(stdout);
      ++stored;
    });
  }
  while (stored < count) usleep(1000);
  std::printf("DONE\n");
  std::fflush(stdout);
  pause();
}
