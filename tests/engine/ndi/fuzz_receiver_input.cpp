// libFuzzer target for everything a receiver can send a sender. The first byte picks what the
// rest is: 'x' XML for the element reader; 'm' texts split at \x01, framed and scrambled as a
// peer would (versions 1 and 3 in turn), so that mutations reach the XML through the framing;
// anything else raw bytes.
// The rest is fed in chunks whose size the second byte picks, to vary where reads split.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ndi/control.h"

namespace {

void feed(ndi::ReceiverInput* input, ndi::ReceiverControl* control,
          std::span<const std::uint8_t> bytes, std::size_t chunk) {
  std::string error;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - at);
    std::memcpy(input->prepare(n).data(), bytes.data() + at, n);
    input->commit(n);
    if (!input->process(control, &error)) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const char mode = char(data[0]);
  const std::size_t chunk = std::size_t(data[1]) * 97 + 1;
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  ndi::ReceiverInput input;
  ndi::ReceiverControl control;
  if (mode == 'x') {
    std::string error;
    ndi::applyReceiverText(rest, &control, &error);
  } else if (mode == 'm') {
    std::vector<std::uint8_t> stream;
    std::size_t start = 0;
    bool second = false;
    while (start <= rest.size()) {
      std::size_t end = rest.find('\x01', start);
      if (end == std::string_view::npos) end = rest.size();
      // Every other message as version 3, which scrambles header and payload as two blocks.
      const std::uint16_t version = second ? 3 : 1;
      second = !second;
      const auto message = ndi::buildTextMessage(rest.substr(start, end - start), version);
      stream.insert(stream.end(), message.begin(), message.end());
      start = end + 1;
    }
    feed(&input, &control, stream, chunk);
  } else {
    feed(&input, &control, {data + 2, size - 2}, chunk);
  }
  return 0;
}
