// The sender alone, on loopback: received with the receiver library (libavcodec's SpeedHQ
// decoder) or with raw sockets that behave as a stalled or hostile receiver would.
//
// Each test's sender and receivers run on a ManualClock. Timeouts and the input budget come
// due only when the test advances it; what their threads do in answer to a socket is waited for
// with clock.eventually(), which looks again each time one of them goes back to waiting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "engine/core/clock.h"
#include "engine/ndi/audio_format.h"
#include "engine/ndi/discovery.h"
#include "engine/ndi/net.h"
#include "engine/ndi/proxy_picture.h"
#include "engine/ndi/receiver.h"
#include "engine/ndi/sender.h"
#include "engine/ndi/speedhq.h"
#include "engine/ndi/test_pattern.h"
#include "engine/ndi/wire.h"
#include "tests/engine/manual_clock.h"
#include "tests/engine/ndi/picture_compare.h"

namespace ndi {
namespace {

using namespace std::chrono_literals;
using engine::test::ManualClock;

// Far from 5961, so that a Lumavex running on this machine keeps its usual port.
constexpr std::uint16_t kFirstTestPort = 25961;
constexpr std::uint16_t kFamiliesTestPort = 31961;  // Sender.ListensOnIpv6AndIpv4 alone
constexpr int kHangGuard_ms = 30'000;               // only ever reached when something is broken
constexpr std::int64_t kFrame_100ns = 166'667;  // 60 fps
constexpr std::int64_t kEpoch_100ns = 17'000'000'000'000'000;

SenderConfig testConfig(std::string name = "Test Source") {
  SenderConfig config;
  config.sourceName = std::move(name);
  config.hostName = "TESTHOST";
  config.bindAddress = "127.0.0.1";
  config.firstPort = kFirstTestPort;
  return config;
}

std::int64_t frameTime(std::uint32_t number) {
  return kEpoch_100ns + number * kFrame_100ns;
}

void sendPatternFrame(Sender* sender, TestPattern* pattern, std::uint32_t number) {
  sender->sendVideo(pattern->videoFrame(number, frameTime(number)));
}

// Whether the sender's threads (accept, encode, one per open connection) and `others` more on
// the clock (a receiver's, one per connection) all sleep with nothing to do.
bool settled(ManualClock& clock, const Sender& sender, int others = 0) {
  return clock.waitForSleepers(2 + sender.stats().connections + others);
}

// Moves the clock on, to a time at which nothing closes, and waits for what came due.
bool advance(ManualClock& clock, std::chrono::nanoseconds by, const Sender& sender) {
  clock.advance(by);
  return settled(clock, sender);
}

// Whether, in the end, `video` connections ask for pictures and `audio` for sound.
bool streamsAskedFor(ManualClock& clock, const Sender& sender, int video, int audio) {
  return clock.eventually([&] {
    const SenderStats s = sender.stats();
    return s.videoConnections == video && s.audioConnections == audio;
  });
}

// Calls `send(n)` for `count` numbers on from `*next`, each once `arrived` says that the one
// before has arrived, so that nothing overtakes anything on its way.
template <typename Send, typename Arrived>
bool inStep(ManualClock& clock, std::uint32_t* next, int count, Send send, Arrived arrived) {
  for (int i = 0; i < count; ++i, ++*next) {
    send(*next);
    if (!clock.eventually([&] { return arrived(*next); })) return false;
  }
  return true;
}

// What a receiver got, collected on its threads.
struct Collected {
  std::mutex mutex;
  std::vector<std::uint32_t> numbers;                // guarded by mutex
  std::vector<double> psnrs;                         // guarded by mutex
  std::vector<VideoHeader> headers;                  // guarded by mutex
  std::map<std::int64_t, std::vector<float>> audio;  // by timestamp; guarded by mutex

