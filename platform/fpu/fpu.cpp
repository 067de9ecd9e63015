/*
 * Reads and writes the x87 control word and the MXCSR with inline assembly on x86-64; on other
 * targets the functions return zero and do nothing. maskAllExceptions computes the masked values,
 * stores them as the run-time's defaults, then loads them.
 */
#include "platform/fpu/fpu.h"

namespace fpu {

namespace {
std::uint16_t startupControlWord() {
  return static_cast<std::uint16_t>(controlWord() & 0x1F3F);
}
}  // namespace

std::uint16_t Default8087CW = startupControlWord();
std::uint32_t DefaultMXCSR = 0x1900;

#if defined(__x86_64__)

std::uint16_t controlWord() {
  std::uint16_t word = 0;
  asm volatile("fnstcw %0" : "=m"(word));
  return word;
}

void setControlWord(std::uint16_t word) {
  asm volatile("fnclex\n\tfldcw %0" : : "m"(word));
}

std::uint32_t mxcsr() {
  std::uint32_t value = 0;
  asm volatile("stmxcsr %0" : "=m"(value));
  return value;
}

void setMxcsr(std::uint32_t value) {
  asm volatile("ldmxcsr %0" : : "m"(value));
}

#else

std::uint16_t controlWord() {
  return 0;
}
void setControlWord(std::uint16_t) {}
std::uint32_t mxcsr() {
  return 0;
}
void setMxcsr(std::uint32_t) {}

#endif

void maskAllExceptions() {
#if defined(__x86_64__)
  // The x87 word is masked from the stored default, while the MXCSR is masked from the register's
  // current value.
  Default8087CW = maskedControlWord(Default8087CW);
  setControlWord(Default8087CW);
  DefaultMXCSR = maskedMxcsr(mxcsr());
  setMxcsr(DefaultMXCSR);
#endif
}

}  // namespace fpu
