/*
 * Encodes and decodes NDI's TCP framing. Little-endian helpers write and read the 12-byte prefix
 * and the fixed video and audio header fields, and two in-place schemes scramble message blocks.
 * scrambleMessage and unscrambleMessage take the seed from the prefix and let forEachBlock choose
 * the spans, so both directions cut a message the same way. MessageReader keeps one buffer with
 * begin_ and end_ cursors: callers prepare room, commit what arrived, and call next until
 * kNeedMore. next checks each prefix against the limits before waiting for its body, then
 * unscrambles the body in place.
 */
#include "engine/ndi/wire.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ndi {
namespace {

// Least significant byte first, whatever the host's byte order.
void put16(std::uint8_t* out, std::uint16_t v) {
  out[0] = std::uint8_t(v);
  out[1] = std::uint8_t(v >> 8);
}
void put32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = std::uint8_t(v >> (8 * i));
}
void put64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* in) {
  return std::uint16_t(in[0] | in[1] << 8);
}
std::uint32_t get32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | in[i];
  return v;
}
std::uint64_t get64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | in[i];
  return v;
}

constexpr std::uint64_t kChainedA = 0xb711674bd24f4b24ull;
constexpr std::uint64_t kChainedB = 0xb080d84f1fe3bf44ull;
constexpr std::uint64_t kTableKeyMul = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t kTableKeyAdd = 0xc42bd7dee6270f1bull;
constexpr std::uint64_t kTableMul = 0xf1de83e19937733dull;
constexpr std::uint64_t kTableAdd = 0x2daa8c593b1b4591ull;

// Newton's iteration doubles the correct low bits each step; an odd x is its own inverse
// modulo 8, so five steps reach 64 bits.
constexpr std::uint64_t inverseMod64(std::uint64_t x) {
  std::uint64_t y = x;
  for (int i = 0; i < 5; ++i) y *= 2 - x * y;
  return y;
}
// Unscrambling in the table scheme multiplies by kTableMul, so scrambling needs its inverse modulo
// 2^64. The static_assert checks that the product wraps to 1.
constexpr std::uint64_t kTableMulInverse = inverseMod64(kTableMul);
static_assert(kTableMul * kTableMulInverse == 1);

// The 125 Latin-1 bytes every peer XORs over the start of a type-2 block, then three zeros.
constexpr char kTableText[] =
    "NDI\xae, \xa9"
    "2017 NewTek, Propriety and Confidential. You are in violation of the NDI\xae SDK license "
    "at http://new.tk/ndisdk_license/";
static_assert(sizeof(kTableText) - 1 == 125);
// The table covers the first 128 bytes of a block; its last three key bytes are zero, so those
// bytes pass unchanged.
constexpr std::size_t kTableBytes = 128;

// XOR is its own inverse, so the same call serves both directions. A block shorter than 128 bytes
// is XORed over its own length only.
void xorTable(std::span<std::uint8_t> block) {
  const std::size_t n = std::min(block.size(), kTableBytes);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t key = i < sizeof(kTableText) - 1 ? std::uint8_t(kTableText[i]) : 0;
    block[i] ^= key;
  }
}

// The chained scheme XORs a keystream that depends on the previous plain word, so the two
// directions differ only in which of the two words is the plain one.
void chained(std::span<std::uint8_t> block, std::uint32_t seed, bool scrambling) {
  const std::uint64_t s = std::uint64_t(seed) << 32 | seed;
  std::uint64_t a = s ^ kChainedA;
  std::uint64_t b = s ^ kChainedB;
  std::uint64_t t = a;
  const std::size_t words = block.size() / 8;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint8_t* at = block.data() + 8 * i;
    const std::uint64_t in = get64(at);
    a = b;
    t ^= t << 23;
    t = (((a >> 9) ^ t) >> 17) ^ t ^ a;
    const std::uint64_t out = in ^ (t + a);
    put64(at, out);
    // The next state takes the plain word: `in` when scrambling and `out` when unscrambling. Both
    // sides therefore generate the same keystream from the same plain data.
    b = t ^ (scrambling ? in : out);
    t = a;
  }
  // The last block.size() % 8 bytes, for example 5 of a 13-byte block, get one more generator step
  // XORed over them. That step does not depend on the plain bytes, so it undoes itself.
  const std::size_t tail = block.size() % 8;
  if (tail != 0) {
    std::uint8_t* at = block.data() + 8 * words;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < tail; ++i) x |= std::uint64_t(at[i]) << (8 * i);
    a ^= a << 23;
    a = (((b >> 9) ^ a) >> 17) ^ a ^ b;
    x ^= a + b;
    for (std::size_t i = 0; i < tail; ++i) at[i] = std::uint8_t(x >> (8 * i));
  }
}

