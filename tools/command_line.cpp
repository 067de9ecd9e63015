/*
 * Walks argv one argument at a time and turns bad input into a usage error. next() moves the
 * cursor and records the current option; value() and the number readers consume the following
 * argument as that option's value without changing current(), so error messages name the option.
 * Every failure goes through fail(), which exits with status 1.
 */
#include "tools/command_line.h"

#include <cstdio>
#include <cstdlib>

namespace tools {

// at_ starts at 0, the program's own name, so the first call yields argv[1].
bool Arguments::next() {
  if (at_ + 1 >= argc_) return false;
  current_ = argv_[++at_];
  return true;
}

const char* Arguments::value() {
  if (at_ + 1 >= argc_) fail(current_ + " wants a value");
  return argv_[++at_];
}

long Arguments::positiveWhole() {
  const std::string option = current_;
  const char* text = value();
  char* end = nullptr;
  const long number = std::strtol(text, &end, 10);
  // The checks reject empty text, trailing characters ("12x") and anything not above zero ("0",
  // "-3").
  if (end == text || *end != '\0' || number <= 0) {
    fail(option + " wants a positive whole number, not \"" + text + "\"");
  }
  return number;
}

double Arguments::positiveNumber() {
  const std::string option = current_;
  const char* text = value();
  char* end = nullptr;
  const double number = std::strtod(text, &end);
  // Writing !(number > 0) also rejects NaN, which fails every comparison.
  if (end == text || *end != '\0' || !(number > 0)) {
    fail(option + " wants a positive number, not \"" + text + "\"");
  }
  return number;
}

void Arguments::fail(const std::string& why) const {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool_, why.c_str(), tool_);
  std::exit(1);
}

}  // namespace tools