  std::size_t frames() {
    std::lock_guard lock(mutex);
    return numbers.size();
  }
  std::size_t blocks() {
    std::lock_guard lock(mutex);
    return audio.size();
  }
  // Whether picture `number` was the last to arrive.
  bool lastIs(std::uint32_t number) {
    std::lock_guard lock(mutex);
    return !numbers.empty() && numbers.back() == number;
  }
  // Whether the block of sound sent at `timestamp` has arrived.
  bool heard(std::int64_t timestamp) {
    std::lock_guard lock(mutex);
    return audio.count(timestamp) > 0;
  }
};

// A receiver on `clock` that reads the frame number of every picture and compares it with what
// the pattern draws for that number.
std::unique_ptr<Receiver> collectingReceiver(ManualClock& clock, std::uint16_t port, int width,
                                             int height, Collected* out, bool video = true,
                                             bool audio = true,
                                             std::string name = "TEST (Receiver)") {
  ReceiverConfig config;
  config.port = port;
  config.name = std::move(name);
  config.video = video;
  config.audio = audio;
  auto reference = std::make_shared<TestPattern>(width, height);
  return std::make_unique<Receiver>(
      config, clock,
      [out, reference](const ReceivedVideo& v) {
        const auto number = TestPattern::readNumber(v.picture->data[0], v.picture->linesize[0],
                                                    v.picture->width, v.picture->height);
        const double psnr = number ? test::psnr(reference->draw(*number), *v.picture) : 0.0;
        std::lock_guard lock(out->mutex);
        out->numbers.push_back(number.value_or(~0u));
        out->psnrs.push_back(psnr);
        out->headers.push_back(v.header);
      },
      [out](const ReceivedAudio& a) {
        std::lock_guard lock(out->mutex);
        out->audio[a.header.timestamp_100ns].assign(a.samples.begin(), a.samples.end());
      });
}

TEST(Sender, PicturesAndSoundArriveIntact) {
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{1920, 1080}, Size{1366, 768}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    ManualClock clock;
    Sender sender(testConfig(), clock);
    std::string error;
    ASSERT_TRUE(sender.start(&error)) << error;
    Collected got;
    auto receiver = collectingReceiver(clock, sender.port(), size.width, size.height, &got);
    ASSERT_TRUE(receiver->start(&error)) << error;
    ASSERT_TRUE(streamsAskedFor(clock, sender, 1, 1));

    TestPattern pattern(size.width, size.height);
    constexpr int kChannels = 2, kSamples = 800, kRate = 48000, kRounds = 10;
    std::vector<float> tone(kChannels * kSamples);
    std::uint32_t number = 0;
    ASSERT_TRUE(inStep(
        clock, &number, kRounds,
        [&](std::uint32_t n) {
          sendPatternFrame(&sender, &pattern, n);
          for (int i = 0; i < kSamples; ++i) {
            const float s = 0.5f * float(std::sin(2 * M_PI * 440 * (n * kSamples + i) / kRate));
            tone[2 * i] = s;
            tone[2 * i + 1] = -s;
          }
          sender.sendAudio({tone.data(), kChannels, kRate, kSamples, frameTime(n)});
        },
        [&](std::uint32_t n) { return got.lastIs(n) && got.heard(frameTime(n)); }));

    const ReceiverStats received = receiver->stats();
    EXPECT_EQ(received.senderName, "TESTHOST (Test Source)");
    EXPECT_EQ(received.decodeErrors, 0);
    EXPECT_LT(received.audioPeak_dBFS, -5.9);  // 0.5 is -6 dBFS
    EXPECT_GT(received.audioPeak_dBFS, -6.1);
    receiver->stop();
    // Every frame handed in was encoded once, and arrived.
    const SenderStats stats = sender.stats();
    EXPECT_EQ(stats.videoFramesIn, kRounds);
    EXPECT_EQ(stats.videoFramesEncoded, kRounds);
    std::lock_guard lock(got.mutex);
    ASSERT_EQ(got.numbers.size(), std::size_t(kRounds));
    for (std::size_t i = 0; i < got.numbers.size(); ++i) {
      EXPECT_EQ(got.numbers[i], i) << "frame number in picture " << i;
      EXPECT_GE(got.psnrs[i], 40.0) << "frame " << got.numbers[i];
      const VideoHeader& h = got.headers[i];
      EXPECT_EQ(h.width, std::uint32_t(codedWidth(size.width)));
      EXPECT_EQ(h.height, std::uint32_t(size.height));
      EXPECT_EQ(h.rateNumerator, 60000u);
      EXPECT_EQ(h.rateDenominator, 1000u);
      EXPECT_FLOAT_EQ(h.aspectRatio, float(h.width) / float(h.height));
      EXPECT_EQ(h.timestamp_100ns, frameTime(std::uint32_t(i)));
      EXPECT_EQ(h.qualityTimestamp, 1u);  // our receiver's, echoed
    }
    ASSERT_EQ(got.audio.size(), std::size_t(kRounds));
    for (const auto& [timestamp, samples] : got.audio) {
      ASSERT_EQ(samples.size(), std::size_t(kChannels * kSamples));
      const std::uint32_t n = std::uint32_t((timestamp - kEpoch_100ns) / kFrame_100ns);
      for (int i = 0; i < kSamples; ++i) {
        const double s = 0.5 * std::sin(2 * M_PI * 440 * (n * kSamples + i) / kRate);
        ASSERT_NEAR(samples[2 * i], s, 1.0 / 32767) << "block " << n << " sample " << i;
        ASSERT_NEAR(samples[2 * i + 1], -s, 1.0 / 32767);
      }
    }
    sender.stop();
    sender.stop();
    EXPECT_EQ(sender.state(), "stopped");
  }
}

// A peer that speaks raw NDI, to play receivers that misbehave.
class RawPeer {
 public:
  // From `from`, a loopback address (another than 127.0.0.1 plays another host), with a
  // receive buffer of `receiveBuffer` bytes when that is not 0.
  explicit RawPeer(std::uint16_t port, const char* from = "127.0.0.1", int receiveBuffer = 0) {
    socket_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, from, &address.sin_addr);
    EXPECT_EQ(bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    if (receiveBuffer > 0) {
      setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    const int on = 1;
    setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
  }
  // False when the sender closed on us, which some tests expect.
  bool sendBytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(socket_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      done += std::size_t(n);
    }
    return true;
  }
  void sendText(const std::string& xml) { sendBytes(buildTextMessage(xml)); }
  void handshake(const char* streams,
                 const char* version =
                     R"(<ndi_version text="3" video="5" audio="4" chunk="1" sdk="5.6.0.0"/>)") {
    sendText(version);
    sendText(R"x(<ndi_identify name="RAW (Peer)"/>)x");
    if (streams != nullptr) sendText(streams);
  }
  // Reads messages until `enough` says so; texts as XML, media as "video"/"audio".
  template <typename Enough>
  std::vector<std::string> read(Enough enough) {
    std::vector<std::string> got;
    while (!enough(got)) {
      pollfd p{socket_.get(), POLLIN, 0};
      if (poll(&p, 1, kHangGuard_ms) != 1) break;
      auto room = reader_.prepare(1 << 16);
      const ssize_t n = recv(socket_.get(), room.data(), room.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      reader_.commit(std::size_t(n));
      MessageReader::View view;
      std::string error;
      while (reader_.next(&view, &error) == MessageReader::Status::kMessage) {
        switch (MessageType(view.prefix.type)) {
          case MessageType::kText:
            got.emplace_back(textPayload(view.payload).value());
            break;
          case MessageType::kVideo:
            got.emplace_back("video");
            break;
          case MessageType::kAudio: {
            got.emplace_back("audio");
            const AudioHeader header = readAudioHeader(view.header).value();
            HeardAudio& heard = audio.emplace_back();
            heard.version = view.prefix.version;
            heard.fourcc = header.fourcc;
            heard.payloadBytes = view.payload.size();
            EXPECT_TRUE(decodeAudio(header.fourcc, view.payload, int(header.channels),
                                    int(header.samplesPerChannel), &heard.samples, &error))
                << error;
            break;
          }
        }
      }
    }
    return got;
  }
  std::vector<std::string> read(int messages) {
    return read([&](const std::vector<std::string>& got) { return int(got.size()) >= messages; });
  }
  // True once the sender has closed the connection.
  bool closedBySender() {
    char sink[4096];
    for (;;) {
      pollfd p{socket_.get(), POLLIN, 0};
      if (poll(&p, 1, kHangGuard_ms) != 1) return false;
      const ssize_t n = recv(socket_.get(), sink, sizeof(sink), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
  }
  // Bytes that have arrived and wait to be read.
  int unread() const {
    int bytes = 0;
    ioctl(socket_.get(), FIONREAD, &bytes);
    return bytes;
  }
  int fd() const { return socket_.get(); }

  // Every audio message read, decoded.
  struct HeardAudio {
    int version = 0;
    std::uint32_t fourcc = 0;
    std::size_t payloadBytes = 0;
    std::vector<float> samples;
  };
  std::vector<HeardAudio> audio;

 private:
  UniqueFd socket_;
  MessageReader reader_{{64u << 20, 4096, 7}};
};

std::size_t count(const std::vector<std::string>& messages, const char* what) {
  return std::size_t(std::count(messages.begin(), messages.end(), what));
}

TEST(Sender, HandshakeThenOnlyTheStreamsAskedFor) {
  ManualClock clock;
  const SenderConfig config = testConfig(" CORDALIS-Screen-Capture");
  Sender sender(config, clock);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  TestPattern pattern(640, 360);
  const std::vector<float> silence(2 * 480, 0.0f);
  std::uint32_t n = 0;
  const auto sendBoth = [&] {
    sendPatternFrame(&sender, &pattern, n);
    sender.sendAudio({silence.data(), 2, 48000, 480, frameTime(n++)});
  };
  const auto hasBoth = [](const std::vector<std::string>& got) {
    return count(got, "video") > 0 && count(got, "audio") > 0;
  };

  RawPeer audioOnly(sender.port());
  audioOnly.handshake(R"(<ndi_enabled_streams video="false" audio="true" text="false"/>)");
  RawPeer terse(sender.port());  // names itself only: the fallback sends it both in time
  terse.sendText(R"x(<ndi_identify name="RAW (Peer)"/>)x");
  RawPeer quiet(sender.port());  // says its version, and which streams only much later
  quiet.handshake(nullptr);
  // Every one has been heard once all three go by one name.
  ASSERT_TRUE(clock.eventually([&] {
    const SenderStats s = sender.stats();
    return s.connections == 3 && s.receivers == 1 && s.audioConnections == 1;
  }));

  const std::vector<std::string> hello = {
      R"(<ndi_version text="3" video="4" audio="3" chunk="1" sdk="5.6.0.0" platform="LINUX64"/>)",
      R"x(<ndi_identify name="TESTHOST ( CORDALIS-Screen-Capture)"/>)x",
      R"(<ndi_failover name="" ip=""/>)"};
  // Before it asks for streams, a receiver gets the handshake and no media.
  sendBoth();
  EXPECT_EQ(quiet.read(3), hello);
  std::vector<std::string> got =
      audioOnly.read([](const auto& g) { return count(g, "audio") > 0; });
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), hello);
  EXPECT_EQ(count(got, "video"), 0u);

  // One that spoke without saying its version gets both handshakeTimeout after it connected,
  // and not before.
  EXPECT_TRUE(advance(clock, config.handshakeTimeout - 1ms, sender));
  EXPECT_EQ(sender.stats().videoConnections, 0);
  clock.advance(1ms);
  ASSERT_TRUE(streamsAskedFor(clock, sender, 1, 2));
  sendBoth();
  got = terse.read(hasBoth);
  ASSERT_TRUE(hasBoth(got));
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), hello);
  // Past the fallback's time, a receiver that spoke the handshake is still waited for.
  ASSERT_TRUE(advance(clock, config.handshakeTimeout, sender));
  EXPECT_EQ(sender.stats().videoConnections, 1);
  EXPECT_EQ(sender.stats().audioConnections, 2);
  EXPECT_EQ(quiet.unread(), 0);
  quiet.sendText(R"(<ndi_enabled_streams video="true" audio="true" text="true"/>)");
  ASSERT_TRUE(streamsAskedFor(clock, sender, 2, 3));
  sendBoth();
  EXPECT_TRUE(hasBoth(quiet.read(hasBoth)));

