// The program's entry: the telemetry components register themselves, then the application runs until
// it quits, and the process ends with its status.
#include "Mirelon_X/AppDelegate.h"
#include "Mirelon_X/Application.h"
#include "app-configuration/RegisterAllComponents.h"

int main(int argc, char** argv) {
  registerAllComponents();
  Mirelon_X::registerShellClasses();
  return Mirelon_X::applicationMain(argc, argv,
                                    std::make_shared<Mirelon_X::AppDelegate>(Mirelon_X::Deployment::shipped()));
}
