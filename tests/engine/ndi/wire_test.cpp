// The wire format against the capture of the official SDK 5.6 and its monitor: every message
// unscrambles to the known text or header, and scrambles back to the captured bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "engine/ndi/audio_format.h"
#include "engine/ndi/wire.h"
#include "tests/engine/ndi/capture_file.h"

namespace ndi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One entry per decoded message in stream order, with parallel vectors: texts[i] goes with
// textVersions[i], and video[i] with videoPayloads[i] and videoVersions[i] (audio likewise), so
// tests index them together. rebuilt concatenates every re-encoded message and is compared with
// the input stream.
struct Captured {
  std::vector<std::string> texts;
  std::vector<int> textVersions;
  std::vector<VideoHeader> video;
  std::vector<AudioHeader> audio;
  std::vector<Bytes> videoPayloads;
  std::vector<Bytes> audioPayloads;
  std::vector<int> videoVersions;
  std::vector<int> audioVersions;
  Bytes rebuilt;  // every message written again from its plain form
};

// Reads a whole stream with the reader and writes each message again from what it decoded.
Captured replay(const Bytes& stream) {
  Captured out;
  // Wider than the default Limits, which refuse type 0 and a payload of 1 << 20 bytes (see
  // RefusesWrongPrefixesBeforeBufferingThem); 64 << 20 is 64 MiB, so every message in the captures
  // passes.
  MessageReader reader({.maxMessageBytes = 64 << 20, .maxHeaderBytes = 4096, .allowedTypes = 7});
  // The whole stream is copied into the reader's room and committed at once, so next() can walk
  // every message without waiting for more input.
  std::span<std::uint8_t> room = reader.prepare(stream.size());
  std::memcpy(room.data(), stream.data(), stream.size());
  reader.commit(stream.size());
  MessageReader::View view;
  std::string error;
  MessageReader::Status status;
  // Stops at the first status other than kMessage; after a complete stream that must be kNeedMore
  // with nothing left buffered (checked after the loop), meaning no partial message remains at the
  // end.
  while ((status = reader.next(&view, &error)) == MessageReader::Status::kMessage) {
    Bytes again;
    // A type outside these three cases leaves `again` empty, so the message is missing from
    // rebuilt and the round-trip comparison fails.
    switch (MessageType(view.prefix.type)) {
      case MessageType::kText: {
        // A text message's header must be exactly kTextHeaderBytes zero bytes.
        EXPECT_EQ(Bytes(view.header.begin(), view.header.end()), Bytes(kTextHeaderBytes, 0));
        const auto text = textPayload(view.payload);
        EXPECT_TRUE(text);
        // value_or("") keeps texts and textVersions aligned even when decoding fails; the EXPECT
        // above has already recorded that failure.
        out.texts.emplace_back(text.value_or(""));
        out.textVersions.push_back(view.prefix.version);
        // Built with the prefix's own version, because the scheme depends on it (text version 1 is
        // chained, version 3 table), and only the same scheme gives back the captured bytes.
        again = buildTextMessage(out.texts.back(), view.prefix.version);
        break;
      }
      case MessageType::kVideo:
      case MessageType::kAudio: {
        Bytes header;
        if (view.prefix.type == std::uint16_t(MessageType::kVideo)) {
          out.video.push_back(readVideoHeader(view.header).value());
          // Writing the parsed header back must reproduce the plain header byte for byte, which
          // the EXPECT below checks, so any field the reader drops or rounds shows up as a
          // mismatch.
          header = writeVideoHeader(out.video.back());
          out.videoPayloads.emplace_back(view.payload.begin(), view.payload.end());
          out.videoVersions.push_back(view.prefix.version);
        } else {
          out.audio.push_back(readAudioHeader(view.header).value());
          header = writeAudioHeader(out.audio.back());
          out.audioPayloads.emplace_back(view.payload.begin(), view.payload.end());
          out.audioVersions.push_back(view.prefix.version);
        }
        EXPECT_EQ(header, Bytes(view.header.begin(), view.header.end()));
        // Rebuild order: the prefix, then the header scrambled in place by the prefix's scheme,
        // then the payload exactly as the reader handed it over. For the result to equal the
        // capture, video and audio payloads must reach the View in wire form.
        again.resize(kPrefixBytes);
        writePrefix(view.prefix, again.data());
        scrambleMessage(view.prefix, header);
        again.insert(again.end(), header.begin(), header.end());
        again.insert(again.end(), view.payload.begin(), view.payload.end());
        break;
      }
    }
    out.rebuilt.insert(out.rebuilt.end(), again.begin(), again.end());
  }
  EXPECT_EQ(status, MessageReader::Status::kNeedMore) << error;
  // Zero buffered bytes means the reader consumed every byte of the stream, with no trailing
  // fragment.
  EXPECT_EQ(reader.bufferedBytes(), 0u);
  return out;
}

