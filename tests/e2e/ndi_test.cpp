// The whole program as an NDI source, seen from a receiver on the same machine: found by name,
// the picture matches the screen, a tone played to the default output arrives, a format picked
// in the window changes what arrives, and a restart restores it. Runs inside a private network
// namespace with its own avahi-daemon (run_in_private_mdns.sh), so nothing leaves the test.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/e2e/ndi_watch.h"
#include "tests/e2e/program_fixture.h"

namespace {

using namespace lumavex::test;
using namespace std::chrono_literals;

class ProgramOverNdi : public ProgramFixture {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the private mDNS namespace of run_in_private_mdns.sh";
    ProgramFixture::SetUp();
    if (HasFatalFailure()) return;
    sound->makeCurrent();
    picture = std::make_unique<PictureWindow>(x->display(), 0, 0, kScreenWidth, kScreenHeight);
  }

  // Starts the program and waits for its window.
  void launch() {
    ProgramFixture::launch();
    window = mainWindow();
    ASSERT_NE(window, 0u) << log();
  }

  std::string win() const { return std::to_string(window); }

  std::unique_ptr<PictureWindow> picture;
  Window window = 0;
};

// Peak signal-to-noise ratio of the received picture against the screen, over the screen
// outside the program's own window (whose preview shows itself and never holds still).
double psnrAgainstScreen(const Seen& seen, const Image& screen, const WindowGeometry& skip) {
  return psnr(seen, [&](int x, int y) -> std::optional<Rgb> {
    if (x >= skip.x - 8 && x < skip.x + skip.width + 8 && y >= skip.y - 8 &&
        y < skip.y + skip.height + 8)
      return std::nullopt;
    return screen.at(x, y);
  });
}

TEST_F(ProgramOverNdi, FoundByNameCarriesTheScreenAndSoundAndKeepsThePickedFormat) {
  launch();
  ndi::FoundSource source = findProgramSource();
  ASSERT_NE(source.port, 0) << "the program's source was not announced\n" << log();
  EXPECT_EQ(source.port, 5961);
  EXPECT_NE(std::find(source.txt.begin(), source.txt.end(), "groups=public"), source.txt.end());

  // First start: 1920x1080 at 60, the first entry of the list.
  Seen first = watch(source, 3s);
  EXPECT_EQ(first.width, 1920);
  EXPECT_EQ(first.height, 1080);
  EXPECT_EQ(first.stats.videoFormat, "1920x1080 SHQ2 at 60 fps");
  EXPECT_GT(first.stats.videoDecoded, 0)
      << "frames " << first.stats.videoFrames << ", decode errors " << first.stats.decodeErrors
      << ", format " << first.stats.videoFormat << ", last error " << first.stats.lastError << "\n"
      << log();
  EXPECT_GT(first.stats.audioBlocks, 0) << "the output always carries sound";

  // Pick "1280x720 50p" (entry 8) in the video format list as a person does: open the list,
  // move down to it, press Return. The list is at 17,68 on the bottom panel (248 down).
  ASSERT_TRUE(xdotool("mousemove --window " + win() + " 100 326 click 1"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(xdotool("key Down Down Down Down Down Down Down Down Return"));
  EXPECT_TRUE(eventually([&] {
    return readFile(hive).find("\"VideoFormatCH1\"=\"8\"") != std::string::npos;
  })) << readFile(hive);

  // Now 1280x720 at 50, the screen's own size: the picture matches the screen.
  Seen picked = watch(source, 3s);
  EXPECT_EQ(picked.width, 1280);
  EXPECT_EQ(picked.height, 720);
  EXPECT_EQ(picked.stats.videoFormat, "1280x720 SHQ2 at 50 fps");
  ASSERT_TRUE(picked.hasPicture());
  Image screen = readImage(x->display(), 0, 0, 0, kScreenWidth, kScreenHeight);
  ASSERT_EQ(screen.width, kScreenWidth);
  const double psnr = psnrAgainstScreen(picked, screen, windowGeometry(x->display(), window));
  EXPECT_GE(psnr, 35.0) << "the received picture does not match the screen";

  // Loopback on: a tone played to the default output arrives in the NDI sound.
  ASSERT_TRUE(xdotool("mousemove --window " + win() + " 22 281 click 1"));  // "Audio LoopBack"
  {
    Tone tone(1000);
    std::this_thread::sleep_for(1500ms);
    Seen heard = watch(source, 2s);
    ASSERT_GT(heard.channels, 0);
    ASSERT_FALSE(heard.sound.empty());
    const std::size_t frames = heard.sound.size() / std::size_t(heard.channels);
    EXPECT_NEAR(dominantFrequency_hz(heard.sound.data(), frames, heard.channels, heard.sampleRate),
                1000, 5);
    EXPECT_GT(heard.stats.audioPeak_dBFS, -20);
  }

  // A restart restores the picked format.
  program.stop();
  launch();
  // The network may still list the stopped program for a moment: watch until pictures come.
  Seen restored;
  eventually(
      [&] {
        source = findProgramSource();
        restored = watch(source, 2s);
        return restored.width > 0;
      },
      30s);
  EXPECT_EQ(restored.stats.lastError, "") << log();
  EXPECT_EQ(restored.width, 1280);
  EXPECT_EQ(restored.height, 720);
}

}  // namespace
