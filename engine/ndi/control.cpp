/*
 * Reads what a receiver sends over its connection. ReceiverInput takes framed messages from its
 * MessageReader and passes each text payload to applyReceiverText. That function parses the text
 * with a small XML parser held to XmlLimits, then applies each top-level element to a
 * ReceiverControl. The whole text is parsed before anything is applied, and the elements are
 * applied to a copy, so a message refused for bad syntax or a bad value changes no state.
 * escapeXml works the other way, for text the sender writes.
 */
#include "engine/ndi/control.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ndi {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Names may start only with an ASCII letter, '_' or ':', so a name that begins with any other
// byte, a non-ASCII letter among them, is refused.
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Writes the code point as 1 to 4 UTF-8 bytes; U+00E9, for example, takes the second branch and
// gives C3 A9.
void appendUtf8(std::uint32_t code, std::string* out) {
  if (code < 0x80) {
    *out += char(code);
  } else if (code < 0x800) {
    *out += char(0xc0 | code >> 6);
    *out += char(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    *out += char(0xe0 | code >> 12);
    *out += char(0x80 | (code >> 6 & 0x3f));
    *out += char(0x80 | (code & 0x3f));
  } else {
    *out += char(0xf0 | code >> 18);
    *out += char(0x80 | (code >> 12 & 0x3f));
    *out += char(0x80 | (code >> 6 & 0x3f));
    *out += char(0x80 | (code & 0x3f));
  }
}

// A recursive-descent parser over one text, with a single cursor at_. Each method moves at_ past
// what it accepted, or records the reason through fail() and returns false. Element count, depth,
// name length and attribute count are all held to the limits.
class XmlParser {
 public:
  XmlParser(std::string_view text, const XmlLimits& limits) : text_(text), limits_(limits) {}

  bool parseDocument(std::vector<XmlElement>* out) {
    skipSpace();
    if (startsWith("<?xml")) {
      const std::size_t end = text_.find("?>", at_);
      if (end == std::string_view::npos) return fail("unterminated XML declaration");
      at_ = end + 2;
    }
    while (true) {
      // Several top-level elements may follow one another; each becomes one entry of `out`, with
      // blanks and comments between them skipped.
      if (!skipCharacterData(/*topLevel=*/true)) return false;
      if (at_ == text_.size()) return true;
      if (startsWith("<!--")) {
        if (!skipComment()) return false;
        continue;
      }
      out->emplace_back();
      if (!parseElement(&out->back(), 1)) return false;
    }
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    // The offset is where the cursor stood when the check failed, e.g. "expected '=' at byte 17".
    error_ = std::move(why) + " at byte " + std::to_string(at_);
    return false;
  }
  bool startsWith(std::string_view s) const { return text_.substr(at_, s.size()) == s; }
  void skipSpace() {
    while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
  }

  bool skipComment() {
    const std::size_t end = text_.find("-->", at_ + 4);
    if (end == std::string_view::npos) return fail("unterminated comment");
    at_ = end + 3;
    return true;
  }

  bool parseName(std::string* name) {
    const std::size_t start = at_;
    if (at_ >= text_.size() || !isNameStart(text_[at_])) return fail("expected a name");
    while (at_ < text_.size() && isNameChar(text_[at_])) ++at_;
    // The name is scanned to its end before its length is checked, so an overlong name is refused
    // whole.
    if (at_ - start > limits_.maxNameBytes) return fail("name too long");
    name->assign(text_.substr(start, at_ - start));
    return true;
  }

  // Decodes the entity at at_ (which is '&'), appending it to `out` when given.
  bool parseEntity(std::string* out) {
    const std::size_t end = text_.find(';', at_);
    // At most 12 bytes may lie from '&' to ';'. "&#x10FFFF;" spans 9 and passes, while a stray '&'
    // far from any ';' fails instead of swallowing the text up to it.
    if (end == std::string_view::npos || end - at_ > 12) return fail("bad entity");
    const std::string_view entity = text_.substr(at_ + 1, end - at_ - 1);
    std::uint32_t code = 0;
    if (entity == "lt") {
      code = '<';
    } else if (entity == "gt") {
      code = '>';
    } else if (entity == "amp") {
      code = '&';
    } else if (entity == "quot") {
      code = '"';
    } else if (entity == "apos") {
      code = '\'';
    } else if (entity.size() >= 2 && entity[0] == '#') {
      // Only a lowercase 'x' marks hex; "&#X41;" leaves "X41" to be read as decimal and is
      // refused.
      const bool hex = entity[1] == 'x';
      const std::string_view digits = entity.substr(hex ? 2 : 1);
      const auto [ptr, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // from_chars must consume every digit. Zero, values past U+10FFFF and the surrogate range
      // are refused, so appendUtf8 only ever sees a real code point.
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
          code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return fail("bad character reference");
      }
    } else {
      return fail("unknown entity");
    }
    if (out != nullptr) appendUtf8(code, out);
    at_ = end + 1;
    return true;
  }

  // Text between tags: checked, then dropped. At the top level only blanks may stand.
  bool skipCharacterData(bool topLevel) {
    while (at_ < text_.size() && text_[at_] != '<') {
      if (text_[at_] == '&') {
        if (topLevel) return fail("text outside an element");
        // Entities in content are checked even though the text is dropped, so a malformed one
        // still fails the message.
        if (!parseEntity(nullptr)) return false;
        continue;
      }
      if (topLevel && !isSpace(text_[at_])) return fail("text outside an element");
      ++at_;
    }
    return true;
  }

  bool parseAttributeValue(std::string* value) {
    if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) {
      return fail("attribute value without quotes");
    }
    const char quote = text_[at_++];
    while (at_ < text_.size() && text_[at_] != quote) {
      const char c = text_[at_];
      // A raw '>' is taken as it is; only '<' is refused.
      if (c == '<') return fail("'<' in an attribute value");
      if (c == '&') {
        if (!parseEntity(value)) return false;
      } else {
        *value += c;
        ++at_;
      }
    }
    if (at_ >= text_.size()) return fail("unterminated attribute value");
    ++at_;
    return true;
  }

  bool parseElement(XmlElement* element, int depth) {
    // Depth counts from 1 at the top level, and elements_ counts every element of the document,
    // across all top-level trees.
    if (depth > limits_.maxDepth) return fail("elements nested too deep");
    if (++elements_ > limits_.maxElements) return fail("too many elements");
    ++at_;  // '<'
    if (!parseName(&element->name)) return false;
    while (true) {
      const std::size_t before = at_;
      skipSpace();
      if (at_ >= text_.size()) return fail("unterminated tag");
      if (startsWith("/>")) {
        at_ += 2;
        return true;
      }
      if (text_[at_] == '>') {
        ++at_;
        break;
      }
      // An attribute glued to the name or to the previous value, as in "<a b='1'c='2'>", is
      // refused.
      if (at_ == before) return fail("expected a blank before an attribute");
      if (int(element->attributes.size()) >= limits_.maxAttributes) {
        return fail("too many attributes");
      }
      std::string name, value;
      if (!parseName(&name)) return false;
      skipSpace();
      if (at_ >= text_.size() || text_[at_] != '=') return fail("expected '='");
      ++at_;
      skipSpace();
      if (!parseAttributeValue(&value)) return false;
      // No duplicate is ever stored, so attribute() later finds the single value.
      if (element->attribute(name) != nullptr) return fail("attribute " + name + " twice");
      element->attributes.emplace_back(std::move(name), std::move(value));
    }
    // Content up to the matching end tag.
    while (true) {
      if (!skipCharacterData(/*topLevel=*/false)) return false;
      if (at_ >= text_.size()) return fail("element " + element->name + " not closed");
      if (startsWith("</")) {
        at_ += 2;
        std::string name;
        if (!parseName(&name)) return false;
        // A mismatched end tag, such as "</b>" closing <a>, is an error; blanks before the end
        // tag's '>' are allowed.
        if (name != element->name) return fail("</" + name + "> closes <" + element->name + ">");
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != '>') return fail("unterminated end tag");
        ++at_;
        return true;
      }
      if (startsWith("<!--")) {
        if (!skipComment()) return false;
        continue;
      }
      // CDATA, DOCTYPE and processing instructions inside an element are refused; comments were
      // taken just above, before this test could catch them.
      if (startsWith("<!") || startsWith("<?")) return fail("unsupported markup");
      element->children.emplace_back();
      if (!parseElement(&element->children.back(), depth + 1)) return false;
    }
  }

  std::string_view text_;
  const XmlLimits& limits_;
  std::size_t at_ = 0;
  int elements_ = 0;
  std::string error_;
};

