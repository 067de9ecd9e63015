/*
 * Two small helpers: a wait that polls a condition within a time limit, and a whole-file read.
 */
#include "tests/support/waiting.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace lumavex::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the limit, so a condition met during the final sleep, or a zero limit,
  // still gets an answer.
  return condition();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace lumavex::test