// Each word's key depends on the block length and on the previous scrambled word's low 32 bits
// (the seed for the first word). The products wrap modulo 2^64.
std::uint64_t tableKey(std::uint64_t k, std::size_t n) {
  return k * std::uint64_t(n) * kTableKeyMul + kTableKeyAdd;
}

// Undoes tableScramble in reverse order: first the multiply step over every whole 8-byte word,
// then the table XOR. Bytes past the last whole word see only the table XOR, and only within the
// first 128 bytes.
void tableUnscramble(std::span<std::uint8_t> block, std::uint32_t seed) {
  std::uint64_t k = seed;
  const std::size_t n = block.size();
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t w = get64(block.data() + i);
    const std::uint64_t key = tableKey(k, n);
    // The chain carries the scrambled word, read before it is overwritten, just as tableScramble
    // chains on the word it produced.
    k = w & 0xffffffffu;
    put64(block.data() + i, (key ^ w) * kTableMul + kTableAdd);
  }
  xorTable(block);
}

void tableScramble(std::span<std::uint8_t> block, std::uint32_t seed) {
  xorTable(block);
  std::uint64_t k = seed;
  const std::size_t n = block.size();
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t p = get64(block.data() + i);
    // Inverts (key ^ w) * kTableMul + kTableAdd: subtract, multiply by the inverse, then XOR the
    // same key.
    const std::uint64_t w = ((p - kTableAdd) * kTableMulInverse) ^ tableKey(k, n);
    k = w & 0xffffffffu;
    put64(block.data() + i, w);
  }
}

std::string readMetadata(std::span<const std::uint8_t> rest) {
  const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t(0));
  return std::string(rest.begin(), nul);
}

void appendMetadata(std::vector<std::uint8_t>* out, const std::string& metadata) {
  out->insert(out->end(), metadata.begin(), metadata.end());
  out->push_back(0);
}

}  // namespace

void writePrefix(const MessagePrefix& prefix, std::uint8_t* out) {
  // Bit 15 is the marker that readPrefix requires; version occupies the low 15 bits.
  put16(out, std::uint16_t(0x8000 | prefix.version));
  put16(out + 2, prefix.type);
  put32(out + 4, prefix.headerBytes);
  put32(out + 8, prefix.payloadBytes);
}

std::optional<MessagePrefix> readPrefix(const std::uint8_t* in) {
  const std::uint16_t version = get16(in);
  if ((version & 0x8000) == 0) return std::nullopt;
  return MessagePrefix{std::uint16_t(version & 0x7fff), get16(in + 2), get32(in + 4),
                       get32(in + 8)};
}

// Video turns to the table scheme after version 3, audio and text after version 2: kVideoVersion 4
// gives table and kTextVersion 1 gives chained. Types outside the enum fall through to chained.
Scheme schemeFor(std::uint16_t type, std::uint16_t version) {
  switch (MessageType(type)) {
    case MessageType::kVideo:
      return version > 3 ? Scheme::kTable : Scheme::kChained;
    case MessageType::kAudio:
    case MessageType::kText:
      return version > 2 ? Scheme::kTable : Scheme::kChained;
  }
  return Scheme::kChained;
}

void scramble(Scheme scheme, std::span<std::uint8_t> block, std::uint32_t seed) {
  if (scheme == Scheme::kChained) {
    chained(block, seed, true);
  } else {
    tableScramble(block, seed);
  }
}

void unscramble(Scheme scheme, std::span<std::uint8_t> block, std::uint32_t seed) {
  if (scheme == Scheme::kChained) {
    chained(block, seed, false);
  } else {
    tableUnscramble(block, seed);
  }
}