  // Renaming changes what later connections hear, not what earlier ones heard.
  sender.setSourceName("Renamed");
  EXPECT_EQ(sender.identifyName(), "TESTHOST (Renamed)");
  RawPeer later(sender.port());
  later.handshake(nullptr);
  got = later.read(2);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1], R"x(<ndi_identify name="TESTHOST (Renamed)"/>)x");
}

// Receivers of each runtime at once: each gets the sound in the coding its own runtime's senders
// use, chosen from the audio version it announced, and every one decodes to what was sent.
TEST(Sender, EachReceiverHearsTheCodingItAnnounced) {
  ManualClock clock;
  Sender sender(testConfig(), clock);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  struct Case {
    const char* version;
    int messageVersion;
    std::uint32_t fourcc;
  };
  const Case cases[] = {
      {R"(<ndi_version text="3" video="4" audio="3" chunk="1" sdk="3.5.9.0" platform="WIN64"/>)", 3,
       kFourccSowt},
      {R"(<ndi_version text="3" video="5" audio="4" chunk="1" sdk="5.6.0.0" platform="WIN64"/>)", 3,
       kFourccFowt},
      {R"(<ndi_version text="3" video="7" audio="5" sdk="6.3.0.3" platform="LINUX"/>)", 5,
       kFourccFowt},
      // An offer that is not a number is no offer: plain PCM, and the receiver still served.
      {R"(<ndi_version text="3" video="7" audio="five"/>)", 3, kFourccSowt},
  };
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<RawPeer>(sender.port()));
    peers.back()->handshake(R"(<ndi_enabled_streams video="false" audio="true" text="true"/>)",
                            c.version);
  }
  ASSERT_TRUE(streamsAskedFor(clock, sender, 0, 4));

  // A tone, left at 0.25 and right at 0.5, then a silent block.
  constexpr int kSamples = 480;
  std::vector<float> tone(2 * kSamples);
  for (int i = 0; i < kSamples; ++i) {
    const float s = std::sin(2 * float(M_PI) * 1000 * float(i) / 48000);
    tone[2 * i] = 0.25f * s;
    tone[2 * i + 1] = 0.5f * s;
  }
  const std::vector<float> silence(2 * kSamples, 0.0f);
  sender.sendAudio({tone.data(), 2, 48000, kSamples, kEpoch_100ns});
  sender.sendAudio({silence.data(), 2, 48000, kSamples, kEpoch_100ns + 100'000});
  for (std::size_t p = 0; p < peers.size(); ++p) {
    SCOPED_TRACE(cases[p].version);
    RawPeer& peer = *peers[p];
    peer.read([&](const std::vector<std::string>&) { return peer.audio.size() >= 2; });
    ASSERT_EQ(peer.audio.size(), 2u);
    bool heardTone = false, heardSilence = false;
    for (const RawPeer::HeardAudio& heard : peer.audio) {
      EXPECT_EQ(heard.version, cases[p].messageVersion);
      EXPECT_EQ(fourccText(heard.fourcc), fourccText(cases[p].fourcc));
      ASSERT_EQ(heard.samples.size(), tone.size());
      const bool silent = heard.samples == silence;
      if (silent && heard.fourcc == kFourccFowt) {
        EXPECT_EQ(heard.payloadBytes, 8u);
      }
      for (std::size_t i = 0; !silent && i < tone.size(); ++i) {
        ASSERT_NEAR(heard.samples[i], tone[i], 2.0 / 32767) << i;
      }
      (silent ? heardSilence : heardTone) = true;
    }
    EXPECT_TRUE(heardTone);
    EXPECT_TRUE(heardSilence);
  }
}

// Receivers that ask for the lowest bandwidth get a 640x360 picture of a 1080p source, scaled
// and encoded once for all of them, while a receiver beside them gets the whole picture.
TEST(Sender, LowBandwidthReceiversShareOneSmallerPicture) {
  ManualClock clock;
  Sender sender(testConfig(), clock);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  Collected whole;
  auto full = collectingReceiver(clock, sender.port(), 1920, 1080, &whole, true, false);
  ASSERT_TRUE(full->start(&error)) << error;

  struct Small {
    std::mutex mutex;
    std::vector<VideoHeader> headers;  // guarded by mutex
    std::vector<double> psnrs;         // guarded by mutex
    std::size_t frames() {
      std::lock_guard lock(mutex);
      return headers.size();
    }
  } small[2];
  std::vector<std::unique_ptr<Receiver>> lows;
  for (Small& got : small) {
    ReceiverConfig config;
    config.port = sender.port();
    config.audio = false;
    config.lowBandwidth = true;
    config.name = "LOW (" + std::to_string(lows.size()) + ")";
    auto reference = std::make_shared<TestPattern>(1920, 1080);
    auto scaler = std::make_shared<ProxyScaler>();
    lows.push_back(
        std::make_unique<Receiver>(config, clock, [&, reference, scaler](const ReceivedVideo& v) {
          // Which picture it is, from its time.
          const auto number =
              std::uint32_t((v.header.timestamp_100ns - kEpoch_100ns) / kFrame_100ns);
          Picture422 expected;
          std::string why;
          const auto keep = scaler->scale(reference->draw(number), &expected, &why);
          const double psnr = keep ? test::psnr(expected, *v.picture) : 0.0;
          std::lock_guard lock(got.mutex);
          got.headers.push_back(v.header);
          got.psnrs.push_back(psnr);
        }));
    ASSERT_TRUE(lows.back()->start(&error)) << error;
  }
  ASSERT_TRUE(streamsAskedFor(clock, sender, 3, 0));

  TestPattern pattern(1920, 1080);
  constexpr int kFrames = 10;
  std::uint32_t n = 0;
  ASSERT_TRUE(inStep(
      clock, &n, kFrames, [&](std::uint32_t i) { sendPatternFrame(&sender, &pattern, i); },
      [&](std::uint32_t i) {
        return whole.lastIs(i) && small[0].frames() > i && small[1].frames() > i;
      }));
  full->stop();
  for (auto& low : lows) low->stop();

  for (Small& got : small) {
    std::lock_guard lock(got.mutex);
    ASSERT_EQ(got.headers.size(), std::size_t(kFrames));
    for (std::size_t i = 0; i < got.headers.size(); ++i) {
      EXPECT_EQ(got.headers[i].width, 640u);
      EXPECT_EQ(got.headers[i].height, 360u);
      EXPECT_EQ(got.headers[i].rateNumerator, 60000u);
      EXPECT_GT(got.psnrs[i], 40.0) << "picture " << i;
    }
  }
  std::lock_guard lock(whole.mutex);
  for (const VideoHeader& h : whole.headers) EXPECT_EQ(h.width, 1920u);
  const SenderStats stats = sender.stats();
  EXPECT_EQ(stats.proxyFramesEncoded, kFrames);
  EXPECT_EQ(stats.videoFramesEncoded, kFrames);
}

// The state says when the source is on program or on preview at any receiver, from each
// receiver's last tally, and forgets a receiver's tally when it leaves.
TEST(Sender, StateSaysWhereTheSourceIsOnAir) {
  ManualClock clock;
  Sender sender(testConfig(), clock);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  const auto says = [&](const std::string& text) {
    return clock.eventually([&] {
      const std::string state = sender.state();
      return text.empty() ? state.find("; on ") == std::string::npos
                          : state.ends_with(text);  // nothing follows: no reports, no publishing
    });
  };
  auto mixer = std::make_unique<RawPeer>(sender.port());
  mixer->handshake(R"(<ndi_enabled_streams video="true" audio="true" text="true"/>)");
  RawPeer multiviewer(sender.port());
  multiviewer.handshake(R"(<ndi_enabled_streams video="true" audio="false" text="true"/>)");
  ASSERT_TRUE(clock.eventually([&] { return sender.stats().connections == 2; }));
  EXPECT_TRUE(says(""));
  multiviewer.sendText(R"(<ndi_tally on_program="false" on_preview="true"/>)");
  EXPECT_TRUE(says("; on preview"));
  mixer->sendText(R"(<ndi_tally on_program="true" on_preview="false"/>)");
  EXPECT_TRUE(says("; on program and preview"));
  multiviewer.sendText(R"(<ndi_tally on_program="false" on_preview="false"/>)");
  EXPECT_TRUE(says("; on program")) << sender.state();
  mixer.reset();
  EXPECT_TRUE(says("")) << sender.state();
}

TEST(Sender, SeveralReceiversShareOneEncoding) {
  ManualClock clock;
  Sender sender(testConfig(), clock);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  Collected both, videoOnly, audioOnly;
  std::vector<std::unique_ptr<Receiver>> receivers;
  receivers.push_back(
      collectingReceiver(clock, sender.port(), 640, 360, &both, true, true, "A (1)"));
  receivers.push_back(
      collectingReceiver(clock, sender.port(), 640, 360, &videoOnly, true, false, "A (2)"));
  receivers.push_back(
      collectingReceiver(clock, sender.port(), 640, 360, &audioOnly, false, true, "A (3)"));
  for (auto& r : receivers) ASSERT_TRUE(r->start(&error)) << error;
  // One receiver's two connections count once: it is known by its address and name.
  ASSERT_TRUE(clock.eventually([&] {
    const SenderStats s = sender.stats();
    return s.connections == 4 && s.receivers == 3 && s.videoConnections == 2 &&
           s.audioConnections == 2;
  }));

  TestPattern pattern(640, 360);
  const std::vector<float> silence(2 * 480, 0.0f);
  constexpr int kRounds = 20;
  std::uint32_t n = 0;
  ASSERT_TRUE(inStep(
      clock, &n, kRounds,
      [&](std::uint32_t i) {
        sendPatternFrame(&sender, &pattern, i);
        sender.sendAudio({silence.data(), 2, 48000, 480, frameTime(i)});
      },
      [&](std::uint32_t i) {
        return both.lastIs(i) && videoOnly.lastIs(i) && both.heard(frameTime(i)) &&
               audioOnly.heard(frameTime(i));
      }));
  for (auto& r : receivers) r->stop();
  EXPECT_EQ(videoOnly.blocks(), 0u);
  EXPECT_EQ(audioOnly.frames(), 0u);
  // Each frame was encoded once and sent on both video connections.
  const SenderStats stats = sender.stats();
  EXPECT_EQ(stats.videoFramesEncoded, kRounds);
  EXPECT_EQ(stats.videoFramesSent, 2 * kRounds);
  EXPECT_EQ(stats.audioBlocksSent, 2 * kRounds);
}

TEST(Sender, StalledReceiverLosesFramesAloneAndIsCounted) {
  ManualClock clock;
  Sender sender(testConfig(), clock);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  RawPeer stalled(sender.port(), "127.0.0.1", 4096);  // asks for video, then never reads
  stalled.handshake(R"(<ndi_enabled_streams video="true" audio="true" text="true"/>)");
  Collected got;
  auto receiver = collectingReceiver(clock, sender.port(), 1280, 720, &got, true, false);
  ASSERT_TRUE(receiver->start(&error)) << error;
  ASSERT_TRUE(streamsAskedFor(clock, sender, 2, 1));

  // Lock-step with the live receiver: each frame goes out once the previous one arrived, so
  // it loses none, however far behind the stalled one falls.
  TestPattern pattern(1280, 720);
  constexpr int kFrames = 60;
  std::uint32_t n = 0;
  ASSERT_TRUE(inStep(
      clock, &n, kFrames, [&](std::uint32_t i) { sendPatternFrame(&sender, &pattern, i); },
      [&](std::uint32_t i) { return got.lastIs(i); }));
  const SenderStats stats = sender.stats();
  EXPECT_EQ(stats.connections, 2);  // stalled, not dropped
  EXPECT_GE(stats.connectionVideoDropped, kFrames / 2);
  EXPECT_EQ(stats.encodeQueueDropped, 0);
  EXPECT_EQ(receiver->stats().videoDropped, 0);
  // Stopping must not wait for the stalled socket.
  receiver->stop();
  sender.stop();
  std::lock_guard lock(got.mutex);
  EXPECT_EQ(got.numbers.size(), std::size_t(kFrames));
}

// A started sender with one receiver that asks for video only and collects it in `got`.
class SenderToOneViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sender.start(&error)) << error;
    receiver = collectingReceiver(clock, sender.port(), 640, 360, &got, true, false);
    ASSERT_TRUE(receiver->start(&error)) << error;
    ASSERT_TRUE(streamsAskedFor(clock, sender, 1, 0));
  }

  // Sends `count` more pictures of the pattern, each once the one before has arrived.
  bool streamSome(int count) {
    return inStep(
        clock, &next, count, [&](std::uint32_t n) { sendPatternFrame(&sender, &pattern, n); },
        [&](std::uint32_t n) { return got.lastIs(n); });
  }

  ManualClock clock;
  Sender sender{testConfig(), clock};
  std::string error;
  Collected got;
  std::unique_ptr<Receiver> receiver;
  TestPattern pattern{640, 360};
  std::uint32_t next = 0;
};

