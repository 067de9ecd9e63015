// What a receiver says to a sender: the XML subset of NDI's text messages and the handful of
// elements a sender acts on. Everything here treats its input as hostile: sizes, depth and
// counts are bounded, and a message that is malformed is not applied rather than guessed at.
// Only the framing is held strictly: receivers of other versions send messages we do not know,
// so a well-framed message we do not understand is skipped and counted, never a reason to drop
// the receiver.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ndi/feedback.h"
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

// The longest name, version or quality a connection keeps; longer ones are cut.
inline constexpr std::size_t kMaxKeptValueBytes = 256;

// What one connection's receiver has told us so far.
struct ReceiverControl {
  bool versionSeen = false;
  std::string sdkVersion;                      // from ndi_version, for the logs
  std::uint32_t audioVersion = 0;              // from ndi_version; 0 when absent or not a number
  std::string name;                            // from ndi_identify
  std::optional<EnabledStreams> streams;       // from ndi_enabled_streams; absent = not said yet
  std::string quality;                         // from ndi_video
  std::uint32_t qualityTimestamp = 0;          // from ndi_video, echoed in our video headers
  std::optional<Tally> tally;                  // from ndi_tally
  std::optional<VideoFeedback> videoFeedback;  // the last figures from ntk_conn_feedback
  std::optional<AudioFeedback> audioFeedback;
  std::int64_t messages = 0;            // whole messages read, understood or not
  std::int64_t textsNotUnderstood = 0;  // messages skipped, whole or in part, see below
};

// Applies one text message. False, with `error` saying why, when it holds anything we do not
// understand: a message that does not parse, or a known element with missing or ill-typed
// attributes (booleans are "true" or "false", numbers plain decimals), is not applied at all;
// unknown elements are skipped and the known ones beside them applied. Unknown attributes of
// known elements are ignored.
bool applyReceiverText(std::string_view xml, ReceiverControl* control, std::string* error);

// The whole input side of a sender's connection: framing, limits and the elements above.
// Only text messages may come from a receiver, each at most 1 MiB; a text message it does not
// understand is counted in textsNotUnderstood and otherwise ignored.
class ReceiverInput {
 public:
  static constexpr std::uint32_t kMaxMessageBytes = 1 << 20;
  static constexpr std::size_t kKeptReadBytes = 256 * 1024;  // buffer kept between messages
  std::size_t bufferCapacityBytes() const { return reader_.capacityBytes(); }

  ReceiverInput();
  std::span<std::uint8_t> prepare(std::size_t bytes) { return reader_.prepare(bytes); }
  void commit(std::size_t bytes) { reader_.commit(bytes); }
  // Applies every complete message. False when the framing is broken or over our limits: the
  // connection must close. `ignored`, when given, gets why the last message not understood
  // was skipped, for the log.
  bool process(ReceiverControl* control, std::string* error, std::string* ignored = nullptr);

 private:
  MessageReader reader_;
};

}  // namespace ndi
