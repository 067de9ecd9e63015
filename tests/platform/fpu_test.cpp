// Floating-point exception masking on the calling thread.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/fpu/fpu.h"

namespace {

TEST(Fpu, MaskRules) {
  struct Case {
    std::uint32_t mxcsr, expected;
  } cases[] = {
      {0x1900, 0x1F80},                    // the run-time's start value: all six exceptions masked
      {0x1F80, 0x1F80}, {0x003F, 0x1F80},  // flags cleared
      {0xE040, 0xFFC0},                    // bits 6 and 13-15 kept
      {0x0000, 0x1F80},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fpu::maskedMxcsr(c.mxcsr), c.expected) << std::hex << c.mxcsr;
  EXPECT_EQ(fpu::maskedControlWord(0x1300), 0x133F);  // only bits 0-5 change
  EXPECT_EQ(fpu::maskedControlWord(0x037F), 0x037F);
}

#if defined(__x86_64__)
TEST(Fpu, MaskingLoadsBothRegistersAndTheDefaults) {
  const std::uint16_t savedCw = fpu::controlWord();
  const std::uint32_t savedMxcsr = fpu::mxcsr();
  const std::uint16_t savedDefaultCw = fpu::Default8087CW;
  // Start from the values the run-time begins with: some exceptions unmasked.
  fpu::Default8087CW = 0x1332;
  fpu::setControlWord(0x1332);
  fpu::setMxcsr(0x1900);
  fpu::maskAllExceptions();
  EXPECT_EQ(fpu::controlWord() & 0x1F3F, 0x133F);  // bit 6 is reserved
  EXPECT_EQ(fpu::Default8087CW, 0x133F);
  EXPECT_EQ(fpu::mxcsr(), 0x1F80u);
  EXPECT_EQ(fpu::DefaultMXCSR, 0x1F80u);
  // With everything masked, 1/0 gives infinity instead of a trap.
  volatile double zero = 0.0;
  EXPECT_TRUE(std::isinf(1.0 / zero));
  fpu::Default8087CW = savedDefaultCw;
  fpu::setControlWord(savedCw);
  fpu::setMxcsr(savedMxcsr);
}
#endif

}  // namespace