// Needs the capture at LUMAVEX_NDI_CAPTURE and skips without it; the capture must split into
// exactly four TCP streams, which the tests index as 0 to 3.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(LUMAVEX_NDI_CAPTURE)) {
      GTEST_SKIP() << "capture not found at " << LUMAVEX_NDI_CAPTURE;
    }
    std::string error;
    ASSERT_TRUE(test::readTcpStreams(LUMAVEX_NDI_CAPTURE, &streams_, &error)) << error;
    ASSERT_EQ(streams_.size(), 4u);
  }
  // Streams in capture order: monitor->sender (video), sender->monitor (video), then audio.
  std::vector<test::TcpStream> streams_;
};

// The monitor's version text differs from the sender's only in its video and audio attributes: 5
// and 4 here against 4 and 3.
const std::string kMonitorVersion =
    R"x(<ndi_version text="3" video="5" audio="4" chunk="1" sdk="5.6.0.0" platform="WIN64"/>)x";
const std::string kMonitorIdentify = R"x(<ndi_identify name="SOCKET (NDI Studio Monitor)"/>)x";
const std::string kFeedback =
    R"x(<ntk_conn_feedback><connection name="SOCKET (Test Pattern)" addr="192.168.1.91:5961" )x"
    R"x(state="up"/></ntk_conn_feedback>)x";
const std::string kSenderVersion =
    R"x(<ndi_version text="3" video="4" audio="3" chunk="1" sdk="5.6.0.0" platform="WIN64"/>)x";
const std::string kSenderIdentify = R"x(<ndi_identify name="SOCKET (Test Pattern)"/>)x";
const std::string kFailover = R"x(<ndi_failover name="" ip=""/>)x";

// Streams 0 and 2 are the two monitor connections. Both open with the same three handshake texts,
// then differ: the video connection asks for quality and enables video and text, while the audio
// connection enables audio only.
TEST_F(CaptureTest, ReceiverTextsUnscrambleToTheHandshake) {
  EXPECT_EQ(streams_[0].destination, "127.0.0.1:5961");
  EXPECT_EQ(
      replay(streams_[0].bytes).texts,
      (std::vector<std::string>{kMonitorVersion, kMonitorIdentify, kFeedback,
                                R"x(<ndi_video quality="high" quality_timestamp="5678"/>)x",
                                R"x(<ndi_enabled_streams video="true" audio="false" text="true" )x"
                                R"x(shq_skip_block="true" shq_short_dc="true"/>)x"}));
  EXPECT_EQ(
      replay(streams_[2].bytes).texts,
      (std::vector<std::string>{kMonitorVersion, kMonitorIdentify, kFeedback,
                                R"x(<ndi_enabled_streams video="false" audio="true" text="false" )x"
                                R"x(shq_skip_block="true" shq_short_dc="true"/>)x"}));
}

// Stream 1 carries the sender's three texts and then three frames of one format: 60000/1000 is 60
// frames a second.
TEST_F(CaptureTest, VideoStreamHasTheKnownHeaders) {
  const Captured video = replay(streams_[1].bytes);
  EXPECT_EQ(video.texts, (std::vector<std::string>{kSenderVersion, kSenderIdentify, kFailover}));
  ASSERT_EQ(video.video.size(), 3u);
  EXPECT_TRUE(video.audio.empty());
  for (const VideoHeader& h : video.video) {
    EXPECT_EQ(fourccText(h.fourcc), "SHQ2");
    EXPECT_EQ(h.width, 1920u);
    EXPECT_EQ(h.height, 1080u);
    EXPECT_EQ(h.rateNumerator, 60000u);
    EXPECT_EQ(h.rateDenominator, 1000u);
    // Compared within 1e-4 rather than exactly, since 16/9 has no exact binary value.
    EXPECT_NEAR(h.aspectRatio, 16.0 / 9.0, 1e-4);
    EXPECT_EQ(h.frameFormat, FrameFormat::kProgressive);
    EXPECT_EQ(h.qualityTimestamp, 5678u);
    EXPECT_EQ(h.timecode_100ns, 0);
    EXPECT_EQ(h.metadata, "");
  }
  // Only the first timestamp is pinned; later frames only need to be later.
  EXPECT_EQ(video.video[0].timestamp_100ns, 17029999892861381);
  EXPECT_LT(video.video[0].timestamp_100ns, video.video[1].timestamp_100ns);
  for (const Bytes& payload : video.videoPayloads) {
    // Every frame's payload has the same size and the same first six bytes.
    ASSERT_EQ(payload.size(), 25719u);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 6),
              (Bytes{0xc6, 0x80, 0x07, 0x38, 0x04, 0x21}));
  }
}