std::vector<std::uint8_t> oversizedPrefix() {
  std::vector<std::uint8_t> bytes(kPrefixBytes);
  writePrefix({1, 2, 8, 2u << 20}, bytes.data());
  return bytes;
}

TEST_F(SenderToOneViewer, GarbageClosesThatConnectionOnly) {
  ASSERT_TRUE(streamSome(3));

  struct Case {
    const char* name;
    bool handshakeFirst;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> http(std::begin("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                                 std::end("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const Case cases[] = {
      {"an HTTP request", false, http},
      {"a message over 1 MiB", true, oversizedPrefix()},
      {"a video message", true,
       [] {
         std::vector<std::uint8_t> bytes(kPrefixBytes + 57);
         writePrefix({4, 0, 57, 0}, bytes.data());
         return bytes;
       }()},
  };
  std::int64_t closes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(sender.port());
    if (c.handshakeFirst) peer.handshake(R"(<ndi_enabled_streams video="true"/>)");
    peer.sendBytes(c.bytes);
    EXPECT_TRUE(peer.closedBySender());
    EXPECT_TRUE(clock.eventually([&] { return sender.stats().badInputCloses == closes + 1; }));
    closes = sender.stats().badInputCloses;
    ASSERT_TRUE(streamSome(3));  // the live receiver goes on
  }
  EXPECT_TRUE(clock.eventually([&] { return sender.stats().connections == 1; }));
  EXPECT_NE(sender.state().find(std::to_string(closes) + " closed for bad input"),
            std::string::npos)
      << sender.state();
  EXPECT_EQ(receiver->stats().decodeErrors, 0);
}

// Receivers of other versions say things we do not know, such as the official receiver's
// statistics in version 3 text: a well-framed message is skipped and counted, and the
// receiver keeps getting frames on that very connection.
TEST_F(SenderToOneViewer, WellFramedTextWeDoNotUnderstandKeepsTheConnection) {
  RawPeer peer(sender.port());
  peer.handshake(R"(<ndi_enabled_streams video="true" audio="false" text="true"/>)");
  ASSERT_TRUE(streamsAskedFor(clock, sender, 2, 0));
  const auto videoArrives = [&] {
    const auto two = [](const std::vector<std::string>& got) { return count(got, "video") >= 2; };
    return streamSome(2) && two(peer.read(two));
  };
  ASSERT_TRUE(videoArrives());
  const std::vector<std::vector<std::uint8_t>> notUnderstood = {
      buildTextMessage("<ndi_enabled_streams video=\"true\""),
      buildTextMessage("<ndi_tally on_program=\"maybe\"/>"),
      buildTextMessage(std::string("<a/>\0<b/>", 9)),
      buildTextMessage("<ndi_something_new x=\"1\"/>", 7),
  };
  for (const auto& bytes : notUnderstood) peer.sendBytes(bytes);
  peer.sendBytes(buildTextMessage(
      R"x(<ntk_conn_feedback><video min="2.092" max="40.849" ave="16.641" deviation="4.563"/>)x"
      R"x(</ntk_conn_feedback>)x",
      3));
  EXPECT_TRUE(clock.eventually([&] {
    const SenderStats s = sender.stats();
    return s.textsNotUnderstood == 4 && s.reports.size() == 1;
  })) << sender.stats().textsNotUnderstood;
  ASSERT_TRUE(videoArrives());
  const SenderStats stats = sender.stats();
  EXPECT_EQ(stats.badInputCloses, 0);
  ASSERT_EQ(stats.reports.size(), 1u);
  EXPECT_EQ(stats.reports[0].receiver, "RAW (Peer)");
  EXPECT_EQ(stats.reports[0].video, (VideoFeedback{2.092, 40.849, 16.641, 4.563}));
  EXPECT_NE(sender.state().find("4 messages not understood; RAW (Peer): video every 16.6 ms "
                                "(2.1 to 40.8)"),
            std::string::npos)
      << sender.state();
}

// Slots go to receivers that work: connections that say nothing are closed helloTimeout after
// they opened, those whose socket takes nothing writeStallTimeout after it last took some,
// neither sooner, and one address gets only maxConnectionsPerPeer of them. A receiver that
// comes after all that gets its pictures.
TEST(Sender, SlotsAreNotHeldBySilenceStallingOrOneAddress) {
  ManualClock clock;
  SenderConfig config = testConfig();
  config.maxConnectionsPerPeer = 4;
  Sender sender(config, clock);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;

  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<RawPeer>(sender.port()));
  RawPeer elsewhere(sender.port(), "127.0.0.2");  // another address has slots of its own
  elsewhere.handshake(R"(<ndi_enabled_streams video="false" audio="true"/>)");
  ASSERT_TRUE(clock.eventually([&] {
    const SenderStats s = sender.stats();
    return s.connectionsRefused == 2 && s.connections == 5 && s.audioConnections == 1;
  }));
  EXPECT_TRUE(advance(clock, config.helloTimeout - 1ms, sender));
  EXPECT_EQ(sender.stats().silentCloses, 0);
  clock.advance(1ms);
  ASSERT_TRUE(clock.eventually([&] { return sender.stats().connections == 1; })) << sender.state();
  for (auto& peer : silent) EXPECT_TRUE(peer->closedBySender());
  EXPECT_EQ(sender.stats().silentCloses, 4);

  RawPeer stalled(sender.port(), "127.0.0.1", 4096);  // asks for video, then never reads
  stalled.handshake(R"(<ndi_enabled_streams video="true" audio="false"/>)");
  ASSERT_TRUE(streamsAskedFor(clock, sender, 1, 1));
  TestPattern pattern(1280, 720);
  std::uint32_t n = 0;
  // Pictures, each encoded before the next, until three have been dropped from its queue: its
  // socket takes no more.
  while (sender.stats().connectionVideoDropped < 3) {
    ASSERT_LT(n, 1000u) << "the stalled receiver's socket takes every picture";
    sendPatternFrame(&sender, &pattern, n);
    ASSERT_TRUE(clock.eventually([&] { return sender.stats().videoFramesEncoded > n; }));
    ++n;
  }
  ASSERT_TRUE(settled(clock, sender));
  EXPECT_TRUE(advance(clock, config.writeStallTimeout - 1ms, sender));
  EXPECT_EQ(sender.stats().stalledCloses, 0);
  clock.advance(1ms);
  ASSERT_TRUE(clock.eventually([&] { return sender.stats().stalledCloses == 1; }))
      << sender.state();
  // Its socket still holds what it never read; the sender's side of it is gone.
  EXPECT_TRUE(clock.eventually([&] { return sender.stats().connections == 1; }));

  Collected got;
  auto receiver = collectingReceiver(clock, sender.port(), 1280, 720, &got, true, false);
  ASSERT_TRUE(receiver->start(&error)) << error;
  ASSERT_TRUE(streamsAskedFor(clock, sender, 1, 1));
  EXPECT_TRUE(inStep(
      clock, &n, 3, [&](std::uint32_t i) { sendPatternFrame(&sender, &pattern, i); },
      [&](std::uint32_t i) { return got.lastIs(i); }));
  const SenderStats stats = sender.stats();
  EXPECT_EQ(stats.connections, 2);  // the receiver and the one elsewhere
  EXPECT_EQ(stats.badInputCloses, 0);
  EXPECT_NE(sender.state().find("5 for silence or stalling, 0 to make room, 2 refused"),
            std::string::npos)
      << sender.state();
}

// A full house gives way to a receiver of media: the connection that never spoke goes first,
// then one that asked for nothing, then a text-only client, oldest first; receivers of media
// never give way, and a newcomer that finds only them is refused. An address whose connection
// had to give way may not push another out for a while. A connection that asks for nothing is
// closed askedNothingTimeout after it asked, and not before.
TEST(Sender, AFullHouseGivesWayToReceiversOfMedia) {
  ManualClock clock;
  SenderConfig config = testConfig();
  config.maxConnections = 5;
  // The order alone: the attack table shows a young receiver's two connections spared.
  config.newcomerGrace = 0ms;
  Sender sender(config, clock);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  constexpr char kHolders[] = "127.0.0.2";  // the receivers of media come from 127.0.0.1
  // Each has had its say once the sender's own hello is back.
  const auto saidHello = [](RawPeer* peer) { EXPECT_EQ(peer->read(3).size(), 3u); };
  // Text alone: a tally light's client, whose tally shows that its request was read.
  auto tally = std::make_unique<RawPeer>(sender.port(), kHolders);
  tally->handshake(R"(<ndi_enabled_streams video="false" audio="false" text="true"/>)");
  tally->sendText(R"(<ndi_tally on_program="false" on_preview="true"/>)");
  saidHello(tally.get());
  std::vector<std::unique_ptr<RawPeer>> idle;  // hello, then ask for nothing
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawPeer>(sender.port(), kHolders));
    idle.back()->handshake(R"(<ndi_enabled_streams video="false" audio="false"/>)");
    saidHello(idle.back().get());
  }
  RawPeer mute(sender.port(), kHolders);  // says nothing
  ASSERT_TRUE(clock.eventually([&] {
    const SenderStats s = sender.stats();
    return s.connections == 5 && s.onPreview;
  }));

  // Each newcomer that asks for pictures gets them; who made room for it, in order.
  TestPattern pattern(640, 360);
  std::uint32_t n = 0;
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<std::unique_ptr<Collected>> got;
  const auto join = [&] {
    got.push_back(std::make_unique<Collected>());
    Collected* viewer = got.back().get();
    receivers.push_back(collectingReceiver(clock, sender.port(), 640, 360, viewer, true, false,
                                           "MEDIA (" + std::to_string(receivers.size()) + ")"));
    ASSERT_TRUE(receivers.back()->start(&error)) << error;
    EXPECT_TRUE(streamsAskedFor(clock, sender, int(receivers.size()), 0)) << sender.state();
    EXPECT_TRUE(inStep(
        clock, &n, 2, [&](std::uint32_t i) { sendPatternFrame(&sender, &pattern, i); },
        [&](std::uint32_t i) { return viewer->lastIs(i); }))
        << "newcomer " << receivers.size() << ": " << sender.state();
  };
  const auto madeRoom = [&](RawPeer* peer, int evicted) {
    EXPECT_TRUE(clock.eventually([&] { return sender.stats().connectionsEvicted == evicted; }))
        << sender.state();
    EXPECT_TRUE(peer->closedBySender()) << "connection " << evicted << " to make room";
  };
  join();
  madeRoom(&mute, 1);
  // The holders' address made room once: its next newcomer finds the house full.
  RawPeer comeback(sender.port(), kHolders);
  EXPECT_TRUE(comeback.closedBySender());
  EXPECT_EQ(sender.stats().connectionsRefused, 1);
  join();
  madeRoom(idle[0].get(), 2);
  join();
  madeRoom(idle[1].get(), 3);
  join();
  madeRoom(idle[2].get(), 4);
  join();
  madeRoom(tally.get(), 5);

  // Five receivers of media: the next one is refused, and they all keep theirs.
  RawPeer late(sender.port());
  EXPECT_TRUE(late.closedBySender());
  EXPECT_EQ(sender.stats().connectionsRefused, 2);
  EXPECT_EQ(sender.stats().connections, 5);
  receivers.clear();
  sender.stop();

  // With room again, one that asks for nothing stays for a while only; one for text stays.
  Sender other(config, clock);
  ASSERT_TRUE(other.start(&error)) << error;
  RawPeer nothing(other.port());
  nothing.handshake(R"(<ndi_enabled_streams video="false" audio="false" text="false"/>)");
  nothing.sendText(R"(<ndi_tally on_program="true" on_preview="false"/>)");
  RawPeer text(other.port());
  text.handshake(R"(<ndi_enabled_streams video="false" audio="false" text="true"/>)");
  ASSERT_TRUE(clock.eventually([&] {
    const SenderStats s = other.stats();
    return s.connections == 2 && s.onProgram;
  }));
  EXPECT_TRUE(advance(clock, config.askedNothingTimeout - 1ms, other));
  EXPECT_EQ(other.stats().idleCloses, 0);
  clock.advance(1ms);
  ASSERT_TRUE(clock.eventually([&] { return other.stats().connections == 1; })) << other.state();
  EXPECT_TRUE(nothing.closedBySender());
  EXPECT_EQ(other.stats().idleCloses, 1);
}

