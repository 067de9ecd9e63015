// Several writers at once, and writers killed at random moments: no value is lost and the file
// is always whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "settings/settings.h"
#include "tests/settings/temp_hive.h"

namespace {

using settings::AccessSetting;
using settings::decimalText;
using settings::readNumber;
using testing_support::TempHive;

// Text joined with `+=`: GCC 12 at -O3 warns falsely (-Wrestrict) about "text" + std::u16string.
std::u16string joined(std::u16string_view a, std::u16string_view b, std::u16string_view c = {}) {
  std::u16string text(a);
  text += b;
  text += c;
  return text;
}

std::u16string slotName(long slot) {
  return joined(u"Slot", decimalText(static_cast<std::int32_t>(slot)));
}

std::u16string nameOf(char16_t who, int i) {
  return joined({&who, 1}, decimalText(i));
}

// Runs `body` in a child process that never returns into the test framework.
template <typename Body>
pid_t spawn(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int status = 0;
    try {
      body();
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The writer writes sequence numbers s = M+1, M+2, ... each into slot s mod kSlots, one write at a
// time. So after any whole number of writes, with M the highest number stored, slot i holds the
// highest s <= M with s mod kSlots == i. A torn file, a lost write or a write seen out of order
// breaks that.
TEST(CrashSafety, WriterKilledAtRandomMomentsLeavesOldOrNewValues) {
  TempHive hive;
  constexpr long kSlots = 7;
  for (long i = 0; i < kSlots; ++i) AccessSetting(u"escrever", slotName(i), decimalText(i));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delayMicros(0, 15000);

  long highest = kSlots - 1;
  int rounds = 0;
  int torn = 0;
  const auto start = std::chrono::steady_clock::now();
  // At least 50 kills; at most about 4 seconds of them.
  while (rounds < 50 ||
         (rounds < 300 && std::chrono::steady_clock::now() - start < std::chrono::seconds(4))) {
    pid_t writer = spawn([&] {
      long next = 0;
      for (long i = 0; i < kSlots; ++i) {
        next = std::max<long>(next, readNumber(AccessSetting(u"ler", slotName(i), u""), -1) + 1);
      }
      for (;; ++next) AccessSetting(u"escrever", slotName(next % kSlots), decimalText(next));
    });
    ASSERT_GT(writer, 0);
    timespec pause{0, delayMicros(random) * 1000};
    ::nanosleep(&pause, nullptr);
    ::kill(writer, SIGKILL);
    waitFor(writer);
    ++rounds;

    // The file parses as it is.
    registry::detail::Node root;
    registry::detail::ParseError error;
    if (!registry::detail::parseRegFile(hive.read(), root, error)) {
      ++torn;
      ADD_FAILURE() << "round " << rounds << ": line " << error.line << ": " << error.message;
      continue;
    }
    // Every slot holds what a whole number of writes gives.
    std::vector<long> values;
    long now = -1;
    for (long i = 0; i < kSlots; ++i) {
      values.push_back(readNumber(AccessSetting(u"ler", slotName(i), u"?"), -1));
      now = std::max(now, values.back());
    }
    ASSERT_GE(now, highest) << "a write went missing in round " << rounds;
    for (long i = 0; i < kSlots; ++i) {
      long expected = now - ((now - i) % kSlots + kSlots) % kSlots;
      ASSERT_EQ(values[i], expected) << "slot " << i << " in round " << rounds;
    }
    highest = now;
  }
  EXPECT_EQ(torn, 0);
  // The writers got somewhere, so the kills fell during writes.
  EXPECT_GT(highest, 5 * kSlots) << "after " << rounds << " rounds";
  RecordProperty("rounds", rounds);
  RecordProperty("writes", static_cast<int>(highest));
  std::printf("%d kills, %ld writes survived\n", rounds, highest - (kSlots - 1));
}

TEST(Sharing, TwoProcessesWritingDifferentValuesLoseNone) {
  TempHive hive;
  AccessSetting(u"ler", u"Start", u"");  // the key exists before the race
  constexpr int kEach = 60;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> writers;
  for (char16_t who : {u'A', u'B'}) {
    writers.push_back(spawn([&, who] {
      ::close(gate[1]);
      char go;
      // Returns when the parent closes its end, so both start together.
      if (::read(gate[0], &go, 1) < 0) return;
      for (int i = 0; i < kEach; ++i) {
        AccessSetting(u"escrever", nameOf(who, i), joined({&who, 1}, u"-", decimalText(i)));
      }
    }));
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t w : writers) EXPECT_EQ(waitFor(w), 0);
  for (char16_t who : {u'A', u'B'}) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(AccessSetting(u"ler", nameOf(who, i), u"lost"),
                joined({&who, 1}, u"-", decimalText(i)));
    }
  }
}

TEST(Sharing, ThreadsOfOneProcessLoseNone) {
  TempHive hive;
  constexpr int kEach = 30;
  std::vector<std::thread> threads;
  for (char16_t who : {u'A', u'B', u'C'}) {
    threads.emplace_back([who] {
      for (int i = 0; i < kEach; ++i) {
        AccessSetting(u"escrever", nameOf(who, i), decimalText(i));
        AccessSetting(u"ler", nameOf(who, i), u"");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (char16_t who : {u'A', u'B', u'C'}) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(AccessSetting(u"ler", nameOf(who, i), u"lost"), decimalText(i));
    }
  }
  EXPECT_EQ(registry::openKeyCount(), 0u);
}

}  // namespace