bool readBool(const XmlElement& element, std::string_view name, bool* out, std::string* error) {
  const std::string* value = element.attribute(name);
  if (value == nullptr) {
    *out = false;  // a stream a receiver does not name is a stream it does not ask for
    return true;
  }
  // Only the exact words "true" and "false" are accepted; "True" or "1" is an error.
  if (*value == "true" || *value == "false") {
    *out = *value == "true";
    return true;
  }
  *error = element.name + ": " + std::string(name) + "=\"" + *value + "\" is not a boolean";
  return false;
}

bool readUint32(const XmlElement& element, std::string_view name, std::uint32_t* out,
                std::string* error) {
  const std::string* value = element.attribute(name);
  // An absent attribute leaves *out as it was, so the caller's earlier value stands.
  if (value == nullptr) return true;
  // Neither a sign nor blanks are accepted, and a value above 4294967295 is refused as out of
  // range.
  const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), *out);
  if (value->empty() || ec != std::errc() || ptr != value->data() + value->size()) {
    *error = element.name + ": " + std::string(name) + "=\"" + *value + "\" is not a number";
    return false;
  }
  return true;
}

// A decimal number as receivers write their statistics, e.g. "16.641".
bool readDouble(const XmlElement& element, std::string_view name, double* out, std::string* error) {
  const std::string* value = element.attribute(name);
  if (value == nullptr) return true;
  const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), *out);
  // from_chars also reads "inf" and "nan"; isfinite turns them away.
  if (value->empty() || ec != std::errc() || ptr != value->data() + value->size() ||
      !std::isfinite(*out)) {
    *error = element.name + ": " + std::string(name) + "=\"" + *value + "\" is not a number";
    return false;
  }
  return true;
}