// Eighteen blocks of 4800 samples per channel at 48000 Hz, so each block spans 0.1 s.
TEST_F(CaptureTest, AudioStreamHasTheKnownHeaders) {
  const Captured audio = replay(streams_[3].bytes);
  EXPECT_EQ(audio.texts, (std::vector<std::string>{kSenderVersion, kSenderIdentify, kFailover}));
  ASSERT_EQ(audio.audio.size(), 18u);
  for (std::size_t i = 0; i < audio.audio.size(); ++i) {
    const AudioHeader& h = audio.audio[i];
    EXPECT_EQ(fourccText(h.fourcc), "fowt");
    EXPECT_EQ(h.samplesPerChannel, 4800u);
    EXPECT_EQ(h.channels, 4u);
    EXPECT_EQ(h.sampleRate, 48000u);
    // Sixteen zero bytes, four per channel, matching the 8-byte silent blocks of the two-channel
    // capture below.
    EXPECT_EQ(audio.audioPayloads[i], Bytes(16, 0));
    if (i > 0) {
      // Both clocks must rise strictly from block to block.
      EXPECT_GT(h.timecode_100ns, audio.audio[i - 1].timecode_100ns);
      EXPECT_GT(h.timestamp_100ns, audio.audio[i - 1].timestamp_100ns);
    }
  }
}

// The full round trip on all four streams: rebuilt must equal the captured bytes exactly, so any
// difference in scheme, header layout or payload handling fails here.
TEST_F(CaptureTest, EveryStreamScramblesBackToTheCapturedBytes) {
  for (const test::TcpStream& stream : streams_) {
    SCOPED_TRACE(stream.source + " -> " + stream.destination);
    ASSERT_FALSE(stream.bytes.empty());
    EXPECT_EQ(replay(stream.bytes).rebuilt, stream.bytes);
  }
}

// What the official SDK 3.5 receiver sends, version 3 statistics included (scrambled as two
// blocks), and what our own receiver sends: every message decodes and scrambles back.
TEST(ReceiverCapture, EveryTextVersionDecodesAndScramblesBack) {
  if (!std::filesystem::exists(LUMAVEX_NDI_RECEIVER_CAPTURE)) {
    GTEST_SKIP() << "capture not found at " << LUMAVEX_NDI_RECEIVER_CAPTURE;
  }
  std::vector<test::TcpStream> streams;
  std::string error;
  ASSERT_TRUE(test::readTcpStreams(LUMAVEX_NDI_RECEIVER_CAPTURE, &streams, &error)) << error;
  std::vector<Captured> toSender;
  for (const test::TcpStream& stream : streams) {
    // Keeps only the streams sent to the sender's port; four such connections are expected.
    if (stream.destination != "127.0.0.1:5961") continue;
    SCOPED_TRACE(stream.source);
    toSender.push_back(replay(stream.bytes));
    EXPECT_EQ(toSender.back().rebuilt, stream.bytes);
  }
  ASSERT_EQ(toSender.size(), 4u);
  const std::string version =
      R"x(<ndi_version text="3" video="4" audio="3" chunk="1" sdk="3.5.9.0" platform="WIN64"/>)x";
  const std::string identify = R"x(<ndi_identify name="VM (NDI3 Wine Probe)"/>)x";
  const std::string connection =
      R"x(<ntk_conn_feedback><connection name="" addr="127.0.0.1:5961" state="up"/>)x"
      R"x(</ntk_conn_feedback>)x";
  EXPECT_EQ(toSender[0].texts,
            (std::vector<std::string>{
                version, identify, connection,
                R"x(<ndi_enabled_streams video="true" audio="false" text="false" )x"
                R"x(video_unicast_port_v2="6960" video_unicast_id_v2="2544529007"/>)x",
                R"x(<ndi_video quality="high"/>)x",
                R"x(<ntk_conn_feedback><video min="2.092" max="40.849" ave="16.641" )x"
                R"x(deviation="4.563"/></ntk_conn_feedback>)x"}));
  // The handshake texts are version 1 and the statistics text version 3, so the replay exercises
  // both text schemes.
  EXPECT_EQ(toSender[0].textVersions, (std::vector<int>{1, 1, 1, 1, 1, 3}));
  EXPECT_EQ(toSender[1].texts.back(),
            R"x(<ntk_conn_feedback><audio underrun="18.637" overrun="16.665" ave="2.390" )x"
            R"x(latency="36.997"/></ntk_conn_feedback>)x");
  EXPECT_EQ(toSender[1].textVersions.back(), 3);
}

