// Floating-point control of the calling thread: the x87 control word and the SSE MXCSR.
//
// The run-time keeps a default value for each register; masking exceptions updates the default
// as well as the register, so code that restores "the default" later keeps them masked. On
// processors other than x86-64 every function here does nothing and the values stay zero.
#pragma once

#include <cstdint>

namespace fpu {

// The run-time's defaults. Default8087CW is taken at program start from the control word in
// force, keeping bits 0-5 and 8-12. DefaultMXCSR starts as 0x1900.
extern std::uint16_t Default8087CW;
extern std::uint32_t DefaultMXCSR;

// The two register rules, kept apart from the registers so they can be checked alone.
// Sets the six exception-mask bits (0-5) and keeps every other bit.
constexpr std::uint16_t maskedControlWord(std::uint16_t word) {
  return static_cast<std::uint16_t>(word | 0x003F);
}
// Sets the six exception-mask bits (7-12), keeps bits 6 and 13-15, clears the flags (0-5).
constexpr std::uint32_t maskedMxcsr(std::uint32_t mxcsr) {
  return (mxcsr & 0xE040u) | 0x1F80u;
}

std::uint16_t controlWord();
void setControlWord(std::uint16_t word);  // clears pending x87 exceptions, then loads
std::uint32_t mxcsr();
void setMxcsr(std::uint32_t value);

// Masks all six floating-point exceptions in both units and makes the results the run-time's
// defaults.
void maskAllExceptions();

}  // namespace fpu