namespace {

template <typename Apply>
void forEachBlock(const MessagePrefix& prefix, std::span<std::uint8_t> headerAndPayload,
                  Apply apply) {
  const Scheme scheme = schemeFor(prefix.type, prefix.version);
  // Clamped so that first() and subspan() stay inside the span when the prefix announces a longer
  // header than the bytes given.
  const std::size_t headerBytes =
      std::min<std::size_t>(prefix.headerBytes, headerAndPayload.size());
  if (prefix.type != std::uint16_t(MessageType::kText)) {
    apply(scheme, headerAndPayload.first(headerBytes));
  } else if (scheme == Scheme::kChained) {
    // Chained text is one block over header and payload. Table text is two blocks, and each
    // restarts the chain and the table XOR with the same seed.
    apply(scheme, headerAndPayload);
  } else {
    apply(scheme, headerAndPayload.first(headerBytes));
    apply(scheme, headerAndPayload.subspan(headerBytes));
  }
}

}  // namespace

void scrambleMessage(const MessagePrefix& prefix, std::span<std::uint8_t> headerAndPayload) {
  // Unsigned addition wraps, so the seed is the sum modulo 2^32; an 8-byte header and a 20-byte
  // payload give seed 28.
  const std::uint32_t seed = prefix.headerBytes + prefix.payloadBytes;
  forEachBlock(prefix, headerAndPayload, [&](Scheme scheme, std::span<std::uint8_t> block) {
    scramble(scheme, block, seed);
  });
}

void unscrambleMessage(const MessagePrefix& prefix, std::span<std::uint8_t> headerAndPayload) {
  const std::uint32_t seed = prefix.headerBytes + prefix.payloadBytes;
  forEachBlock(prefix, headerAndPayload, [&](Scheme scheme, std::span<std::uint8_t> block) {
    unscramble(scheme, block, seed);
  });
}

std::vector<std::uint8_t> buildTextMessage(std::string_view xml, std::uint16_t version) {
  const MessagePrefix prefix{version, std::uint16_t(MessageType::kText),
                             std::uint32_t(kTextHeaderBytes), std::uint32_t(xml.size() + 1)};
  // Zero-filled, so the timecode slot and the closing NUL need no writes; payloadBytes counts that
  // NUL.
  std::vector<std::uint8_t> out(kPrefixBytes + kTextHeaderBytes + xml.size() + 1, 0);
  writePrefix(prefix, out.data());
  std::memcpy(out.data() + kPrefixBytes + kTextHeaderBytes, xml.data(), xml.size());
  // Only header and payload are scrambled. The prefix stays plain so a reader can learn the sizes
  // first.
  scrambleMessage(prefix, std::span(out).subspan(kPrefixBytes));
  return out;
}

std::string fourccText(std::uint32_t fourcc) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = char(fourcc >> (8 * i));
    text += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return text;
}

std::vector<std::uint8_t> writeVideoHeader(const VideoHeader& header) {
  std::vector<std::uint8_t> out(kVideoHeaderFixedBytes, 0);
  std::uint8_t* p = out.data();
  put32(p + 0, header.fourcc);
  put32(p + 4, header.width);
  put32(p + 8, header.height);
  put32(p + 12, header.rateNumerator);
  put32(p + 16, header.rateDenominator);
  // The float is stored as its bit pattern. Bytes 24 to 27 and 36 to 39 stay zero.
  put32(p + 20, std::bit_cast<std::uint32_t>(header.aspectRatio));
  put32(p + 28, std::uint32_t(header.frameFormat));
  put32(p + 32, header.qualityTimestamp);
  put64(p + 40, std::uint64_t(header.timecode_100ns));
  put64(p + 48, std::uint64_t(header.timestamp_100ns));
  appendMetadata(&out, header.metadata);
  return out;
}

std::optional<VideoHeader> readVideoHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kVideoHeaderFixedBytes) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  VideoHeader header;
  header.fourcc = get32(p + 0);
  header.width = get32(p + 4);
  header.height = get32(p + 8);
  header.rateNumerator = get32(p + 12);
  header.rateDenominator = get32(p + 16);
  header.aspectRatio = std::bit_cast<float>(get32(p + 20));
  header.frameFormat = FrameFormat(get32(p + 28));
  header.qualityTimestamp = get32(p + 32);
  header.timecode_100ns = std::int64_t(get64(p + 40));
  header.timestamp_100ns = std::int64_t(get64(p + 48));
  header.metadata = readMetadata(bytes.subspan(kVideoHeaderFixedBytes));
  return header;
}