// A connection younger than newcomerGrace never gives way, and an address whose connection
// gave way takes nobody's place for idleHolderMemory; both, and no longer, on the clock.
TEST(Sender, NewcomersWaitOutTheGraceAndTheMemoryOfIdleHolders) {
  ManualClock clock;
  SenderConfig config = testConfig();
  config.maxConnections = 1;
  config.askedNothingTimeout = 1h;  // far past what the test waits
  Sender sender(config, clock);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  const auto refused = [&](int count, const char* from) {
    RawPeer newcomer(sender.port(), from);
    return newcomer.closedBySender() && sender.stats().connectionsRefused == count;
  };
  RawPeer mute(sender.port(), "127.0.0.2");  // says nothing
  ASSERT_TRUE(clock.eventually([&] { return sender.stats().connections == 1; }));
  EXPECT_TRUE(refused(1, "127.0.0.1"));
  EXPECT_TRUE(advance(clock, config.newcomerGrace - 1ms, sender));
  EXPECT_TRUE(refused(2, "127.0.0.1"));
  clock.advance(1ms);
  RawPeer idle(sender.port());  // takes the mute one's place, then asks for nothing
  idle.handshake(R"(<ndi_enabled_streams video="false" audio="false"/>)");
  ASSERT_TRUE(clock.eventually([&] { return sender.stats().connectionsEvicted == 1; }));
  EXPECT_TRUE(mute.closedBySender());

  EXPECT_TRUE(advance(clock, config.idleHolderMemory - 1ms, sender));
  EXPECT_TRUE(refused(3, "127.0.0.2"));
  clock.advance(1ms);
  RawPeer back(sender.port(), "127.0.0.2");
  ASSERT_TRUE(clock.eventually([&] { return sender.stats().connectionsEvicted == 2; }));
  EXPECT_TRUE(idle.closedBySender());
}