// ntk_conn_feedback holds a connection's state, or the receiver's video or audio figures.
bool applyFeedback(const XmlElement& feedback, ReceiverControl* control, std::string* error,
                   std::string* unknown) {
  for (const XmlElement& child : feedback.children) {
    if (child.name == "video") {
      // A fresh VideoFeedback is used, so attributes the receiver leaves out take its defaults,
      // not the figures of an earlier message.
      VideoFeedback v;
      if (!readDouble(child, "min", &v.minInterval_ms, error) ||
          !readDouble(child, "max", &v.maxInterval_ms, error) ||
          !readDouble(child, "ave", &v.averageInterval_ms, error) ||
          !readDouble(child, "deviation", &v.deviation_ms, error)) {
        return false;
      }
      control->videoFeedback = v;
    } else if (child.name == "audio") {
      AudioFeedback a;
      if (!readDouble(child, "underrun", &a.underrun, error) ||
          !readDouble(child, "overrun", &a.overrun, error) ||
          !readDouble(child, "ave", &a.average, error) ||
          !readDouble(child, "latency", &a.latency, error)) {
        return false;
      }
      control->audioFeedback = a;
    } else if (child.name != "connection") {  // how it sees us: nothing to act on
      // Only the first unknown child is named, with its parent, e.g. "ntk_conn_feedback/foo"; it
      // is skipped and the other children are still applied.
      if (unknown->empty()) *unknown = "ntk_conn_feedback/" + child.name;
    }
  }
  return true;
}

// A name, a version or a quality: what a connection keeps of them is cut at kMaxKeptValueBytes
// (on a character's boundary), so that a peer cannot park megabytes in a connection's state.
std::string keptAttribute(const XmlElement& element, std::string_view name) {
  const std::string* value = element.attribute(name);
  if (value == nullptr) return {};
  std::size_t size = std::min(value->size(), kMaxKeptValueBytes);
  while (size < value->size() && size > 0 && ((*value)[size] & 0xc0) == 0x80) --size;
  return value->substr(0, size);
}

