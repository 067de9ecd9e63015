// The renderer on real servers: formats converted on the running output, rate control, the NDI
// output's honesty without a sender, and display outputs on the right monitor.
#include "tests/engine/engine_fixture.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "engine/core/boundary.h"

namespace engine::test {
namespace {

using lumavex::test::PictureWindow;

std::string utf8(const std::u16string& s) {
  return toUtf8(s.c_str());
}

class Output : public EngineTest {
 protected:
  void startWith(bool twoMonitors) {
    startServers(twoMonitors);
    picture_ = std::make_unique<PictureWindow>(x_->display(), 0, 0, 1280, 720);
    source_ = createSource();
    start(source_, source_.get());
    renderer_ = createRenderer();
  }
  std::unique_ptr<PictureWindow> picture_;
  com::Ref<media::IMDeviceChooser> source_, renderer_;
};

TEST_F(Output, FormatListsKeepWhatTheApplicationRelies) {
  startWith(false);
  auto formats = renderer_.query<media::IMFormatControl>();
  struct Entry {
    int index;
    const char16_t* name;
    int width, height, rateNumerator, rateDenominator;
  };
  for (const Entry& e : {Entry{0, u"1920x1080 60p", 1920, 1080, 60, 1},
                         Entry{1, u"1920x1080 59.94p", 1920, 1080, 60000, 1001},
                         Entry{4, u"1920x1080 29.97p", 1920, 1080, 30000, 1001},
                         Entry{6, u"1280x720 60p", 1280, 720, 60, 1},
                         Entry{9, u"3840x2160 30p", 3840, 2160, 30, 1}}) {
    media::VideoFormatRecord r{};
    std::u16string name;
    ASSERT_EQ(formats->VideoFormatAt(1, e.index, &r, &name), com::S_OK);
    EXPECT_EQ(name, e.name);
    EXPECT_EQ(r.width, e.width);
    EXPECT_EQ(r.height, e.height);
    EXPECT_EQ(r.rateNumerator * e.rateDenominator, e.rateNumerator * r.rateDenominator);
  }
  media::AudioFormatRecord a{};
  std::u16string name;
  ASSERT_EQ(formats->AudioFormatAt(1, 1, &a, &name), com::S_OK);
  EXPECT_EQ(name, u"48 kHz stereo 16-bit");
  EXPECT_EQ(a.bitsPerSample, 16);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.sampleRate, 48000);
  // A new renderer's current format is entry 0, with its name (the application selects by it).
  media::VideoFormatRecord current{};
  std::int32_t index = -1;
  ASSERT_EQ(formats->GetVideoFormat(1, &current, &index, nullptr, &name), com::S_OK);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(name, u"1920x1080 60p");
}

struct FormatCase {
  int width, height, rateNumerator, rateDenominator;
  int sampleRate, channels, bits;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " " << c.rateNumerator << "/" << c.rateDenominator << ", "
      << c.sampleRate << " Hz " << c.channels << " ch " << c.bits << "-bit";
}

class OutputFormat : public Output, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(OutputFormat, SettingAFormatChangesTheRunningOutput) {
  startWith(false);
  ASSERT_EQ(renderer_->ChooseDevice(u"renderer", u"NDI renderer", 0), com::S_OK);
  auto frames = tap(renderer_);
  start(renderer_, source_.query<media::IMObject>().get());
  // The first format, then the case's, on the same running output.
  ASSERT_TRUE(showsQuadrants(*frames, 1920, 1080)) << state(renderer_);
  EXPECT_EQ(pixelFormat(frames->video().last), "Y42B");

  const FormatCase& c = GetParam();
  setVideoFormat(renderer_, c.width, c.height, c.rateNumerator, c.rateDenominator);
  media::AudioFormatRecord audio{c.bits, c.channels, c.sampleRate, c.bits == 32 ? 1 : 0};
  ASSERT_EQ(renderer_.query<media::IMFormatControl>()->SetAudioFormat(1, &audio), com::S_OK);
  double rate = double(c.rateNumerator) / c.rateDenominator;
  EXPECT_TRUE(eventually([&] { return std::abs(frameRate(frames->video().last) - rate) < 0.01; }))
      << frameRate(frames->video().last);
  EXPECT_TRUE(showsQuadrants(*frames, c.width, c.height)) << state(renderer_);
  int sampleRate = 0, channels = 0;
  EXPECT_TRUE(eventually([&] {
    frames->samples(&sampleRate, &channels);
    return sampleRate == c.sampleRate && channels == c.channels;
  })) << sampleRate
      << " Hz, " << channels << " channels";

