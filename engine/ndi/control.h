// What a receiver says to a sender, read strictly: the XML subset of NDI's text messages and
// the handful of elements a sender acts on. Everything here treats its input as hostile: sizes,
// depth and counts are bounded, and anything malformed is refused rather than guessed at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ndi/wire.h"

namespace ndi {

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // values with entities decoded
  std::vector<XmlElement> children;

  const std::string* attribute(std::string_view attributeName) const;
};

struct XmlLimits {
  int maxDepth = 16;
  int maxElements = 1024;
  int maxAttributes = 64;  // per element
  std::size_t maxNameBytes = 128;
};

// `text` with &, <, > and quotes escaped, for an attribute value.
std::string escapeXml(std::string_view text);

// Parses a sequence of sibling elements, optionally after an <?xml ...?> declaration.
// Comments are skipped; character data is checked and dropped, as no element we act on has
// any. False with `error` set on anything else: CDATA, DOCTYPE, bad entities, unclosed tags.
bool parseXml(std::string_view text, const XmlLimits& limits, std::vector<XmlElement>* out,
              std::string* error);

struct EnabledStreams {
  bool video = false;
  bool audio = false;
  bool text = false;
  bool operator==(const EnabledStreams&) const = default;
};

struct Tally {
  bool onProgram = false;
  bool onPreview = false;
  bool operator==(const Tally&) const = default;
};

// What one connection's receiver has told us so far.
struct ReceiverControl {
  bool versionSeen = false;
  std::string sdkVersion;                 // from ndi_version, for the logs
  std::string name;                       // from ndi_identify
  std::optional<EnabledStreams> streams;  // from ndi_enabled_streams; absent = not said yet
  std::string quality;                    // from ndi_video
  std::uint32_t qualityTimestamp = 0;     // from ndi_video, echoed in our video headers
  std::optional<Tally> tally;             // from ndi_tally
};

// Applies one text message. Unknown elements are ignored; known ones with missing or
// ill-typed attributes are refused (booleans are "true" or "false", numbers plain decimals).
bool applyReceiverText(std::string_view xml, ReceiverControl* control, std::string* error);

// The whole input side of a sender's connection: framing, limits and the elements above.
// Only text messages may come from a receiver, each at most 1 MiB.
class ReceiverInput {
 public:
  static constexpr std::uint32_t kMaxMessageBytes = 1 << 20;

  ReceiverInput();
  std::span<std::uint8_t> prepare(std::size_t bytes) { return reader_.prepare(bytes); }
  void commit(std::size_t bytes) { reader_.commit(bytes); }
  // Applies every complete message. False when the input is bad: the connection must close.
  bool process(ReceiverControl* control, std::string* error);

 private:
  MessageReader reader_;
};

}  // namespace ndi
