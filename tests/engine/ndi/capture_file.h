// Reads a packet capture (pcapng, or the classic pcap format) and reassembles its TCP streams, so
// that the tests can replay what official senders and receivers said. Handles what such captures
// hold: Ethernet, Linux cooked or raw IPv4/IPv6 packets, retransmissions and out-of-order
// segments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ndi::test {

struct TcpStream {
  std::string source;       // "address:port"
  std::string destination;  // "address:port"
  std::vector<std::uint8_t> bytes;
};

// The streams in the order of their first segment, one per direction. False with `error` set
// when the file is not a capture this reader understands.
bool readTcpStreams(const std::string& path, std::vector<TcpStream>* streams, std::string* error);

}  // namespace ndi::test