  // The sender takes every converted frame.
  EXPECT_EQ(rendererStatus(renderer_).phase, Phase::Running) << state(renderer_);
  EXPECT_TRUE(eventually([&] { return counters(renderer_).framesOut > 10; })) << state(renderer_);
  EXPECT_GT(counters(renderer_).framesIn, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, OutputFormat,
                         ::testing::Values(FormatCase{1280, 720, 50, 1, 44100, 2, 32},
                                           FormatCase{1920, 1080, 30000, 1001, 48000, 1, 16}),
                         [](const auto& info) {
                           const FormatCase& c = info.param;
                           return std::to_string(c.height) + "p" +
                                  std::to_string(c.rateNumerator / c.rateDenominator) + "_" +
                                  std::to_string(c.sampleRate) + "Hz" + std::to_string(c.channels) +
                                  "ch";
                         });

// Without rate control a faster source is thinned to the format's rate as frames come: the
// kept frames are the source's own (same capture times), none closer than a period less a
// source frame. How many are kept, exactly, is in rate_test.cpp.
class Thinning : public Output, public ::testing::WithParamInterface<int> {};

TEST_P(Thinning, KeepsTheSourcesOwnFrames) {
  const int outputRate = GetParam();
  startWith(false);
  ASSERT_EQ(renderer_->ChooseDevice(u"renderer", u"NDI renderer", 0), com::S_OK);
  setVideoFormat(renderer_, 1280, 720, outputRate);
  auto captured = tap(source_);
  auto frames = tap(renderer_);
  start(renderer_, source_.get());
  ASSERT_TRUE(showsQuadrants(*frames, 1280, 720)) << state(renderer_);
  EXPECT_NEAR(frameRate(frames->video().last), outputRate, 0.01);
  frames->clear();
  captured->clear();
  ASSERT_TRUE(eventually([&] { return frames->video().timestamps_ns.size() > 20; }))
      << state(renderer_);

  auto sent = captured->video().timestamps_ns;
  auto kept = frames->video().timestamps_ns;
  std::sort(sent.begin(), sent.end());
  const double outputPeriod = 1e9 / outputRate;
  ASSERT_FALSE(sent.empty());
  for (std::size_t i = 1; i < kept.size(); ++i) {
    // A frame captured before the source's tap was cleared may still be on its way through the
    // output when the output's was: only frames captured since are in `sent`.
    EXPECT_TRUE(kept[i] < sent.front() || std::binary_search(sent.begin(), sent.end(), kept[i]))
        << "frame " << i << " has a time the source never captured";
    // One frame a slot of the output's rate: two kept frames can sit either side of a slot's
    // edge, however late the grabs came, but three always span more than a whole slot.
    if (i >= 2) {
      EXPECT_GT(double(kept[i] - kept[i - 2]), outputPeriod) << "frame " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, Thinning, ::testing::Values(30, 25),
                         [](const auto& info) { return "60fpsTo" + std::to_string(info.param); });

TEST_F(Output, DisplayOutputFillsTheChosenMonitor) {
  startWith(true);
  std::int32_t count = 0;
  ASSERT_EQ(renderer_->CountDevices(0, u"renderer", &count), com::S_OK);
  ASSERT_EQ(count, 3);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::u16string name;
    ASSERT_EQ(renderer_->DeviceAt(0, u"renderer", i, &name, nullptr, nullptr), com::S_OK);
    names.push_back(utf8(name));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"NDI Renderer", "Display 1 (1280x720 at 0,0)",
                                             "Display 2 (1280x720 at 1280,0)"}));

  set(renderer_, u"rate-control", u"true");
  ASSERT_EQ(renderer_->ChooseDevice(u"renderer", u"DISPLAY 2 (1280X720 AT 1280,0)", 0), com::S_OK);
  setVideoFormat(renderer_, 1280, 720, 30);
  start(renderer_, source_.get());

  std::vector<Window> windows;
  ASSERT_TRUE(eventually([&] {
    windows = lumavex::test::findWindows(x_->display(), "Lumavex output: display 2");
    return windows.size() == 1;
  })) << state(renderer_);
  auto g = lumavex::test::windowGeometry(x_->display(), windows[0]);
  EXPECT_EQ(g.x, 1280);
  EXPECT_EQ(g.y, 0);
  EXPECT_EQ(g.width, 1280);
  EXPECT_EQ(g.height, 720);
  EXPECT_TRUE(g.viewable);
  // Monitor 2 now shows monitor 1's picture.
  EXPECT_TRUE(eventually([&] {
    auto image = lumavex::test::readImage(x_->display(), 0, 1280, 0, 1280, 720);
    if (image.width != 1280) return false;
    for (auto [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
      int x = 1280 * fx / 4, y = 720 * fy / 4;
      if (!lumavex::test::near(image.at(x, y), lumavex::test::quadrantColourAt(x, y, 1280, 720)))
        return false;
    }
    return true;
  })) << state(renderer_);
  EXPECT_TRUE(eventually([&] { return counters(renderer_).framesOut > 10; })) << state(renderer_);
  std::int32_t busy = 0;
  ASSERT_EQ(renderer_->DeviceAt(0, u"renderer", 2, nullptr, nullptr, &busy), com::S_OK);
  EXPECT_EQ(busy, 1);

  ASSERT_EQ(renderer_.query<media::IMObject>()->CloseObject(), com::S_OK);
  EXPECT_TRUE(eventually([&] {
    return lumavex::test::findWindows(x_->display(), "Lumavex output: display 2").empty();
  }));
  ASSERT_EQ(renderer_->DeviceAt(0, u"renderer", 2, nullptr, nullptr, &busy), com::S_OK);
  EXPECT_EQ(busy, 0);
}

}  // namespace
}  // namespace engine::test