// The official 6.3 runtime sending to its own receiver: version 7 pictures and version 5 "fowt"
// sound, a 1 kHz tone with the left channel at 0.25 and the right at 0.5 for a block's first
// 800 samples and 0.25 after, every third block silent. Our decoder reads it, and our encoder
// writes the same integers and peaks from what it decoded.
TEST(Ndi6Capture, SoundAndPicturesReadAndSoundWritesBackTheSame) {
  if (!std::filesystem::exists(LUMAVEX_NDI6_SENDER_CAPTURE)) {
    GTEST_SKIP() << "capture not found at " << LUMAVEX_NDI6_SENDER_CAPTURE;
  }
  std::vector<test::TcpStream> streams;
  std::string error;
  ASSERT_TRUE(test::readTcpStreams(LUMAVEX_NDI6_SENDER_CAPTURE, &streams, &error)) << error;
  // streams[0] runs receiver to sender and holds the requests; streams[1] runs back and holds the
  // pictures and sound.
  ASSERT_EQ(streams.size(), 2u);
  const Captured asked = replay(streams[0].bytes);
  EXPECT_EQ(asked.rebuilt, streams[0].bytes);
  ASSERT_EQ(asked.texts.size(), 5u);
  EXPECT_EQ(asked.texts[0],
            R"(<ndi_version text="3" video="7" audio="5" sdk="6.3.0.3" platform="LINUX"/>)");
  const Captured sent = replay(streams[1].bytes);
  EXPECT_EQ(sent.rebuilt, streams[1].bytes);

  ASSERT_FALSE(sent.video.empty());
  for (std::size_t i = 0; i < sent.video.size(); ++i) {
    EXPECT_EQ(sent.videoVersions[i], 7);
    EXPECT_EQ(fourccText(sent.video[i].fourcc), "SHQ2");
    EXPECT_EQ(sent.video[i].width, 640u);
    EXPECT_EQ(sent.video[i].height, 360u);
  }

  int loud = 0, silent = 0;
  for (std::size_t i = 0; i < sent.audio.size(); ++i) {
    SCOPED_TRACE("audio block " + std::to_string(i));
    const AudioHeader& h = sent.audio[i];
    EXPECT_EQ(sent.audioVersions[i], 5);
    // The wire description for audio version 5 must name the fowt coding with the same fourcc the
    // block carries.
    EXPECT_EQ(audioWireFor(5), (AudioWire{AudioCoding::kFowt, h.fourcc, 5}));
    ASSERT_EQ(h.channels, 2u);
    ASSERT_EQ(h.samplesPerChannel, 1600u);
    std::vector<float> samples;
    // Samples come back interleaved: 2 × 1600 = 3200 values, left at 2*s and right at 2*s + 1.
    ASSERT_TRUE(decodeAudio(h.fourcc, sent.audioPayloads[i], 2, 1600, &samples, &error)) << error;
    ASSERT_EQ(samples.size(), 3200u);
    float peaks[4] = {};  // left, right's first 800, right's last 800, and all of it
    for (std::size_t s = 0; s < 1600; ++s) {
      peaks[0] = std::max(peaks[0], std::fabs(samples[2 * s]));
      // The right channel's peak goes into slot 1 before sample 800 and slot 2 from 800 on,
      // matching its level change from 0.5 to 0.25.
      peaks[s < 800 ? 1 : 2] = std::max(peaks[s < 800 ? 1 : 2], std::fabs(samples[2 * s + 1]));
    }
    // An 8-byte payload holds only the two 4-byte per-channel values read below, with no samples,
    // so all its peaks must be zero.
    if (sent.audioPayloads[i].size() == 8) {
      ++silent;
      EXPECT_EQ(peaks[0] + peaks[1] + peaks[2], 0.0f);
    } else {
      ++loud;
      EXPECT_NEAR(peaks[0], 0.25f, 1e-4);
      EXPECT_NEAR(peaks[1], 0.5f, 1e-4);
      EXPECT_NEAR(peaks[2], 0.25f, 1e-4);
      // A 1 kHz tone at 48 kHz repeats every 48 samples.
      for (std::size_t s = 0; s + 48 < 1600; s += 97) {
        EXPECT_NEAR(samples[2 * s], samples[2 * (s + 48)], 2e-4) << s;
      }
    }
    Bytes again;
    // Re-encodes the decoded floats; the size must match the captured payload, including 8 bytes
    // for a silent block.
    encodeAudio(AudioCoding::kFowt, samples, 2, &again);
    ASSERT_EQ(again.size(), sent.audioPayloads[i].size());
    // The peaks may differ in their last bit after the round trip through 16 bits; the
    // integers may not.
    for (int c = 0; c < 2; ++c) {
      float ours, theirs;
      // Bytes 0 to 7 hold the two channels' floats and are compared within 1e-7; everything from
      // byte 8 on must match exactly.
      std::memcpy(&ours, again.data() + 4 * c, 4);
      std::memcpy(&theirs, sent.audioPayloads[i].data() + 4 * c, 4);
      EXPECT_NEAR(ours, theirs, 1e-7f) << "channel " << c;
    }
    EXPECT_TRUE(std::equal(again.begin() + 8, again.end(), sent.audioPayloads[i].begin() + 8));
  }
  // At least four loud and two silent blocks, so both branches above actually ran.
  EXPECT_GT(loud, 3);
  EXPECT_GT(silent, 1);
}