// A peer that sends far more than receivers do is read at its budget's pace only: its burst,
// then what each step of the clock adds, while the rest waits in its own socket and a receiver
// beside it goes on getting pictures.
TEST(Sender, ReceiversInputIsReadWithinItsBudget) {
  ManualClock clock;
  SenderConfig config = testConfig();
  config.inputBytesPerSecond = 64 * 1024;
  config.inputBurstBytes = 1200 * 1024;  // room for the largest message
  const auto rate = std::int64_t(config.inputBytesPerSecond);
  const auto burst = std::int64_t(config.inputBurstBytes);
  Sender sender(config, clock);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  Collected got;
  auto receiver = collectingReceiver(clock, sender.port(), 640, 360, &got, true, false);
  ASSERT_TRUE(receiver->start(&error)) << error;
  ASSERT_TRUE(streamsAskedFor(clock, sender, 1, 0));
  TestPattern pattern(640, 360);
  std::uint32_t n = 0;
  const auto picturesGoOn = [&] {
    return inStep(
        clock, &n, 3, [&](std::uint32_t i) { sendPatternFrame(&sender, &pattern, i); },
        [&](std::uint32_t i) { return got.lastIs(i); });
  };
  ASSERT_TRUE(picturesGoOn());

  const std::int64_t before = sender.stats().bytesReceived;
  RawPeer flood(sender.port());
  flood.handshake(R"(<ndi_enabled_streams video="false" audio="false"/>)");
  const std::vector<std::uint8_t> fat =
      buildTextMessage("<ndi_identify name=\"" + std::string(500 * 1024, 'x') + "\"/>");
  std::atomic<bool> done{false};
  std::thread flooding([&] {
    while (!done && flood.sendBytes(fat)) {
    }
  });
  // Its burst is read, each read at most one byte past what is left of it, then nothing
  // while the clock stands still.
  ASSERT_TRUE(clock.eventually([&] { return sender.stats().inputPauses > 0; }));
  ASSERT_TRUE(settled(clock, sender, 1));
  const SenderStats paused = sender.stats();
  EXPECT_GE(paused.bytesReceived - before, burst);
  EXPECT_LE(paused.bytesReceived - before, burst + 1);
  ASSERT_TRUE(picturesGoOn());
  // A second on the clock lets a second's worth in.
  clock.advance(1s);
  ASSERT_TRUE(clock.eventually([&] { return sender.stats().inputPauses > paused.inputPauses; }));
  const std::int64_t read = sender.stats().bytesReceived - paused.bytesReceived;
  EXPECT_GE(read, rate - 1);
  EXPECT_LE(read, rate + 1);
  ASSERT_TRUE(picturesGoOn());
  done = true;
  shutdown(flood.fd(), SHUT_WR);  // ends a send that waits for room
  flooding.join();
  const SenderStats stats = sender.stats();
  EXPECT_EQ(stats.connections, 2);  // the receiver, and the peer paused, not closed
  EXPECT_EQ(stats.badInputCloses, 0);
}