// Applies a known element; names an unknown one in `unknown` (the first only) and skips it.
bool applyElement(const XmlElement& element, ReceiverControl* control, std::string* error,
                  std::string* unknown) {
  if (element.name == "ndi_version") {
    control->versionSeen = true;
    control->sdkVersion = keptAttribute(element, "sdk");
    // What it offers decides how its sound is coded. An offer we cannot read is no offer: the
    // version message itself must still count, or the receiver would wait for us for ever.
    std::string ignored;
    // The value is reset first because readUint32 leaves its target alone when "audio" is absent;
    // without the reset, an earlier offer would outlive a version message that no longer makes it.
    control->audioVersion = 0;
    // A value such as "-1" or "5.0" also ends as 0.
    if (!readUint32(element, "audio", &control->audioVersion, &ignored)) control->audioVersion = 0;
  } else if (element.name == "ndi_identify") {
    control->name = keptAttribute(element, "name");
  } else if (element.name == "ndi_enabled_streams") {
    EnabledStreams streams;
    // A missing attribute reads as false, so "<ndi_enabled_streams video=\"true\"/>" asks for
    // video alone.
    if (!readBool(element, "video", &streams.video, error) ||
        !readBool(element, "audio", &streams.audio, error) ||
        !readBool(element, "text", &streams.text, error)) {
      return false;
    }
    control->streams = streams;
  } else if (element.name == "ndi_video") {
    control->quality = keptAttribute(element, "quality");
    // An absent timestamp keeps the earlier one, since readUint32 writes nothing in that case.
    if (!readUint32(element, "quality_timestamp", &control->qualityTimestamp, error)) {
      return false;
    }
  } else if (element.name == "ndi_tally") {
    Tally tally;
    if (!readBool(element, "on_program", &tally.onProgram, error) ||
        !readBool(element, "on_preview", &tally.onPreview, error)) {
      return false;
    }
    control->tally = tally;
  } else if (element.name == "ntk_conn_feedback") {
    return applyFeedback(element, control, error, unknown);
  } else if (unknown->empty()) {
    *unknown = element.name;  // newer or private, which a sender must tolerate
  }
  return true;
}

}  // namespace

std::string escapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so UTF-8 passes through unchanged: a<b & "c" becomes a&lt;b &amp;
  // &quot;c&quot;.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

const std::string* XmlElement::attribute(std::string_view attributeName) const {
  for (const auto& [name, value] : attributes) {
    // A linear search that returns the first exact match, case included.
    if (name == attributeName) return &value;
  }
  return nullptr;
}

bool parseXml(std::string_view text, const XmlLimits& limits, std::vector<XmlElement>* out,
              std::string* error) {
  XmlParser parser(text, limits);
  // On failure, `out` may keep the elements parsed before the error, the last of them half built.
  if (parser.parseDocument(out)) return true;
  *error = parser.error();
  return false;
}

bool applyReceiverText(std::string_view xml, ReceiverControl* control, std::string* error) {
  std::vector<XmlElement> elements;
  // The whole text is parsed before anything is applied, so a syntax error anywhere leaves the
  // control untouched.
  if (!parseXml(xml, XmlLimits{}, &elements, error)) return false;
  // Apply to a copy so that a message refused halfway leaves nothing behind.
  ReceiverControl updated = *control;
  std::string unknown;
  for (const XmlElement& element : elements) {
    if (!applyElement(element, &updated, error, &unknown)) return false;
  }
  *control = std::move(updated);
  if (unknown.empty()) return true;
  *error = "unknown element " + unknown;
  return false;
}

ReceiverInput::ReceiverInput()
    : reader_(
          MessageReader::Limits{kMaxMessageBytes, 4096, 1u << std::uint16_t(MessageType::kText)}) {}

bool ReceiverInput::process(ReceiverControl* control, std::string* error, std::string* ignored) {
  MessageReader::View view;
  while (true) {
    // Drains every whole message already buffered. It returns only when more bytes are needed, or
    // with false when the reader reports an error.
    switch (reader_.next(&view, error)) {
      case MessageReader::Status::kNeedMore:
        // Receivers send small messages; one large one should not keep its room.
        reader_.giveBackRoom(kKeptReadBytes);
        return true;
      case MessageReader::Status::kError:
        return false;
      case MessageReader::Status::kMessage: {
        ++control->messages;
        const std::optional<std::string_view> text = textPayload(view.payload);
        std::string why;
        if (!text) {
          why = "NUL inside a text message";
        } else {
          applyReceiverText(*text, control, &why);
        }
        // applyReceiverText sets an error only when it fails, so a non-empty reason marks a text
        // that was not understood. Such a text is counted, not treated as a connection error, and
        // `ignored` ends up describing the last one of this call.
        if (!why.empty()) {
          ++control->textsNotUnderstood;
          if (ignored != nullptr)
            *ignored = "version " + std::to_string(view.prefix.version) + " text: " + why;
        }
        break;
      }
    }
  }
}

}  // namespace ndi
