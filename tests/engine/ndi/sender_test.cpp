// The sender alone, on loopback: received with the receiver library (libavcodec's SpeedHQ
// decoder) or with raw sockets that behave as a stalled or hostile receiver would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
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
#include "tests/engine/ndi/picture_compare.h"

namespace ndi {
namespace {

using namespace std::chrono_literals;

// Far from 5961, so that a Lumavex running on this machine keeps its usual port.
constexpr std::uint16_t kFirstTestPort = 25961;
constexpr std::uint16_t kFamiliesTestPort = 31961;  // Sender.ListensOnIpv6AndIpv4 alone
constexpr auto kHangGuard = 30s;                // only ever reached when something is broken
constexpr std::int64_t kFrame_100ns = 166'667;  // 60 fps
constexpr std::int64_t kEpoch_100ns = 17'000'000'000'000'000;

SenderConfig testConfig(std::string name = "Test Source") {
  SenderConfig config;
  config.sourceName = std::move(name);
  config.hostName = "TESTHOST";
  config.bindAddress = "127.0.0.1";
  config.firstPort = kFirstTestPort;
  config.handshakeTimeout = 300ms;
  return config;
}

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit = kHangGuard) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void sendPatternFrame(Sender* sender, TestPattern* pattern, std::uint32_t number) {
  sender->sendVideo(pattern->videoFrame(number, kEpoch_100ns + number * kFrame_100ns));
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
};

// A receiver that reads the frame number of every picture and compares it with what the
// pattern draws for that number.
std::unique_ptr<Receiver> collectingReceiver(std::uint16_t port, int width, int height,
                                             Collected* out, bool video = true, bool audio = true,
                                             std::string name = "TEST (Receiver)") {
  ReceiverConfig config;
  config.port = port;
  config.name = std::move(name);
  config.video = video;
  config.audio = audio;
  auto reference = std::make_shared<TestPattern>(width, height);
  return std::make_unique<Receiver>(
      config,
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
    Sender sender(testConfig());
    std::string error;
    ASSERT_TRUE(sender.start(&error)) << error;
    Collected got;
    auto receiver = collectingReceiver(sender.port(), size.width, size.height, &got);
    ASSERT_TRUE(receiver->start(&error)) << error;

    TestPattern pattern(size.width, size.height);
    constexpr int kChannels = 2, kSamples = 800, kRate = 48000;
    std::vector<float> tone(kChannels * kSamples);
    std::uint32_t number = 0;
    std::vector<std::int64_t> audioSent;
    // Frames and sound go out until ten pictures and ten blocks arrived; those sent before
    // the receiver asked for its streams are not encoded at all.
    ASSERT_TRUE(waitFor([&] {
      sendPatternFrame(&sender, &pattern, number);
      for (int i = 0; i < kSamples; ++i) {
        const float s = 0.5f * float(std::sin(2 * M_PI * 440 * (number * kSamples + i) / kRate));
        tone[2 * i] = s;
        tone[2 * i + 1] = -s;
      }
      const std::int64_t at = kEpoch_100ns + number * kFrame_100ns;
      sender.sendAudio({tone.data(), kChannels, kRate, kSamples, at});
      audioSent.push_back(at);
      ++number;
      std::this_thread::sleep_for(10ms);
      return got.frames() >= 10 && got.blocks() >= 10;
    }));

    const ReceiverStats received = receiver->stats();
    EXPECT_EQ(received.senderName, "TESTHOST (Test Source)");
    EXPECT_EQ(received.decodeErrors, 0);
    EXPECT_LT(received.audioPeak_dBFS, -5.9);  // 0.5 is -6 dBFS
    EXPECT_GT(received.audioPeak_dBFS, -6.1);
    receiver->stop();
    std::lock_guard lock(got.mutex);
    for (std::size_t i = 0; i < got.numbers.size(); ++i) {
      ASSERT_LT(got.numbers[i], number) << "unreadable frame number in picture " << i;
      EXPECT_GE(got.psnrs[i], 40.0) << "frame " << got.numbers[i];
      const VideoHeader& h = got.headers[i];
      EXPECT_EQ(h.width, std::uint32_t(codedWidth(size.width)));
      EXPECT_EQ(h.height, std::uint32_t(size.height));
      EXPECT_EQ(h.rateNumerator, 60000u);
      EXPECT_EQ(h.rateDenominator, 1000u);
      EXPECT_FLOAT_EQ(h.aspectRatio, float(h.width) / float(h.height));
      EXPECT_EQ(h.timestamp_100ns, kEpoch_100ns + got.numbers[i] * kFrame_100ns);
      EXPECT_EQ(h.qualityTimestamp, 1u);  // our receiver's, echoed
      if (i > 0) {
        EXPECT_GT(got.numbers[i], got.numbers[i - 1]);
      }
    }
    for (const auto& [timestamp, samples] : got.audio) {
      ASSERT_EQ(samples.size(), std::size_t(kChannels * kSamples));
      const std::uint32_t n = std::uint32_t((timestamp - kEpoch_100ns) / kFrame_100ns);
      for (int i = 0; i < kSamples; ++i) {
        const double s = 0.5 * std::sin(2 * M_PI * 440 * (n * kSamples + i) / kRate);
        ASSERT_NEAR(samples[2 * i], s, 1.0 / 32767) << "block " << n << " sample " << i;
        ASSERT_NEAR(samples[2 * i + 1], -s, 1.0 / 32767);
      }
    }
    // Every frame handed in is accounted for once the encoder has finished the last one.
    EXPECT_TRUE(waitFor([&] {
      const SenderStats stats = sender.stats();
      return stats.videoFramesEncoded + stats.videoFramesRepeated + stats.videoFramesUnwanted +
                 stats.encodeQueueDropped ==
             stats.videoFramesIn;
    }));
    sender.stop();
    sender.stop();
    EXPECT_EQ(sender.state(), "stopped");
  }
}

// A peer that speaks raw NDI, to play receivers that misbehave.
class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port) {
    std::string error;
    socket_ = connectTcp("127.0.0.1", port, 3s, &error);
    EXPECT_TRUE(socket_) << error;
  }
  // From `from`, another loopback address, as another host would come.
  RawPeer(std::uint16_t port, const char* from) {
    socket_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, from, &address.sin_addr);
    EXPECT_EQ(bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
  }
  void sendBytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{socket_.get(), POLLOUT, 0};
      ASSERT_EQ(poll(&p, 1, 10'000), 1);
      const ssize_t n = send(socket_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) continue;
      if (n < 0) return;  // the sender closed on us, which some tests expect
      done += std::size_t(n);
    }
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
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (!enough(got) && std::chrono::steady_clock::now() < end) {
      pollfd p{socket_.get(), POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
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
  // True once the sender has closed the connection.
  bool closedBySender() {
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    char sink[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{socket_.get(), POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const ssize_t n = recv(socket_.get(), sink, sizeof(sink), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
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

TEST(Sender, HandshakeThenOnlyTheStreamsAskedFor) {
  SenderConfig config = testConfig(" CORDALIS-Screen-Capture");
  Sender sender(config);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  TestPattern pattern(640, 360);
  const std::vector<float> silence(2 * 480, 0.0f);
  const auto sendBoth = [&](std::uint32_t n) {
    sendPatternFrame(&sender, &pattern, n);
    sender.sendAudio({silence.data(), 2, 48000, 480, kEpoch_100ns + n * kFrame_100ns});
  };
  const auto hasBoth = [](const std::vector<std::string>& got) {
    return std::count(got.begin(), got.end(), "video") > 0 &&
           std::count(got.begin(), got.end(), "audio") > 0;
  };

  RawPeer audioOnly(sender.port());
  audioOnly.handshake(R"(<ndi_enabled_streams video="false" audio="true" text="false"/>)");
  RawPeer terse(sender.port());  // names itself only: the fallback sends it both after 300 ms
  terse.sendText(R"x(<ndi_identify name="OLD (Receiver)"/>)x");
  RawPeer quiet(sender.port());  // says its version, and which streams only much later
  quiet.handshake(nullptr);

  const std::vector<std::string> hello = {
      R"(<ndi_version text="3" video="4" audio="3" chunk="1" sdk="5.6.0.0" platform="LINUX64"/>)",
      R"x(<ndi_identify name="TESTHOST ( CORDALIS-Screen-Capture)"/>)x",
      R"(<ndi_failover name="" ip=""/>)"};
  // Before it asks for streams, a receiver gets the handshake and no media.
  ASSERT_TRUE(waitFor([&] { return sender.stats().connections == 3; }));
  sendBoth(0);
  std::vector<std::string> got = quiet.read([](const auto& g) { return g.size() >= 3; });
  EXPECT_EQ(got, hello);

  std::uint32_t n = 1;
  got = audioOnly.read([&](const std::vector<std::string>& g) {
    sendBoth(n++);
    return std::count(g.begin(), g.end(), "audio") >= 5;
  });
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), hello);
  EXPECT_EQ(std::count(got.begin(), got.end(), "video"), 0);

  got = terse.read([&](const std::vector<std::string>& g) {
    sendBoth(n++);
    std::this_thread::sleep_for(5ms);
    return hasBoth(g);
  });
  ASSERT_TRUE(hasBoth(got));
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), hello);
  // Past the fallback's time, a receiver that spoke the handshake is still waited for.
  int rounds = 0;
  got = quiet.read([&](const std::vector<std::string>&) {
    sendBoth(n++);
    std::this_thread::sleep_for(5ms);
    return ++rounds >= 40;
  });
  EXPECT_TRUE(got.empty()) << got.size() << " messages, the first: " << got.front();
  quiet.sendText(R"(<ndi_enabled_streams video="true" audio="true" text="true"/>)");
  got = quiet.read([&](const std::vector<std::string>& g) {
    sendBoth(n++);
    std::this_thread::sleep_for(5ms);
    return hasBoth(g);
  });
  EXPECT_TRUE(hasBoth(got));

  // Renaming changes what later connections hear, not what earlier ones heard.
  sender.setSourceName("Renamed");
  EXPECT_EQ(sender.identifyName(), "TESTHOST (Renamed)");
  RawPeer later(sender.port());
  later.handshake(nullptr);
  got = later.read([](const auto& g) { return g.size() >= 2; });
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1], R"x(<ndi_identify name="TESTHOST (Renamed)"/>)x");
}

// Receivers of each runtime at once: each gets the sound in the coding its own runtime's senders
// use, chosen from the audio version it announced, and every one decodes to what was sent.
TEST(Sender, EachReceiverHearsTheCodingItAnnounced) {
  Sender sender(testConfig());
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
  ASSERT_TRUE(waitFor([&] { return sender.stats().connections == 4; }));

  // A tone, left at 0.25 and right at 0.5, then a silent block.
  constexpr int kSamples = 480;
  std::vector<float> tone(2 * kSamples);
  for (int i = 0; i < kSamples; ++i) {
    const float s = std::sin(2 * float(M_PI) * 1000 * float(i) / 48000);
    tone[2 * i] = 0.25f * s;
    tone[2 * i + 1] = 0.5f * s;
  }
  const std::vector<float> silence(2 * kSamples, 0.0f);
  std::int64_t at = kEpoch_100ns;
  for (std::size_t p = 0; p < peers.size(); ++p) {
    SCOPED_TRACE(cases[p].version);
    RawPeer& peer = *peers[p];
    peer.read([&](const std::vector<std::string>&) {
      sender.sendAudio({tone.data(), 2, 48000, kSamples, at += 100'000});
      sender.sendAudio({silence.data(), 2, 48000, kSamples, at += 100'000});
      std::this_thread::sleep_for(5ms);
      return peer.audio.size() >= 2;
    });
    ASSERT_GE(peer.audio.size(), 2u);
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
  Sender sender(testConfig());
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  Collected whole;
  auto full = collectingReceiver(sender.port(), 1920, 1080, &whole, true, false);
  ASSERT_TRUE(full->start(&error)) << error;

  // The pictures sent, by timestamp, for the low-bandwidth receivers to compare with.
  std::mutex sentMutex;
  std::map<std::int64_t, std::uint32_t> sentNumbers;  // guarded by sentMutex
  struct Small {
    std::mutex mutex;
    std::vector<VideoHeader> headers;  // guarded by mutex
    std::vector<double> psnrs;         // guarded by mutex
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
        std::make_unique<Receiver>(config, [&, reference, scaler](const ReceivedVideo& v) {
          std::uint32_t number;
          {
            std::lock_guard lock(sentMutex);
            number = sentNumbers.at(v.header.timestamp_100ns);
          }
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
  ASSERT_TRUE(waitFor([&] { return sender.stats().connections == 3; }));

  TestPattern pattern(1920, 1080);
  std::uint32_t n = 0;
  const auto enough = [&](Small& got) {
    std::lock_guard lock(got.mutex);
    return got.headers.size() >= 10;
  };
  ASSERT_TRUE(waitFor([&] {
    {
      std::lock_guard lock(sentMutex);
      sentNumbers[kEpoch_100ns + n * kFrame_100ns] = n;
    }
    sendPatternFrame(&sender, &pattern, n++);
    std::this_thread::sleep_for(10ms);
    return whole.frames() >= 10 && enough(small[0]) && enough(small[1]);
  }));
  full->stop();
  for (auto& low : lows) low->stop();

  for (Small& got : small) {
    std::lock_guard lock(got.mutex);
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
  EXPECT_LE(stats.proxyFramesEncoded, std::int64_t(n));
  EXPECT_GE(stats.proxyFramesEncoded, std::int64_t(small[0].headers.size()));
  EXPECT_LE(stats.videoFramesEncoded, std::int64_t(n));
}

// The state says when the source is on program or on preview at any receiver, from each
// receiver's last tally, and forgets a receiver's tally when it leaves.
TEST(Sender, StateSaysWhereTheSourceIsOnAir) {
  Sender sender(testConfig());
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  const auto says = [&](const std::string& text) {
    return waitFor([&] {
      const std::string state = sender.state();
      return text.empty() ? state.find("; on ") == std::string::npos
                          : state.ends_with(text);  // nothing follows: no reports, no publishing
    });
  };
  auto mixer = std::make_unique<RawPeer>(sender.port());
  mixer->handshake(R"(<ndi_enabled_streams video="true" audio="true" text="true"/>)");
  RawPeer multiviewer(sender.port());
  multiviewer.handshake(R"(<ndi_enabled_streams video="true" audio="false" text="true"/>)");
  ASSERT_TRUE(waitFor([&] { return sender.stats().connections == 2; }));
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
  Sender sender(testConfig());
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  Collected both, videoOnly, audioOnly;
  std::vector<std::unique_ptr<Receiver>> receivers;
  receivers.push_back(collectingReceiver(sender.port(), 640, 360, &both, true, true, "A (1)"));
  receivers.push_back(
      collectingReceiver(sender.port(), 640, 360, &videoOnly, true, false, "A (2)"));
  receivers.push_back(
      collectingReceiver(sender.port(), 640, 360, &audioOnly, false, true, "A (3)"));
  for (auto& r : receivers) ASSERT_TRUE(r->start(&error)) << error;
  // One receiver's two connections count once: it is known by its address and name.
  ASSERT_TRUE(waitFor([&] {
    const SenderStats s = sender.stats();
    return s.connections == 4 && s.receivers == 3;
  }));

  TestPattern pattern(640, 360);
  const std::vector<float> silence(2 * 480, 0.0f);
  std::uint32_t n = 0;
  ASSERT_TRUE(waitFor([&] {
    sendPatternFrame(&sender, &pattern, n);
    sender.sendAudio({silence.data(), 2, 48000, 480, kEpoch_100ns + n * kFrame_100ns});
    ++n;
    std::this_thread::sleep_for(5ms);
    return both.frames() >= 20 && videoOnly.frames() >= 20 && both.blocks() >= 20 &&
           audioOnly.blocks() >= 20;
  }));
  for (auto& r : receivers) r->stop();
  EXPECT_EQ(videoOnly.blocks(), 0u);
  EXPECT_EQ(audioOnly.frames(), 0u);
  const SenderStats stats = sender.stats();
  // Each frame was encoded once and sent on both video connections.
  EXPECT_LE(stats.videoFramesEncoded, std::int64_t(n));
  EXPECT_LE(stats.videoFramesSent, 2 * stats.videoFramesEncoded);
  EXPECT_GE(stats.videoFramesSent, std::int64_t(both.frames() + videoOnly.frames()));
}

TEST(Sender, StalledReceiverLosesFramesAloneAndIsCounted) {
  Sender sender(testConfig());
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  RawPeer stalled(sender.port());  // asks for video, then never reads
  stalled.handshake(R"(<ndi_enabled_streams video="true" audio="true" text="true"/>)");
  const int small = 4096;
  setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  Collected got;
  auto receiver = collectingReceiver(sender.port(), 1280, 720, &got, true, false);
  ASSERT_TRUE(receiver->start(&error)) << error;
  ASSERT_TRUE(waitFor([&] { return sender.stats().connections == 2; }));

  // Lock-step with the live receiver: each frame goes out once the previous one arrived, so
  // it loses none, however far behind the stalled one falls.
  TestPattern pattern(1280, 720);
  constexpr std::uint32_t kFrames = 150;
  std::uint32_t first = 0;
  ASSERT_TRUE(waitFor([&] {  // until the live receiver's streams are set up
    sendPatternFrame(&sender, &pattern, first++);
    std::this_thread::sleep_for(20ms);
    return got.frames() > 0;
  }));
  // Frames of the warm-up may still be on their way (or were overtaken on a busy machine):
  // one more, awaited by its number, leaves nothing behind it.
  sendPatternFrame(&sender, &pattern, first);
  ASSERT_TRUE(waitFor([&] { return got.lastIs(first); }));
  ++first;
  const SenderStats before = sender.stats();
  const std::int64_t missingBefore = receiver->stats().videoDropped;
  for (std::uint32_t n = first; n < first + kFrames; ++n) {
    sendPatternFrame(&sender, &pattern, n);
    ASSERT_TRUE(waitFor([&] { return got.lastIs(n); })) << "frame " << n;
  }
  const SenderStats stats = sender.stats();
  EXPECT_EQ(stats.connections, 2);  // stalled, not dropped
  EXPECT_GE(stats.connectionVideoDropped - before.connectionVideoDropped, kFrames / 2);
  EXPECT_EQ(stats.encodeQueueDropped - before.encodeQueueDropped, 0);
  EXPECT_EQ(receiver->stats().videoDropped - missingBefore, 0);
  // Stopping must not wait for the stalled socket.
  receiver->stop();
  sender.stop();
  std::lock_guard lock(got.mutex);
  EXPECT_EQ(got.numbers.back(), first + kFrames - 1);
}

// A started sender with one receiver that asks for video only and collects it in `got`.
class SenderToOneViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sender.start(&error)) << error;
    receiver = collectingReceiver(sender.port(), 640, 360, &got, true, false);
    ASSERT_TRUE(receiver->start(&error)) << error;
  }

  Sender sender{testConfig()};
  std::string error;
  Collected got;
  std::unique_ptr<Receiver> receiver;
};

std::vector<std::uint8_t> oversizedPrefix() {
  std::vector<std::uint8_t> bytes(kPrefixBytes);
  writePrefix({1, 2, 8, 2u << 20}, bytes.data());
  return bytes;
}

TEST_F(SenderToOneViewer, GarbageClosesThatConnectionOnly) {
  TestPattern pattern(640, 360);
  std::uint32_t n = 0;
  const auto streamSome = [&](std::size_t frames) {
    const std::size_t target = got.frames() + frames;
    return waitFor([&] {
      sendPatternFrame(&sender, &pattern, n++);
      std::this_thread::sleep_for(5ms);
      return got.frames() >= target;
    });
  };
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
    EXPECT_TRUE(waitFor([&] { return sender.stats().badInputCloses == closes + 1; }));
    closes = sender.stats().badInputCloses;
    ASSERT_TRUE(streamSome(3));  // the live receiver goes on
  }
  EXPECT_TRUE(waitFor([&] { return sender.stats().connections == 1; }));
  EXPECT_NE(sender.state().find(std::to_string(closes) + " closed for bad input"),
            std::string::npos)
      << sender.state();
  EXPECT_EQ(receiver->stats().decodeErrors, 0);
}

// Receivers of other versions say things we do not know, such as the official receiver's
// statistics in version 3 text: a well-framed message is skipped and counted, and the
// receiver keeps getting frames on that very connection.
TEST_F(SenderToOneViewer, WellFramedTextWeDoNotUnderstandKeepsTheConnection) {
  TestPattern pattern(640, 360);
  std::uint32_t n = 0;
  RawPeer peer(sender.port());
  peer.handshake(R"(<ndi_enabled_streams video="true" audio="false" text="true"/>)");
  const auto videoArrives = [&] {
    int frames = 0;
    peer.read([&](const std::vector<std::string>& got) {
      sendPatternFrame(&sender, &pattern, n++);
      std::this_thread::sleep_for(5ms);
      frames = int(std::count(got.begin(), got.end(), "video"));
      return frames >= 2;
    });
    return frames >= 2;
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
  EXPECT_TRUE(waitFor([&] { return sender.stats().textsNotUnderstood == 4; }))
      << sender.stats().textsNotUnderstood;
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

// Slots go to receivers that work: connections that say nothing are closed after helloTimeout,
// those whose socket takes nothing after writeStallTimeout, and one address gets only
// maxConnectionsPerPeer of them. A receiver that comes after all that gets its pictures.
TEST(Sender, SlotsAreNotHeldBySilenceStallingOrOneAddress) {
  SenderConfig config = testConfig();
  config.helloTimeout = 400ms;
  config.writeStallTimeout = 600ms;
  config.maxConnectionsPerPeer = 4;
  Sender sender(config);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;

  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<RawPeer>(sender.port()));
  RawPeer elsewhere(sender.port(), "127.0.0.2");  // another address has slots of its own
  elsewhere.handshake(R"(<ndi_enabled_streams video="false" audio="true"/>)");
  EXPECT_TRUE(waitFor([&] { return sender.stats().connectionsRefused == 2; }));
  for (auto& peer : silent) EXPECT_TRUE(peer->closedBySender());
  EXPECT_TRUE(waitFor([&] { return sender.stats().connections == 1; }));
  EXPECT_EQ(sender.stats().silentCloses, 4);

  RawPeer stalled(sender.port());  // asks for video, then never reads
  const int small = 4096;
  setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  stalled.handshake(R"(<ndi_enabled_streams video="true" audio="false"/>)");
  TestPattern pattern(1280, 720);
  std::uint32_t n = 0;
  EXPECT_TRUE(waitFor([&] {
    sendPatternFrame(&sender, &pattern, n++);
    std::this_thread::sleep_for(10ms);
    return sender.stats().stalledCloses == 1;
  }));
  // Its socket still holds what it never read; the sender's side of it is gone.
  EXPECT_TRUE(waitFor([&] { return sender.stats().connections == 1; }));

  Collected got;
  auto receiver = collectingReceiver(sender.port(), 1280, 720, &got, true, false);
  ASSERT_TRUE(receiver->start(&error)) << error;
  EXPECT_TRUE(waitFor([&] {
    sendPatternFrame(&sender, &pattern, n++);
    std::this_thread::sleep_for(10ms);
    return got.frames() >= 3;
  }));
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
// closed after a while on its own.
TEST(Sender, AFullHouseGivesWayToReceiversOfMedia) {
  SenderConfig config = testConfig();
  config.maxConnections = 5;
  // The order alone: the attack table shows a young receiver's two connections spared.
  config.newcomerGrace = 0ms;
  Sender sender(config);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  const auto connections = [&](int n) {
    return waitFor([&] { return sender.stats().connections == n; });
  };
  constexpr char kHolders[] = "127.0.0.2";  // the receivers of media come from 127.0.0.1
  // Each has had its say once the sender's own hello is back.
  const auto saidHello = [](RawPeer* peer) {
    EXPECT_EQ(peer->read([](const auto& g) { return g.size() >= 3; }).size(), 3u);
  };
  auto tally = std::make_unique<RawPeer>(sender.port(), kHolders);  // text alone
  tally->handshake(R"(<ndi_enabled_streams video="false" audio="false" text="true"/>)");
  saidHello(tally.get());
  std::vector<std::unique_ptr<RawPeer>> idle;  // hello, then ask for nothing
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawPeer>(sender.port(), kHolders));
    idle.back()->handshake(R"(<ndi_enabled_streams video="false" audio="false"/>)");
    saidHello(idle.back().get());
  }
  RawPeer mute(sender.port(), kHolders);  // says nothing
  ASSERT_TRUE(connections(5));

  // Each newcomer that asks for pictures gets them; who made room for it, in order.
  TestPattern pattern(640, 360);
  std::uint32_t n = 0;
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<std::unique_ptr<Collected>> got;
  const auto join = [&] {
    got.push_back(std::make_unique<Collected>());
    receivers.push_back(collectingReceiver(sender.port(), 640, 360, got.back().get(), true, false,
                                           "MEDIA (" + std::to_string(receivers.size()) + ")"));
    ASSERT_TRUE(receivers.back()->start(&error)) << error;
    EXPECT_TRUE(waitFor([&] {
      sendPatternFrame(&sender, &pattern, n++);
      std::this_thread::sleep_for(5ms);
      return got.back()->frames() >= 2;
    })) << "newcomer "
        << receivers.size() << ": " << sender.state();
  };
  const auto madeRoom = [&](RawPeer* peer, int evicted) {
    EXPECT_TRUE(waitFor([&] { return sender.stats().connectionsEvicted == evicted; }))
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

  // With room again, one that asks for nothing stays for a while only.
  SenderConfig quick = testConfig();
  quick.askedNothingTimeout = 300ms;
  Sender other(quick);
  ASSERT_TRUE(other.start(&error)) << error;
  RawPeer nothing(other.port());
  nothing.handshake(R"(<ndi_enabled_streams video="false" audio="false" text="false"/>)");
  RawPeer text(other.port());
  text.handshake(R"(<ndi_enabled_streams video="false" audio="false" text="true"/>)");
  EXPECT_TRUE(nothing.closedBySender());
  EXPECT_EQ(other.stats().idleCloses, 1);
  EXPECT_TRUE(waitFor([&] { return other.stats().connections == 1; })) << other.state();
}

// A peer that sends far more than receivers do is read at its budget's pace only: the rest
// waits in its own socket, and a receiver beside it goes on getting pictures.
TEST(Sender, ReceiversInputIsReadWithinItsBudget) {
  SenderConfig config = testConfig();
  config.inputBytesPerSecond = 64 * 1024;
  config.inputBurstBytes = 1200 * 1024;  // room for the largest message
  Sender sender(config);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  Collected got;
  auto receiver = collectingReceiver(sender.port(), 640, 360, &got, true, false);
  ASSERT_TRUE(receiver->start(&error)) << error;
  TestPattern pattern(640, 360);
  std::uint32_t n = 0;
  ASSERT_TRUE(waitFor([&] {
    sendPatternFrame(&sender, &pattern, n++);
    std::this_thread::sleep_for(10ms);
    return got.frames() >= 3;
  }));

  RawPeer flood(sender.port());
  flood.handshake(R"(<ndi_enabled_streams video="false" audio="false"/>)");
  const std::vector<std::uint8_t> fat =
      buildTextMessage("<ndi_identify name=\"" + std::string(500 * 1024, 'x') + "\"/>");
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread flooding([&] {
    const int off = 1;
    ioctl(flood.fd(), FIONBIO, &off);
    std::size_t at = 0;
    while (!done) {
      const ssize_t sent = send(flood.fd(), fat.data() + at, fat.size() - at, MSG_NOSIGNAL);
      if (sent > 0) at = (at + std::size_t(sent)) % fat.size();
      if (sent < 0) std::this_thread::sleep_for(1ms);
    }
  });
  const std::size_t before = got.frames();
  ASSERT_TRUE(waitFor([&] {
    sendPatternFrame(&sender, &pattern, n++);
    std::this_thread::sleep_for(10ms);
    return sender.stats().inputPauses > 0 && got.frames() >= before + 100;
  }));
  done = true;
  flooding.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const SenderStats stats = sender.stats();
  EXPECT_LE(double(stats.bytesReceived),
            double(config.inputBurstBytes) + seconds * double(config.inputBytesPerSecond) + 65536)
      << "in " << seconds << " s";
  EXPECT_EQ(stats.connections, 2);  // the receiver, and the peer paused, not closed
  EXPECT_EQ(stats.badInputCloses, 0);
}

TEST(Sender, ListensOnTheFirstFreePort) {
  Sender first(testConfig()), second(testConfig());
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
  Sender third(wrong);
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
  for (const Case c :
       {Case{"::", "[::]", true, true}, Case{"::1", "[::1]", false, true},
        Case{"[::1]", "[::1]", false, true}, Case{"127.0.0.1", "127.0.0.1", true, false}}) {
    SCOPED_TRACE(c.bind);
    SenderConfig config = testConfig();
    config.bindAddress = c.bind;
    // Ports of its own: a sender of a test running beside this one on 127.0.0.1 and the same
    // port would answer where this one must not.
    config.firstPort = kFamiliesTestPort;
    Sender sender(config);
    std::string error;
    ASSERT_TRUE(sender.start(&error)) << error;
    EXPECT_EQ(sender.listeningOn(), c.shown);
    for (const auto& [host, reachable] :
         {std::pair{"127.0.0.1", c.fromIpv4}, std::pair{"::1", c.fromIpv6}}) {
      const UniqueFd socket = connectTcp(host, sender.port(), 3s, &error);
      EXPECT_EQ(bool(socket), reachable) << host << ": " << error;
    }
  }

  std::uint16_t port = 0;
  std::string shown, error;
  const UniqueFd listener = listenTcp("::", kFamiliesTestPort, 100, &port, &shown, &error);
  ASSERT_TRUE(listener) << error;
  const UniqueFd client = connectTcp("127.0.0.1", port, 3s, &error);
  ASSERT_TRUE(client) << error;
  pollfd p{listener.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10'000), 1);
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
  TestPattern pattern(640, 360);
  Picture422 still;
  std::shared_ptr<const void> pixels = pattern.drawCopy(7, &still);
  std::int64_t timestamp = kEpoch_100ns;
  const auto send = [&](std::shared_ptr<const void> owner,
                        std::chrono::milliseconds limit = kHangGuard) {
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
    return waitFor([&] { return got.frames() > before; }, limit);
  };
  // Until the receiver has asked for video, pictures may go unwanted.
  ASSERT_TRUE(waitFor([&] { return send(pixels, 500ms); }));
  const SenderStats start = sender.stats();

  for (int i = 0; i < 9; ++i) ASSERT_TRUE(send(pixels)) << "still picture " << i;
  // Another picture is encoded; so is the same picture without an owner, whose pixels the
  // sender cannot trust to stay as they were.
  const std::size_t before = got.frames();
  sender.sendVideo(pattern.videoFrame(8, timestamp += kFrame_100ns));
  ASSERT_TRUE(waitFor([&] { return got.frames() > before; }));
  ASSERT_TRUE(send(nullptr));
  ASSERT_TRUE(send(nullptr));

  const SenderStats end = sender.stats();
  EXPECT_EQ(end.videoFramesRepeated - start.videoFramesRepeated, 9);
  EXPECT_EQ(end.videoFramesEncoded - start.videoFramesEncoded, 3);
  receiver->stop();
  std::lock_guard lock(got.mutex);
  ASSERT_GE(got.numbers.size(), 13u);
  const std::size_t first = got.numbers.size() - 13;
  for (std::size_t i = first; i < got.numbers.size(); ++i) {
    EXPECT_EQ(got.numbers[i], i == got.numbers.size() - 3 ? 8u : 7u) << "picture " << i;
    EXPECT_GE(got.psnrs[i], 40.0) << "picture " << i;
    // Each went out under its own time.
    if (i > first) {
      EXPECT_GT(got.headers[i].timestamp_100ns, got.headers[i - 1].timestamp_100ns);
    }
  }
}

TEST(Sender, NothingIsEncodedWithoutViewers) {
  Sender sender(testConfig());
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

}  // namespace
}  // namespace ndi