TEST(Sender, ListensOnTheFirstFreePort) {
  ManualClock clock;
  Sender first(testConfig(), clock), second(testConfig(), clock);
  std::string error;
  ASSERT_TRUE(first.start(&error)) << error;
  ASSERT_TRUE(second.start(&error)) << error;
  EXPECT_GE(first.port(), kFirstTestPort);
  EXPECT_GT(second.port(), first.port());
  EXPECT_NE(first.state().find("listening on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << first.state();

  SenderConfig wrong = testConfig();
  wrong.bindAddress = "not-an-address";
  Sender third(wrong, clock);
  EXPECT_FALSE(third.start(&error));
  EXPECT_NE(error.find("not-an-address"), std::string::npos) << error;
  EXPECT_NE(third.state().find("not listening"), std::string::npos) << third.state();
}

// "::" is every interface for IPv6 and IPv4 alike; one address is that address alone. An IPv4
// receiver on the dual-stack listener is known by its IPv4 address, so that its connections
// count together whichever way they came.
TEST(Sender, ListensOnIpv6AndIpv4) {
  struct Case {
    const char* bind;
    const char* shown;
    bool fromIpv4, fromIpv6;
  };
  ManualClock clock;
  // Connecting waits on the system's clock, as a hang guard.
  engine::Clock& realTime = engine::systemClock();
  for (const Case c :
       {Case{"::", "[::]", true, true}, Case{"::1", "[::1]", false, true},
        Case{"[::1]", "[::1]", false, true}, Case{"127.0.0.1", "127.0.0.1", true, false}}) {
    SCOPED_TRACE(c.bind);
    SenderConfig config = testConfig();
    config.bindAddress = c.bind;
    // Ports of its own: a sender of a test running beside this one on 127.0.0.1 and the same
    // port would answer where this one must not.
    config.firstPort = kFamiliesTestPort;
    Sender sender(config, clock);
    std::string error;
    ASSERT_TRUE(sender.start(&error)) << error;
    EXPECT_EQ(sender.listeningOn(), c.shown);
    for (const auto& [host, reachable] :
         {std::pair{"127.0.0.1", c.fromIpv4}, std::pair{"::1", c.fromIpv6}}) {
      const UniqueFd socket = connectTcp(realTime, host, sender.port(), 3s, &error);
      EXPECT_EQ(bool(socket), reachable) << host << ": " << error;
    }
  }

  std::uint16_t port = 0;
  std::string shown, error;
  const UniqueFd listener = listenTcp("::", kFamiliesTestPort, 100, &port, &shown, &error);
  ASSERT_TRUE(listener) << error;
  const UniqueFd client = connectTcp(realTime, "127.0.0.1", port, 3s, &error);
  ASSERT_TRUE(client) << error;
  pollfd p{listener.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kHangGuard_ms), 1);
  const UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(peerAddress(accepted.get()).rfind("127.0.0.1:", 0), 0u) << peerAddress(accepted.get());
}

// When another source has the name, the next one, as NDI senders number them.
TEST(SourceNames, AlternativesNumberTheSource) {
  struct Case {
    const char* taken;
    const char* next;
  };
  for (const Case c : {Case{"VM ( CORDALIS-Screen-Capture)", "VM ( CORDALIS-Screen-Capture 2)"},
                       Case{"STUDIO (Cam 2)", "STUDIO (Cam 3)"},
                       Case{"STUDIO (Cam (left))", "STUDIO (Cam (left) 2)"},
                       Case{"STUDIO (Cam 1234567)", "STUDIO (Cam 1234567 2)"},
                       Case{"no brackets", "no brackets #2"}}) {
    EXPECT_EQ(alternativeSourceName(c.taken), c.next);
  }
}

TEST_F(SenderToOneViewer, AStillPictureIsEncodedOnceAndSentEachTime) {
  Picture422 still;
  std::shared_ptr<const void> pixels = pattern.drawCopy(7, &still);
  std::int64_t timestamp = kEpoch_100ns;
  const auto send = [&](std::shared_ptr<const void> owner) {
    VideoFrame frame;
    frame.width = still.width;
    frame.height = still.height;
    for (int p = 0; p < 3; ++p) {
      frame.planes[p] = still.planes[p];
      frame.strides[p] = still.strides[p];
    }
    frame.owner = std::move(owner);
    frame.timestamp_100ns = timestamp += kFrame_100ns;
    const std::size_t before = got.frames();
    sender.sendVideo(frame);
    return clock.eventually([&] { return got.frames() > before; });
  };
  ASSERT_TRUE(send(pixels));
  const SenderStats start = sender.stats();

  for (int i = 0; i < 9; ++i) ASSERT_TRUE(send(pixels)) << "still picture " << i;
  // Another picture is encoded; so is the same picture without an owner, whose pixels the
  // sender cannot trust to stay as they were.
  const std::size_t before = got.frames();
  sender.sendVideo(pattern.videoFrame(8, timestamp += kFrame_100ns));
  ASSERT_TRUE(clock.eventually([&] { return got.frames() > before; }));
  ASSERT_TRUE(send(nullptr));
  ASSERT_TRUE(send(nullptr));

  const SenderStats end = sender.stats();
  EXPECT_EQ(end.videoFramesRepeated - start.videoFramesRepeated, 9);
  EXPECT_EQ(end.videoFramesEncoded - start.videoFramesEncoded, 3);
  receiver->stop();
  std::lock_guard lock(got.mutex);
  ASSERT_EQ(got.numbers.size(), 13u);
  for (std::size_t i = 0; i < got.numbers.size(); ++i) {
    EXPECT_EQ(got.numbers[i], i == 10 ? 8u : 7u) << "picture " << i;
    EXPECT_GE(got.psnrs[i], 40.0) << "picture " << i;
    // Each went out under its own time.
    if (i > 0) {
      EXPECT_GT(got.headers[i].timestamp_100ns, got.headers[i - 1].timestamp_100ns);
    }
  }
}

TEST(Sender, NothingIsEncodedWithoutViewers) {
  ManualClock clock;
  Sender sender(testConfig(), clock);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  TestPattern pattern(640, 360);
  for (std::uint32_t n = 0; n < 5; ++n) sendPatternFrame(&sender, &pattern, n);
  VideoFrame empty;  // no planes
  sender.sendVideo(empty);
  const SenderStats stats = sender.stats();
  EXPECT_EQ(stats.videoFramesIn, 6);
  EXPECT_EQ(stats.videoFramesUnwanted, 5);
  EXPECT_EQ(stats.videoFramesRefused, 1);
  EXPECT_EQ(stats.videoFramesEncoded, 0);
}

}  // namespace
}  // namespace ndi

