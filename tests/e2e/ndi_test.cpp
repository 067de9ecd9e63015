// The whole program as an NDI source, seen from a receiver on the same machine: found by name,
// the picture matches the screen, a tone played to the default output arrives, a format picked
// in the window changes what arrives, and a restart restores it. Runs inside a private network
// namespace with its own avahi-daemon (run_in_private_mdns.sh), so nothing leaves the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/ndi/discovery.h"
#include "engine/ndi/receiver.h"
#include "tests/e2e/program_fixture.h"

namespace {

using namespace lumavex::test;
using namespace std::chrono_literals;

const char* kSourceName = " CORDALIS-Screen-Capture";

// What a receiver saw over a while: the last picture as RGB, the formats, and the sound.
struct Seen {
  int width = 0, height = 0;
  double fps = 0;
  std::vector<Rgb> picture;  // the last decoded picture, as RGB
  std::vector<float> sound;  // interleaved
  int channels = 0, sampleRate = 0;
  ndi::ReceiverStats stats;
};

// HD pictures travel as BT.709, limited range.
Rgb yuvToRgb(int y, int u, int v) {
  const double c = (y - 16) * 1.164, d = u - 128, e = v - 128;
  auto clamp = [](double x) { return int(std::lround(std::clamp(x, 0.0, 255.0))); };
  return {clamp(c + 1.793 * e), clamp(c - 0.213 * d - 0.533 * e), clamp(c + 2.112 * d)};
}

// Connects to the source found by name and watches it for `duration`.
Seen watch(const ndi::FoundSource& source, std::chrono::milliseconds duration) {
  Seen seen;
  std::mutex mutex;
  ndi::ReceiverConfig config;
  config.host = source.address;
  config.port = source.port;
  ndi::Receiver receiver(
      config,
      [&](const ndi::ReceivedVideo& v) {
        if (!v.picture) return;
        std::lock_guard lock(mutex);
        seen.width = int(v.header.width);
        seen.height = int(v.header.height);
        seen.picture.resize(std::size_t(seen.width) * std::size_t(seen.height));
        const AVFrame* f = v.picture;
        for (int row = 0; row < seen.height; ++row)
          for (int col = 0; col < seen.width; ++col)
            seen.picture[std::size_t(row) * std::size_t(seen.width) + std::size_t(col)] = yuvToRgb(
                f->data[0][row * f->linesize[0] + col], f->data[1][row * f->linesize[1] + col / 2],
                f->data[2][row * f->linesize[2] + col / 2]);
      },
      [&](const ndi::ReceivedAudio& a) {
        std::lock_guard lock(mutex);
        seen.channels = int(a.header.channels);
        seen.sampleRate = int(a.header.sampleRate);
        seen.sound.insert(seen.sound.end(), a.samples.begin(), a.samples.end());
        const std::size_t keep = std::size_t(seen.sampleRate) * std::size_t(seen.channels);
        if (seen.sound.size() > keep) seen.sound.erase(seen.sound.begin(), seen.sound.end() - keep);
      });
  std::string error;
  if (!receiver.start(&error)) {
    seen.stats.lastError = "cannot connect: " + error;
    return seen;
  }
  std::this_thread::sleep_for(duration);
  seen.stats = receiver.stats();
  seen.fps = seen.stats.framesPerSecond;
  receiver.stop();
  return seen;
}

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

  // The program's source as the network announces it.
  ndi::FoundSource find() {
    ndi::FoundSource found;
    eventually(
        [&] {
          std::vector<ndi::FoundSource> sources;
          std::string error;
          ndi::browseSources(2s, &sources, &error);
          for (const auto& s : sources)
            if (s.name.size() > std::strlen(kSourceName) + 2 &&
                s.name.substr(s.name.size() - std::strlen(kSourceName) - 1) ==
                    std::string(kSourceName) + ")")
              found = s;
          return found.port != 0;
        },
        30s);
    return found;
  }

  std::string win() const { return std::to_string(window); }

  std::unique_ptr<PictureWindow> picture;
  Window window = 0;
};

// Peak signal-to-noise ratio of the received picture against the screen, over the screen
// outside the program's own window (whose preview shows itself and never holds still).
double psnrAgainstScreen(const Seen& seen, const Image& screen, const WindowGeometry& skip) {
  double squared = 0;
  std::size_t n = 0;
  for (int y = 0; y < seen.height; y += 2)
    for (int x = 0; x < seen.width; x += 2) {
      if (x >= skip.x - 8 && x < skip.x + skip.width + 8 && y >= skip.y - 8 &&
          y < skip.y + skip.height + 8)
        continue;
      const Rgb a = seen.picture[std::size_t(y) * std::size_t(seen.width) + std::size_t(x)];
      const Rgb b = screen.at(x, y);
      for (int d : {a.r - b.r, a.g - b.g, a.b - b.b}) squared += double(d) * d;
      n += 3;
    }
  if (n == 0) return 0;
  const double mse = squared / double(n);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(ProgramOverNdi, FoundByNameCarriesTheScreenAndSoundAndKeepsThePickedFormat) {
  launch();
  ndi::FoundSource source = find();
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
  ASSERT_FALSE(picked.picture.empty());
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
        source = find();
        restored = watch(source, 2s);
        return restored.width > 0;
      },
      30s);
  EXPECT_EQ(restored.stats.lastError, "") << log();
  EXPECT_EQ(restored.width, 1280);
  EXPECT_EQ(restored.height, 720);
}

}  // namespace