std::vector<std::uint8_t> writeAudioHeader(const AudioHeader& header) {
  std::vector<std::uint8_t> out(kAudioHeaderFixedBytes, 0);
  std::uint8_t* p = out.data();
  put32(p + 0, header.fourcc);
  put32(p + 4, header.samplesPerChannel);
  put32(p + 8, header.channels);
  put32(p + 12, header.sampleRate);
  put64(p + 16, std::uint64_t(header.timecode_100ns));
  put64(p + 24, std::uint64_t(header.timestamp_100ns));
  appendMetadata(&out, header.metadata);
  return out;
}

std::optional<AudioHeader> readAudioHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kAudioHeaderFixedBytes) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  AudioHeader header;
  header.fourcc = get32(p + 0);
  header.samplesPerChannel = get32(p + 4);
  header.channels = get32(p + 8);
  header.sampleRate = get32(p + 12);
  header.timecode_100ns = std::int64_t(get64(p + 16));
  header.timestamp_100ns = std::int64_t(get64(p + 24));
  header.metadata = readMetadata(bytes.subspan(kAudioHeaderFixedBytes));
  return header;
}

MessageReader::MessageReader(Limits limits) : limits_(limits) {}

std::span<std::uint8_t> MessageReader::prepare(std::size_t bytes) {
  // An empty buffer restarts at its front. Otherwise unread bytes move to the front only when the
  // tail lacks room, and the vector grows only if that is still not enough. With 100 bytes, begin_
  // 60, end_ 90 and 20 requested, the 30 unread bytes move to 0, leaving 70 free. Moving or
  // growing invalidates earlier Views.
  if (begin_ == end_) begin_ = end_ = 0;
  if (buffer_.size() - end_ < bytes) {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < bytes) buffer_.resize(end_ + bytes);
  }
  return std::span(buffer_).subspan(end_, bytes);
}

void MessageReader::giveBackRoom(std::size_t keepBytes) {
  if (begin_ == end_ && buffer_.capacity() > keepBytes) {
    begin_ = end_ = 0;
    // Swapping with an empty vector releases the capacity, which clear() would keep.
    std::vector<std::uint8_t>().swap(buffer_);
  }
}

void MessageReader::commit(std::size_t bytes) {
  // Clamped so that a count larger than the prepared room cannot move end_ past the buffer.
  end_ = std::min(end_ + bytes, buffer_.size());
}

MessageReader::Status MessageReader::next(View* out, std::string* error) {
  // Errors are sticky: the stream position is lost, so every later call fails too.
  if (failed_) return Status::kError;
  const auto fail = [&](std::string why) {
    failed_ = true;
    if (error != nullptr) *error = std::move(why);
    return Status::kError;
  };
  if (end_ - begin_ < kPrefixBytes) return Status::kNeedMore;
  const std::optional<MessagePrefix> prefix = readPrefix(buffer_.data() + begin_);
  if (!prefix) return fail("message prefix without its marker bit");
  // The type is checked to be below 32 before the shift, so 1u << type is defined. The default
  // limits allow only text.
  if (prefix->type >= 32 || (limits_.allowedTypes & (1u << prefix->type)) == 0) {
    return fail("unexpected message type " + std::to_string(prefix->type));
  }
  if (prefix->headerBytes > limits_.maxHeaderBytes) {
    return fail("message header of " + std::to_string(prefix->headerBytes) + " bytes");
  }
  // Summed in 64 bits so two large 32-bit sizes cannot wrap under the limit. The check comes
  // before waiting for the body, so an oversized message is refused with only its prefix buffered.
  const std::uint64_t body = std::uint64_t(prefix->headerBytes) + prefix->payloadBytes;
  if (body > limits_.maxMessageBytes) {
    return fail("message of " + std::to_string(body) + " bytes, over the limit of " +
                std::to_string(limits_.maxMessageBytes));
  }
  if (end_ - begin_ < kPrefixBytes + body) return Status::kNeedMore;

  std::span<std::uint8_t> block(buffer_.data() + begin_ + kPrefixBytes, std::size_t(body));
  // Unscrambled in place: the View's spans point into buffer_, and begin_ then moves past the
  // message to the next prefix.
  unscrambleMessage(*prefix, block);
  out->prefix = *prefix;
  out->header = block.first(prefix->headerBytes);
  out->payload = block.subspan(prefix->headerBytes);
  begin_ += kPrefixBytes + std::size_t(body);
  return Status::kMessage;
}

std::optional<std::string_view> textPayload(std::span<const std::uint8_t> payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  // Drops a single trailing NUL. An empty payload gives an empty view, and a second NUL gives
  // nullopt.
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return text;
}

}  // namespace ndi
