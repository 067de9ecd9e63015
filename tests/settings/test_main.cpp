// Runs the tests with HOME and XDG_CONFIG_HOME in a throw-away folder and LUMAVEX_REGISTRY unset,
// so that a test which forgets its temporary hive writes there, never to the real ~/.config.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/settings/temp_hive.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string sandbox = testing_support::makeTempDir("lumavex-settings-home");
  ::setenv("HOME", sandbox.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (sandbox + "/.config").c_str(), 1);
  ::unsetenv("LUMAVEX_REGISTRY");
  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(sandbox, ignored);
  return result;
}
