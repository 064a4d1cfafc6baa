// The main of every test binary that does not show windows.
#include <gtest/gtest.h>

#include "platform/http/CurlTransport.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // As in the program: no request may still be in flight while the process exits.
  platform::http::CurlTransport::stopEveryTransport();
  return status;
}
