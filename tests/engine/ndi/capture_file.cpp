/*
 * Reads a classic pcap or little-endian pcapng capture and rebuilds the payload of each TCP
 * direction in it as one byte stream. readTcpStreams loads the whole file and chooses a reader
 * from its first four bytes. Each reader walks its records, strips the link layer with ipPacket,
 * and hands the IP packet to addSegment. addSegment files payloads by byte offset in a
 * per-direction map and records the order in which directions first appear. reassemble then joins
 * each map from offset zero up to the first gap, and the streams come out in first-seen order.
 */
#include "tests/engine/ndi/capture_file.h"

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>

namespace ndi::test {
namespace {

constexpr std::uint32_t kSectionHeader = 0x0a0d0d0a;
constexpr std::uint32_t kClassicMicroseconds = 0xa1b2c3d4;  // as read little-endian
// Only these two magics select the classic reader. Any other value, including a big-endian classic
// file, goes to the pcapng reader, which rejects it.
constexpr std::uint32_t kClassicNanoseconds = 0xa1b23c4d;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kSimplePacket = 3;
constexpr std::uint16_t kLinkEthernet = 1;
constexpr std::uint16_t kLinkRaw = 101;
constexpr std::uint16_t kLinkLinuxCooked = 113;
constexpr std::uint16_t kLinkNull = 0;

std::uint32_t le32(const std::uint8_t* p) {
  // Byte 3 is widened before shifting so that a high bit is not shifted into the sign of an int.
  return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) {
  return std::uint16_t(p[0] | p[1] << 8);
}
std::uint16_t be16(const std::uint8_t* p) {
  return std::uint16_t(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// One direction of one TCP connection, keyed by "source>destination". Each offset keeps only its
// longest payload, so retransmitted duplicates collapse.
struct Direction {
  std::string source, destination;
  std::optional<std::uint32_t> start;                           // sequence number of the first byte
  std::map<std::uint32_t, std::vector<std::uint8_t>> segments;  // offset from start -> bytes
};

std::string endpoint(int family, const std::uint8_t* address, std::uint16_t port) {
  // The buffer is large enough for either family. IPv6 is bracketed so that the port separator
  // stays unambiguous, as in [::1]:80.
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, address, text, sizeof(text));
  return (family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text)) + ":" +
         std::to_string(port);
}

// Strips the link layer; returns the IP packet or an empty span.
std::span<const std::uint8_t> ipPacket(std::uint16_t link, std::span<const std::uint8_t> frame) {
  std::size_t skip = 0;
  switch (link) {
    case kLinkEthernet: {
      if (frame.size() < 14) return {};
      skip = 14;
      std::uint16_t etherType = be16(frame.data() + 12);
      // Each 802.1Q tag adds four bytes, and the next EtherType sits two bytes into the tag.
      // Non-IP EtherTypes are not rejected here; addSegment rejects them by the version nibble.
      while (etherType == 0x8100 && frame.size() >= skip + 4) {  // VLAN tags
        etherType = be16(frame.data() + skip + 2);
        skip += 4;
      }
      break;
    }
    case kLinkLinuxCooked:
      skip = 16;
      break;
    case kLinkNull:
      skip = 4;
      break;
    case kLinkRaw:
      skip = 0;
      break;
    default:
      return {};
  }
  // A frame no longer than its link header gives an empty span, which addSegment ignores.
  return frame.size() > skip ? frame.subspan(skip) : std::span<const std::uint8_t>{};
}

void addSegment(std::span<const std::uint8_t> ip, std::map<std::string, Direction>* directions,
                std::vector<std::string>* order) {
  if (ip.empty()) return;
  const int version = ip[0] >> 4;
  int family = 0;
  std::size_t ipHeader = 0, ipTotal = 0;
  const std::uint8_t *src = nullptr, *dst = nullptr;
  if (version == 4 && ip.size() >= 20) {
    if (ip[9] != 6) return;  // not TCP
    family = AF_INET;
    // The header length is counted in 32-bit words, so 5 gives 20 bytes.
    ipHeader = std::size_t(ip[0] & 15) * 4;
    ipTotal = be16(ip.data() + 2);
    src = ip.data() + 12;
    dst = ip.data() + 16;
  } else if (version == 6 && ip.size() >= 40) {
    if (ip[6] != 6) return;  // extension headers are not expected on these captures
    family = AF_INET6;
    ipHeader = 40;
    // The IPv6 payload length excludes the fixed 40-byte header.
    ipTotal = 40 + std::size_t(be16(ip.data() + 4));
    src = ip.data() + 8;
    dst = ip.data() + 24;
  } else {
    return;
  }
  // Packets cut short by the snap length are dropped. Bounding by ipTotal rather than the span
  // size keeps Ethernet padding out of the payload. The second test makes sure TCP bytes 12 and 13
  // can be read.
  if (ipTotal > ip.size() || ipHeader + 20 > ipTotal) return;
  const std::uint8_t* tcp = ip.data() + ipHeader;
  const std::size_t tcpHeader = std::size_t(tcp[12] >> 4) * 4;
  if (ipHeader + tcpHeader > ipTotal) return;
  const std::uint16_t sourcePort = be16(tcp), destinationPort = be16(tcp + 2);
  const std::uint32_t sequence = be32(tcp + 4);
  const bool syn = (tcp[13] & 0x02) != 0;

  const std::string source = endpoint(family, src, sourcePort);
  const std::string destination = endpoint(family, dst, destinationPort);
  const std::string key = source + ">" + destination;
  auto [it, inserted] = directions->try_emplace(key);
  Direction& direction = it->second;
  if (inserted) {
    direction.source = source;
    direction.destination = destination;
    order->push_back(key);
  }
  if (syn) {
    // A SYN uses one sequence number, so data starts one past it. A later SYN on the same key
    // resets the start.
    direction.start = sequence + 1;
    return;
  }
  const std::size_t length = ipTotal - ipHeader - tcpHeader;
  if (length == 0) return;
  if (!direction.start) direction.start = sequence;  // capture began mid-stream
  // Unsigned subtraction wraps, so a stream crossing 2^32 still gets the right offset: with start
  // 4294967290 and sequence 6, the offset is 12.
  const std::uint32_t offset = sequence - *direction.start;
  const std::uint8_t* data = tcp + tcpHeader;
  auto& segment = direction.segments[offset];
  // Of segments at the same offset, the longest is kept.
  if (segment.size() < length) segment.assign(data, data + length);
}

std::vector<std::uint8_t> reassemble(const Direction& direction) {
  std::vector<std::uint8_t> bytes;
  for (const auto& [offset, data] : direction.segments) {
    // Offsets arrive in ascending order. With 100 bytes built, a 30-byte segment at 90 overlaps by
    // 10 and appends 20. A segment lying wholly inside is skipped.
    if (offset > bytes.size()) break;  // a gap: what follows cannot be placed
    const std::size_t overlap = bytes.size() - offset;
    if (overlap < data.size()) bytes.insert(bytes.end(), data.begin() + overlap, data.end());
  }
  return bytes;
}

using Packets = std::map<std::string, Direction>;

// The classic format: a 24-byte file header with the link type last, then each packet after a
// 16-byte header of its own.
bool readClassic(const std::vector<std::uint8_t>& data, const std::string& path,
                 Packets* directions, std::vector<std::string>* order, std::string* error) {
  // The link type is a 32-bit field at offset 20 and only its low 16 bits are kept. Timestamps are
  // never read, so the resolution does not matter.
  const auto link = std::uint16_t(le32(data.data() + 20));
  for (std::size_t at = 24; at + 16 <= data.size();) {
    // Only the captured length at record offset 8 is used; the original length is ignored.
    const std::uint32_t captured = le32(data.data() + at + 8);
    if (at + 16 + std::size_t(captured) > data.size()) {
      *error = path + ": damaged packet at byte " + std::to_string(at);
      return false;
    }
    addSegment(ipPacket(link, std::span(data).subspan(at + 16, captured)), directions, order);
    // Trailing bytes too short for a record header are ignored.
    at += 16 + std::size_t(captured);
  }
  return true;
}

bool readPcapng(const std::vector<std::uint8_t>& data, const std::string& path, Packets* directions,
                std::vector<std::string>* order, std::string* error) {
  std::vector<std::uint16_t> links;
  for (std::size_t at = 0; at + 12 <= data.size();) {
    const std::uint32_t type = le32(data.data() + at);
    const std::uint32_t length = le32(data.data() + at + 4);
    // The total length covers the 8-byte type and length header and the trailing 4-byte length
    // copy, hence a body of length minus 12.
    if (length < 12 || length % 4 != 0 || at + length > data.size()) {
      *error = path + ": damaged block at byte " + std::to_string(at);
      return false;
    }
    // The byte-order magic sits at offset 8 of the first block, so big-endian sections are
    // rejected.
    if (at == 0 && (type != kSectionHeader || le32(data.data() + 8) != 0x1a2b3c4d)) {
      *error = path + ": not a little-endian pcap or pcapng file";
      return false;
    }
    const std::span<const std::uint8_t> body(data.data() + at + 8, length - 12);
    if (type == kSectionHeader) {
      // Interface numbers restart with each section.
      links.clear();
    } else if (type == kInterfaceDescription && body.size() >= 2) {
      links.push_back(le16(body.data()));
    } else if (type == kEnhancedPacket && body.size() >= 20) {
      const std::uint32_t interface = le32(body.data());
      const std::uint32_t captured = le32(body.data() + 12);
      // The body holds the interface id, an 8-byte timestamp, the captured length, and the
      // original length; packet data starts at 20.
      if (interface < links.size() && 20 + std::size_t(captured) <= body.size()) {
        addSegment(ipPacket(links[interface], body.subspan(20, captured)), directions, order);
      }
    } else if (type == kSimplePacket && body.size() >= 4 && !links.empty()) {
      // A simple packet has only its original length before the data and always belongs to
      // interface 0.
      addSegment(ipPacket(links[0], body.subspan(4)), directions, order);
    }
    at += length;
  }
  return true;
}

}  // namespace

bool readTcpStreams(const std::string& path, std::vector<TcpStream>* streams, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot open " + path;
    return false;
  }
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
  Packets directions;
  std::vector<std::string> order;
  // Files shorter than 24 bytes go to the pcapng reader. An empty file reads as success with no
  // streams.
  const std::uint32_t magic = data.size() >= 24 ? le32(data.data()) : 0;
  const bool read = magic == kClassicMicroseconds || magic == kClassicNanoseconds
                        ? readClassic(data, path, &directions, &order, error)
                        : readPcapng(data, path, &directions, &order, error);
  if (!read) return false;
  // The output is cleared only on success, so a failed read leaves earlier contents untouched.
  streams->clear();
  for (const std::string& key : order) {
    const Direction& direction = directions.at(key);
    streams->push_back({direction.source, direction.destination, reassemble(direction)});
  }
  return true;
}

}  // namespace ndi::test
