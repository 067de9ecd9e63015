// The receiver tool as a person runs it, against a sender in this process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engine/core/clock.h"
#include "engine/ndi/handles.h"
#include "engine/ndi/net.h"
#include "engine/ndi/sender.h"
#include "engine/ndi/test_pattern.h"

namespace ndi {
namespace {

// The exit status stays -1 when the pipe cannot be opened or the tool did not exit normally, so
// neither case can pass for a real exit code.
struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs the tool through the shell with stderr merged into stdout, and collects everything it
// prints until it closes its output. The arguments are pasted in unquoted, so the shell splits
// them at spaces.
ToolRun runTool(const std::string& arguments) {
  ToolRun run;
  const std::string command = std::string(LUMAVEX_RECEIVE_TOOL) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
  const int wait = pclose(pipe);
  // A tool killed by a signal reports -1 rather than a status that could equal an expected 0 or 1.
  run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  return run;
}

// The channels are ints, so EXPECT_NEAR's differences cannot wrap as unsigned bytes would.
struct Rgb {
  int r, g, b;
};

// The pixels of a PNG file written by the tool, as RGB rows; empty when it does not decode.
std::vector<std::vector<Rgb>> readPng(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  AvCodecContextPtr context(avcodec_alloc_context3(codec));
  AvPacketPtr packet(av_packet_alloc());
  AvFramePtr frame(av_frame_alloc());
  // An empty result when the decoder cannot be opened or the packet cannot be allocated.
  if (avcodec_open2(context.get(), codec, nullptr) < 0 ||
      av_new_packet(packet.get(), int(bytes.size())) < 0) {
    return {};
  }
  std::memcpy(packet->data, bytes.data(), bytes.size());
  if (avcodec_send_packet(context.get(), packet.get()) < 0 ||
      avcodec_receive_frame(context.get(), frame.get()) < 0 || frame->format != AV_PIX_FMT_RGB24) {
    return {};
  }
  std::vector<std::vector<Rgb>> rows(std::size_t(frame->height));
  for (int y = 0; y < frame->height; ++y) {
    // A row may be padded past 3 * width, so each row starts at its own linesize.
    const std::uint8_t* row = frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0];
    for (int x = 0; x < frame->width; ++x)
      rows[y].push_back({row[3 * x], row[3 * x + 1], row[3 * x + 2]});
  }
  return rows;
}

TEST(ReceiveTool, SavesPicturesAndReportsWhatArrived) {
  SenderConfig config;
  config.sourceName = "Tool Test";
  config.hostName = "TESTHOST";
  config.bindAddress = "127.0.0.1";
  config.firstPort = 27961;
  // The tool is a separate process on real time, so this sender uses the system clock too.
  Sender sender(config, engine::systemClock());  // the tool runs in real time
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  std::atomic<bool> done{false};
  // Sends a picture and 800 silent stereo samples about every 16 ms, until the tool has exited, so
  // that it has frames for however long it takes to connect.
  std::thread feed([&] {
    TestPattern pattern(640, 360);
    std::vector<float> silence(2 * 800, 0.0f);
    for (std::uint32_t n = 0; !done; ++n) {
      const std::int64_t at = engine::systemClock().realtimeNow_100ns();
      sender.sendVideo(pattern.videoFrame(n, at));
      sender.sendAudio({silence.data(), 2, 48000, 800, at});
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
  });
  // The process id in the name keeps concurrent runs from sharing a folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("lumavex-receive-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  // With --every 2, pictures 1, 3 and 5 of the five are saved, numbered into the name by %02d
  // (shot-01.png).
  const ToolRun run = runTool("127.0.0.1:" + std::to_string(sender.port()) +
                              " --frames 5 --every 2 --quiet --summary --save " +
                              (folder / "shot-%02d.png").string());
  // The feed stops only after the tool has exited, and it is joined before any assertion can
  // return early.
  done = true;
  feed.join();
  EXPECT_EQ(run.status, 0) << run.output;
  // Each summary field is found as a substring; the whole output is printed when one is missing.
  EXPECT_NE(run.output.find("source=\"TESTHOST (Tool Test)\""), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("video_format=\"640x360 SHQ2 at 60 fps\""), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("frames=5 "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("decode_errors=0 "), std::string::npos) << run.output;
  // Pictures 1, 3 and 5, as PNG files of the coded size.
  for (const char* name : {"shot-01.png", "shot-03.png", "shot-05.png"}) {
    std::ifstream png(folder / name, std::ios::binary);
    ASSERT_TRUE(png) << name;
    // In a PNG file, bytes 1 to 3 spell "PNG", and the IHDR chunk holds the width at bytes 16 to
    // 19 and the height at bytes 20 to 23, big-endian.
    unsigned char head[24] = {};
    png.read(reinterpret_cast<char*>(head), sizeof(head));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head) + 1, 3), "PNG");
    EXPECT_EQ(head[16] << 24 | head[17] << 16 | head[18] << 8 | head[19], 640);
    EXPECT_EQ(head[20] << 24 | head[21] << 16 | head[22] << 8 | head[23], 360);
  }
  // The picture that --every 2 skips is never written.
  EXPECT_FALSE(std::filesystem::exists(folder / "shot-02.png"));
  // The pattern's bars at full strength, read back in the colours they were coded in.
  const auto rows = readPng(folder / "shot-01.png");
  ASSERT_EQ(rows.size(), 360u);
  const Rgb bars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                      {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  for (int i = 0; i < 8; ++i) {
    // Each of the 8 bars is 80 pixels wide, so (2i + 1) * 640 / 16 is its centre: 40 for bar 0 and
    // 600 for bar 7. Row 90 is a quarter of the way down. The tolerance of 3 absorbs coding error.
    const Rgb got = rows[90][std::size_t((2 * i + 1) * 640 / 16)];
    EXPECT_NEAR(got.r, bars[i].r, 3) << "bar " << i;
    EXPECT_NEAR(got.g, bars[i].g, 3) << "bar " << i;
    EXPECT_NEAR(got.b, bars[i].b, 3) << "bar " << i;
  }
  std::filesystem::remove_all(folder);
}

TEST(ReceiveTool, SaysWhatIsWrongWithItsArguments) {
  struct Case {
    const char* arguments;
    int status;
    const char* says;
  };
  // Each case gives the exit status and a phrase the output must contain. These include a port
  // above 65535 and a bare IPv6 address, both rejected as not HOST[:PORT].
  for (const Case& c : {
           Case{"--help", 0, "Usage: lumavex-receive"},
           Case{"", 1, "which source?"},
           Case{"127.0.0.1:99999", 1, "is not HOST[:PORT]"},
           Case{"::1", 1, "is not HOST[:PORT]"},
           Case{"127.0.0.1 --frames x", 1, "--frames wants a positive whole number"},
           Case{"127.0.0.1 --save a%s.png", 1, "--save PATTERN"},
           Case{"127.0.0.1 --video-only --audio-only", 1, "exclude each other"},
           Case{"127.0.0.1 --bogus", 1, "unknown option --bogus"},
           // Nothing listens on port 1 of loopback.
           Case{"127.0.0.1:1", 1, "cannot connect to 127.0.0.1:1"},
       }) {
    const ToolRun run = runTool(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
  }
}

}  // namespace
}  // namespace ndi