TEST(Scrambling, BothSchemesInvertForEveryTailLength) {
  // A fixed seed keeps the bytes and seeds the same on every run.
  std::mt19937 random(5);
  for (const Scheme scheme : {Scheme::kChained, Scheme::kTable}) {
    // Lengths sit on and either side of 8, 16 and 128. Below 8 the scrambled bytes may still equal
    // the plain ones, so inequality is only expected from 8 on, while the inverse must hold at
    // every length including 0.
    for (std::size_t length : {0, 1, 7, 8, 9, 15, 16, 57, 127, 128, 129, 300}) {
      SCOPED_TRACE(std::to_string(int(scheme)) + "/" + std::to_string(length));
      Bytes plain(length);
      for (auto& b : plain) b = std::uint8_t(random());
      const auto seed = std::uint32_t(random());
      Bytes block = plain;
      scramble(scheme, block, seed);
      if (length >= 8) {
        EXPECT_NE(block, plain);
      }
      unscramble(scheme, block, seed);
      EXPECT_EQ(block, plain);
    }
  }
}

// Each pair of cases pins where a type switches from chained to table: text between versions 1 and
// 3, video between 3 and 4, audio between 2 and 3.
TEST(Scrambling, SchemeFollowsTypeAndVersion) {
  struct Case {
    MessageType type;
    std::uint16_t version;
    Scheme scheme;
  };
  for (const Case& c :
       {Case{MessageType::kText, 1, Scheme::kChained}, Case{MessageType::kText, 3, Scheme::kTable},
        Case{MessageType::kVideo, 3, Scheme::kChained},
        Case{MessageType::kVideo, 4, Scheme::kTable},
        Case{MessageType::kAudio, 2, Scheme::kChained},
        Case{MessageType::kAudio, 3, Scheme::kTable}}) {
    EXPECT_EQ(schemeFor(std::uint16_t(c.type), c.version), c.scheme)
        << int(c.type) << " v" << c.version;
  }
}

