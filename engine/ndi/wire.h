// How NDI messages look on a TCP connection: the 12-byte prefix, the two scrambling schemes,
// text messages and the video and audio headers, and a reader that cuts a byte stream into
// messages. Both directions use the same framing, so the sender and the receiver share this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ndi {

enum class MessageType : std::uint16_t { kVideo = 0, kAudio = 1, kText = 2 };

inline constexpr std::size_t kPrefixBytes = 12;
inline constexpr std::size_t kTextHeaderBytes = 8;         // a timecode slot, always zero
inline constexpr std::size_t kVideoHeaderFixedBytes = 56;  // then metadata and its NUL
inline constexpr std::size_t kAudioHeaderFixedBytes = 32;  // likewise

// The versions we speak. Receivers offer newer ones (video 5 and 7) but every receiver
// understands these. Audio's version goes with its coding, per receiver (audio_format.h).
inline constexpr std::uint16_t kTextVersion = 1;
inline constexpr std::uint16_t kVideoVersion = 4;

struct MessagePrefix {
  std::uint16_t version = 0;  // bit 15 of the wire field, always set, is not part of it
  std::uint16_t type = 0;     // a MessageType, kept raw so that unknown types can be refused
  std::uint32_t headerBytes = 0;
  std::uint32_t payloadBytes = 0;
};

// Writes exactly kPrefixBytes.
void writePrefix(const MessagePrefix& prefix, std::uint8_t* out);
// Reads kPrefixBytes; nullopt when bit 15 is clear, which no NDI peer sends.
std::optional<MessagePrefix> readPrefix(const std::uint8_t* in);

// "Chained" is the xorshift keystream (type 1), "table" the table XOR plus chained multiply
// (type 2). Both are their own framing-level obfuscation, not security.
enum class Scheme { kChained, kTable };
Scheme schemeFor(std::uint16_t type, std::uint16_t version);
// One block of either scheme; the seed is whatever the message's cutting rule gives it.
void scramble(Scheme scheme, std::span<std::uint8_t> block, std::uint32_t seed);
void unscramble(Scheme scheme, std::span<std::uint8_t> block, std::uint32_t seed);

// A whole message's header and payload, which lie one after the other, cut into blocks the way
// peers cut them. The seed of every block is headerBytes + payloadBytes, modulo 2^32.
//   text, chained (version 1 and 2): header and payload together, as one block;
//   text, table (version 3 and later): the header, then the payload, each a block of its own;
//   video and audio: the header only; the payload travels in clear.
void scrambleMessage(const MessagePrefix& prefix, std::span<std::uint8_t> headerAndPayload);
void unscrambleMessage(const MessagePrefix& prefix, std::span<std::uint8_t> headerAndPayload);

// A complete text message, scrambled and ready for the socket: prefix, zero timecode, the
// XML and one NUL. We speak version 1; tests build the others that receivers send.
std::vector<std::uint8_t> buildTextMessage(std::string_view xml,
                                           std::uint16_t version = kTextVersion);

constexpr std::uint32_t makeFourcc(const char (&text)[5]) {
  return std::uint32_t(std::uint8_t(text[0])) | std::uint32_t(std::uint8_t(text[1])) << 8 |
         std::uint32_t(std::uint8_t(text[2])) << 16 | std::uint32_t(std::uint8_t(text[3])) << 24;
}
std::string fourccText(std::uint32_t fourcc);

inline constexpr std::uint32_t kFourccShq2 = makeFourcc("SHQ2");
inline constexpr std::uint32_t kFourccSowt = makeFourcc("sowt");
inline constexpr std::uint32_t kFourccFowt = makeFourcc("fowt");

// 0 interleaved, 1 progressive, 2 and 3 a single field.
enum class FrameFormat : std::uint32_t {
  kInterleaved = 0,
  kProgressive = 1,
  kField0 = 2,
  kField1 = 3
};

struct VideoHeader {
  std::uint32_t fourcc = kFourccShq2;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rateNumerator = 0;
  std::uint32_t rateDenominator = 1;
  float aspectRatio = 0;  // of the whole picture, width over height
  FrameFormat frameFormat = FrameFormat::kProgressive;
  // Echoes the receiver's ndi_video quality_timestamp; its meaning is not known.
  std::uint32_t qualityTimestamp = 0;
  std::int64_t timecode_100ns = 0;
  std::int64_t timestamp_100ns = 0;  // since the Unix epoch
  std::string metadata;              // XML or empty; sent NUL-terminated
};

struct AudioHeader {
  std::uint32_t fourcc = kFourccSowt;
  std::uint32_t samplesPerChannel = 0;
  std::uint32_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::int64_t timecode_100ns = 0;
  std::int64_t timestamp_100ns = 0;
  std::string metadata;
};

// Plain (unscrambled) header bytes.
std::vector<std::uint8_t> writeVideoHeader(const VideoHeader& header);
std::vector<std::uint8_t> writeAudioHeader(const AudioHeader& header);
// nullopt when the header is shorter than its fixed part. Metadata runs to the first NUL.
std::optional<VideoHeader> readVideoHeader(std::span<const std::uint8_t> bytes);
std::optional<AudioHeader> readAudioHeader(std::span<const std::uint8_t> bytes);

// Cuts a byte stream into messages and unscrambles them in place. It refuses a message before
// buffering it when the prefix is wrong or announces more than the limits allow, so a peer
// cannot make it allocate more than maxMessageBytes plus one read.
class MessageReader {
 public:
  struct Limits {
    std::uint32_t maxMessageBytes = 1 << 20;  // header + payload
    std::uint32_t maxHeaderBytes = 4096;
    std::uint32_t allowedTypes = 1u << std::uint16_t(MessageType::kText);  // bit per type
  };
  // Valid until the next call to prepare() or next().
  struct View {
    MessagePrefix prefix;
    std::span<std::uint8_t> header;
    std::span<std::uint8_t> payload;
  };
  enum class Status { kNeedMore, kMessage, kError };

  explicit MessageReader(Limits limits);

  // Room for up to `bytes` more input, to recv() into; then commit() what arrived.
  std::span<std::uint8_t> prepare(std::size_t bytes);
  void commit(std::size_t bytes);
  // Call until it returns kNeedMore. After kError the stream is unusable; `error` says why.
  Status next(View* out, std::string* error);
  std::size_t bufferedBytes() const { return end_ - begin_; }
  std::size_t capacityBytes() const { return buffer_.capacity(); }
  // With nothing buffered, frees a buffer larger than `keepBytes`: for a side whose messages are
  // small but may once be large. A stream of large messages keeps its buffer.
  void giveBackRoom(std::size_t keepBytes);

 private:
  Limits limits_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
};

// The XML of a text message's payload: without its terminating NUL. nullopt when there is a
// NUL inside the text.
std::optional<std::string_view> textPayload(std::span<const std::uint8_t> payload);

}  // namespace ndi
