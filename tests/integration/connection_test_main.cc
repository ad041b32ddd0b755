// The connection tests drive the dialog through its handlers, with windows when a display
// is there (under xvfb-run) and without them otherwise.
#include <gtest/gtest.h>

#include "platform/gui/application.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  zb::Application.Initialize(argc, argv);
  return RUN_ALL_TESTS();
}
