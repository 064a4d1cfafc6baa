// The program's entry: the telemetry components register themselves, then the application runs until
// it quits, the HTTP transport stops, and the process ends with its status.
#include "Mirelon_X/AppDelegate.h"
#include "Mirelon_X/Application.h"
#include "components/RegisterAllComponents.h"
#include "platform/http/CurlTransport.h"

int main(int argc, char** argv) {
  registerAllComponents();
  Mirelon_X::registerShellClasses();
  const int status = Mirelon_X::applicationMain(
      argc, argv, std::make_shared<Mirelon_X::AppDelegate>(Mirelon_X::Deployment::shipped()));
  // Requests still in flight end here, before static objects are destroyed and the TLS library cleans up.
  platform::http::CurlTransport::stopEveryTransport();
  return status;
}
