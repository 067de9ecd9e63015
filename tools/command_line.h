// The tools' command lines: walking the arguments, reading option values, and failing the
// same way everywhere, with the tool's name, the reason and a pointer to --help.
#pragma once

#include <string>

namespace tools {

class Arguments {
 public:
  Arguments(const char* tool, int argc, char** argv) : tool_(tool), argc_(argc), argv_(argv) {}

  // Moves to the next argument; false after the last.
  bool next();
  const std::string& current() const { return current_; }
  // The value that follows the current option; a usage error when there is none.
  const char* value();
  long positiveWhole();     // value() as a whole number > 0
  double positiveNumber();  // value() as a number > 0

  // Prints "TOOL: WHY" and the hint to stderr, and exits with status 1.
  [[noreturn]] void fail(const std::string& why) const;

 private:
  const char* tool_;
  int argc_;
  char** argv_;
  int at_ = 0;
  std::string current_;
};

}  // namespace tools