namespace ndi {
namespace {

TEST(Clocks, MonotonicTimesLandOnTheWallClock) {
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const std::int64_t monotonic_ns = std::int64_t(mono.tv_sec) * 1'000'000'000 + mono.tv_nsec;
  const std::int64_t converted = engine::systemClock().realtime_100ns(monotonic_ns);
  const std::int64_t now = engine::systemClock().realtimeNow_100ns();
  EXPECT_LE(converted, now);
  EXPECT_GT(converted, now - 1'000'000);  // within 100 ms: a hang guard, not a timing
  // One second later is 10^7 units later, give or take the two clocks' reading apart.
  EXPECT_NEAR(double(engine::systemClock().realtime_100ns(monotonic_ns + 1'000'000'000) -
                     engine::systemClock().realtime_100ns(monotonic_ns)),
              1e7, 1e3);
}

// pollUntil ends at an event on its fds, or once its clock has reached the deadline: the
// system's by itself, a test's when the test moves it there, and not a step sooner.
TEST(Clocks, PollUntilEndsAtAnEventOrAtTheDeadline) {
  WakeEvent event;
  pollfd p{event.fd(), POLLIN, 0};
  engine::Clock& system = engine::systemClock();
  const std::int64_t deadline = system.now_ns() + 1'000'000;
  EXPECT_EQ(system.pollUntil(&p, 1, deadline), 0);
  EXPECT_GE(system.now_ns(), deadline);
  event.signal();
  EXPECT_EQ(system.pollUntil(&p, 1, engine::Clock::kNever), 1);
  event.drain();

  ManualClock clock;
  std::atomic<int> result{-2};
  const auto pollOn = [&](std::int64_t until) {
    return std::thread([&, until] {
      pollfd q{event.fd(), POLLIN, 0};
      result = clock.pollUntil(&q, 1, until);
    });
  };
  std::thread poller = pollOn(clock.now_ns() + 1'000'000'000);
  clock.advance(999ms);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(result, -2);
  clock.advance(1ms);
  poller.join();
  EXPECT_EQ(result, 0);
  poller = pollOn(engine::Clock::kNever);
  ASSERT_TRUE(clock.waitForSleepers(1));
  event.signal();
  poller.join();
  EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace ndi