// writePrefix receives the version with bit 15 masked off. When rawVersion lacks 0x8000, the top
// bit of out[1] is cleared, which the "marker bit clear" case expects to be refused for its
// marker.
Bytes prefixBytes(std::uint16_t rawVersion, std::uint16_t type, std::uint32_t header,
                  std::uint32_t payload) {
  Bytes out(kPrefixBytes);
  writePrefix({std::uint16_t(rawVersion & 0x7fff), type, header, payload}, out.data());
  if ((rawVersion & 0x8000) == 0) out[1] &= 0x7f;
  return out;
}

TEST(MessageReader, RefusesWrongPrefixesBeforeBufferingThem) {
  struct Case {
    const char* name;
    Bytes prefix;
    const char* reason;
  };
  // Checked against the default Limits. In the wrapping case, 8 + 0xfffffffc = 0x100000004, which
  // wraps to 4 in 32 bits, and must still be refused as over the limit.
  const Case cases[] = {
      {"marker bit clear", prefixBytes(0x0001, 2, 8, 10), "marker"},
      {"video from a receiver", prefixBytes(0x8004, 0, 57, 10), "type 0"},
      {"unknown type", prefixBytes(0x8001, 9, 8, 10), "type 9"},
      {"huge header", prefixBytes(0x8001, 2, 5000, 0), "header of 5000"},
      {"over one MiB", prefixBytes(0x8001, 2, 8, 1 << 20), "over the limit"},
      {"wrapping lengths", prefixBytes(0x8001, 2, 8, 0xfffffffc), "over the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the prefix is committed, so each refusal has to come from the prefix alone, before any
    // header or payload arrives.
    MessageReader reader(MessageReader::Limits{});
    auto room = reader.prepare(c.prefix.size());
    std::memcpy(room.data(), c.prefix.data(), c.prefix.size());
    reader.commit(c.prefix.size());
    MessageReader::View view;
    std::string error;
    EXPECT_EQ(reader.next(&view, &error), MessageReader::Status::kError);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The error holds: a second next() on the same reader still returns kError.
    EXPECT_EQ(reader.next(&view, &error), MessageReader::Status::kError);
  }
}

TEST(MessageReader, ByteByByteInputGivesTheSameMessages) {
  Bytes stream;
  // Covers a short text, an empty one and one of 3000 characters.
  const std::vector<std::string> texts = {"<a/>", "", std::string(3000, 'x')};
  for (const std::string& text : texts) {
    const Bytes message = buildTextMessage(text);
    stream.insert(stream.end(), message.begin(), message.end());
  }
  MessageReader reader(MessageReader::Limits{});
  std::vector<std::string> seen;
  for (std::uint8_t byte : stream) {
    // One byte per commit, draining every complete message after each byte, so messages split at
    // every possible point still decode.
    reader.prepare(1)[0] = byte;
    reader.commit(1);
    MessageReader::View view;
    std::string error;
    while (reader.next(&view, &error) == MessageReader::Status::kMessage) {
      seen.emplace_back(textPayload(view.payload).value());
    }
    // The buffer never grows beyond the largest single message (prefix, text header and 3001
    // bytes), so each message must be dropped once it has been passed.
    EXPECT_LE(reader.bufferedBytes(), kPrefixBytes + kTextHeaderBytes + 3001);
  }
  EXPECT_EQ(seen, texts);
}

TEST(MessageReader, GivesBackTheRoomOfALargeMessageOnlyWhenAsked) {
  MessageReader reader(MessageReader::Limits{});
  // 900 × 1024 = 921,600 characters, under the default payload limit of 1 << 20 that the refusal
  // cases use.
  const Bytes large = buildTextMessage(std::string(900 * 1024, 'x'));
  // The same reader handles the large message twice: first keeping its room, then giving it back
  // after next().
  for (const bool give : {false, true}) {
    std::memcpy(reader.prepare(large.size()).data(), large.data(), large.size());
    reader.commit(large.size());
    MessageReader::View view;
    std::string error;
    ASSERT_EQ(reader.next(&view, &error), MessageReader::Status::kMessage) << error;
    // Asks the reader to shrink to 256 KiB once the message is consumed; the following prepare(64
    // KiB) must then fit within that capacity.
    if (give) reader.giveBackRoom(256 * 1024);
    reader.prepare(64 * 1024);
    if (give) {
      EXPECT_LE(reader.capacityBytes(), 256u * 1024);
    } else {
      EXPECT_GE(reader.capacityBytes(), large.size());  // a stream of large ones keeps it
    }
  }
}

}  // namespace
}  // namespace ndi
