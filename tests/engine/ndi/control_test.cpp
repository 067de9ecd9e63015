// What receivers say: the known elements change the connection's state, unknown ones are
// skipped and reported, anything malformed is not applied and leaves no half a change behind,
// and only broken framing refuses the stream.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/ndi/control.h"
#include "engine/ndi/log.h"

namespace ndi {
namespace {

// The control after one message; its name stays "before" unless the message sets it.
ReceiverControl applied(const std::string& xml, std::string* error, bool understood = true) {
  // Each call starts from a fresh control whose name is "before", so a test can tell whether the
  // message set the name or left it untouched.
  ReceiverControl control;
  control.name = "before";
  // Cleared so that an error from an earlier call cannot pass for one from this message; several
  // tests search the error text afterwards.
  error->clear();
  // applyReceiverText returns false both for malformed text and for text with unknown elements, so
  // callers that expect either one pass understood as false.
  EXPECT_EQ(applyReceiverText(xml, &control, error), understood) << xml << ": " << *error;
  return control;
}

TEST(ReceiverText, KnownElementsUpdateTheConnection) {
  std::string error;
  ReceiverControl c = applied(
      R"x(<ndi_version text="3" video="5" audio="4" chunk="1" sdk="5.6.0.0" platform="WIN64"/>)x",
      &error);
  EXPECT_TRUE(c.versionSeen);
  EXPECT_EQ(c.sdkVersion, "5.6.0.0");

  // Entities are decoded in attribute values: a named one (&amp;), a hexadecimal reference
  // (&#x41;, 'A') and a decimal reference (&#66;, 'B').
  c = applied(R"x(<ndi_identify name="SOCKET &amp; &#x41;&#66; (Monitor)"/>)x", &error);
  EXPECT_EQ(c.name, "SOCKET & AB (Monitor)");

  // The shq_* attributes are accepted without an error; only video, audio and text reach the
  // streams.
  c = applied(R"x(<ndi_enabled_streams video="true" audio="false" text="true" )x"
              R"x(shq_skip_block="true" shq_short_dc="true"/>)x",
              &error);
  EXPECT_EQ(c.streams, (EnabledStreams{true, false, true}));
  // Attributes left out count as false: the element replaces all three flags, so video and text
  // turn off here.
  c = applied(R"x(<ndi_enabled_streams audio="true"/>)x", &error);
  EXPECT_EQ(c.streams, (EnabledStreams{false, true, false}));

  c = applied(R"x(<ndi_video quality="high" quality_timestamp="5678"/>)x", &error);
  EXPECT_EQ(c.quality, "high");
  EXPECT_EQ(c.qualityTimestamp, 5678u);

  // A declaration and a comment are skipped and single quotes are accepted. The tally is still
  // applied although a later element is unknown, and the unknown one is named in the error.
  c = applied(
      "<?xml version=\"1.0\"?>\n<!-- two at once -->\n"
      "<ndi_tally on_program='true' on_preview=\"false\" />\n"
      "<ndi_capabilities ntk_kvm=\"true\">ignored <b>text</b></ndi_capabilities>",
      &error, /*understood=*/false);
  EXPECT_EQ(c.tally, (Tally{true, false}));
  EXPECT_EQ(c.name, "before");
  EXPECT_EQ(error, "unknown element ndi_capabilities");

  // A connection report inside ntk_conn_feedback changes nothing, and streams stays unset.
  c = applied(R"x(<ntk_conn_feedback><connection name="SOCKET (Test Pattern)" )x"
              R"x(addr="192.168.1.91:5961" state="up"/></ntk_conn_feedback>)x",
              &error);
  EXPECT_EQ(c.name, "before");
  EXPECT_FALSE(c.streams);
  // Text that is only whitespace counts as understood and changes nothing.
  EXPECT_TRUE(applied("  \n ", &error).name == "before");

  // The official receiver's statistics; attributes we do not know are ignored.
  c = applied(R"x(<ntk_conn_feedback><video min="2.092" max="40.849" ave="16.641" )x"
              R"x(deviation="4.563" future="1"/></ntk_conn_feedback>)x",
              &error);
  // The attribute "future" is not known and is ignored; the other four fill the video feedback.
  EXPECT_EQ(c.videoFeedback, (VideoFeedback{2.092, 40.849, 16.641, 4.563}));
  c = applied(R"x(<ntk_conn_feedback><audio underrun="18.637" overrun="16.665" ave="2.390" )x"
              R"x(latency="36.997"/></ntk_conn_feedback>)x",
              &error);
  EXPECT_EQ(c.audioFeedback, (AudioFeedback{18.637, 16.665, 2.390, 36.997}));
  // Every call to applied starts from a fresh control, so the video feedback from the earlier call
  // is not carried over.
  EXPECT_FALSE(c.videoFeedback);
}

TEST(ReceiverText, MalformedInputIsRefusedWhole) {
  // Seventeen levels of nesting are more than the parser allows.
  const std::string deep = [] {
    std::string s;
    for (int i = 0; i < 17; ++i) s += "<a>";
    for (int i = 0; i < 17; ++i) s += "</a>";
    return s;
  }();
  struct Case {
    std::string xml;
    const char* reason;
  };
  const Case cases[] = {
      {"<ndi_version text=\"3\"", "unterminated tag"},
      {"<a><b></a></b>", "</a> closes <b>"},
      {"<a>", "not closed"},
      {"<a x=1/>", "without quotes"},
      {"<a x=\"1\"y=\"2\"/>", "blank"},
      {"<a x=\"1\" x=\"2\"/>", "twice"},
      {"<a x=\"<\"/>", "'<'"},
      {"hello <a/>", "outside an element"},
      {"<a/> &amp;", "outside an element"},
      {"<a>&bogus;</a>", "unknown entity"},
      {"<a x=\"&#0;\"/>", "character reference"},
      {"<a x=\"&#xd800;\"/>", "character reference"},
      {"<a x=\"&amp\"/>", "bad entity"},
      {"<![CDATA[x]]>", "expected a name"},
      {"<a><!DOCTYPE x></a>", "unsupported"},
      {"<?xml version=\"1.0\"", "declaration"},
      {"<!-- open", "comment"},
      {deep, "too deep"},
      {"<" + std::string(200, 'n') + "/>", "name too long"},
      {"<ndi_identify name=\"x\"/><ndi_enabled_streams video=\"yes\"/>", "not a boolean"},
      {"<ndi_tally on_program=\"TRUE\"/>", "not a boolean"},
      {"<ndi_video quality_timestamp=\"-1\"/>", "not a number"},
      {"<ndi_video quality_timestamp=\"4294967296\"/>", "not a number"},
      {"<ndi_video quality_timestamp=\"\"/>", "not a number"},
      {"<ndi_identify name=\"x\"/><ntk_conn_feedback><video ave=\"fast\"/></ntk_conn_feedback>",
       "not a number"},
      {"<ntk_conn_feedback><audio latency=\"nan\"/></ntk_conn_feedback>", "not a number"},
      {"<ntk_conn_feedback><audio latency=\"1e999\"/></ntk_conn_feedback>", "not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml.substr(0, 60));
    std::string error;
    // The name stays "before" even in the cases where an earlier element would have set it to "x".
    // A failure anywhere means nothing in the message is applied.
    EXPECT_EQ(applied(c.xml, &error, /*understood=*/false).name, "before");
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(ReceiverText, KeptValuesAreShort) {
  std::string error;
  // 200 two-byte characters: cut at 256 bytes, between two of them.
  std::string name;
  // Each character is two UTF-8 bytes, so the name is 400 bytes and a cut at an even byte count
  // falls between characters.
  for (int i = 0; i < 200; ++i) name += "\xc3\xa9";
  const ReceiverControl c = applied("<ndi_identify name=\"" + name + "\"/><ndi_version sdk=\"" +
                                        std::string(100000, '5') + "\"/>",
                                    &error);
  EXPECT_EQ(c.name, name.substr(0, kMaxKeptValueBytes));
  // The 100000-byte sdk value is kept at exactly the limit, since its one-byte characters allow a
  // cut anywhere.
  EXPECT_EQ(c.sdkVersion.size(), kMaxKeptValueBytes);
  // A leading 'a' shifts every character by one byte, so a cut at the limit would split one. The
  // value keeps one byte fewer instead.
  const ReceiverControl odd = applied("<ndi_identify name=\"a" + name + "\"/>", &error);
  EXPECT_EQ(odd.name, ("a" + name).substr(0, kMaxKeptValueBytes - 1));
}

TEST(ReceiverText, CountsAreBounded) {
  std::string many;
  // Each part goes one past its limit: 1025 elements, and 65 attributes on one element.
  for (int i = 0; i < 1025; ++i) many += "<a/>";
  std::string attributes = "<a";
  // Every attribute has its own name, so the count is refused and not the duplicate.
  for (int i = 0; i < 65; ++i) attributes += " x" + std::to_string(i) + "=\"\"";
  attributes += "/>";
  std::string error;
  applied(many, &error, /*understood=*/false);
  EXPECT_NE(error.find("too many elements"), std::string::npos) << error;
  applied(attributes, &error, /*understood=*/false);
  EXPECT_NE(error.find("too many attributes"), std::string::npos) << error;
}

// Writes into the room that prepare hands out and then commits that many bytes, as a read from a
// socket would.
void feed(ReceiverInput* input, const std::vector<std::uint8_t>& bytes) {
  auto room = input->prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  input->commit(bytes.size());
}

TEST(ReceiverInput, HandshakeFromAStream) {
  ReceiverInput input;
  ReceiverControl control;
  std::string error;
  for (const char* xml :
       {R"x(<ndi_version text="3" video="5" audio="4" chunk="1" sdk="5.6.0.0"/>)x",
        R"x(<ndi_identify name="SOCKET (NDI Studio Monitor)"/>)x",
        R"x(<ndi_enabled_streams video="true" audio="false" text="true"/>)x"}) {
    // All three messages are buffered before a single process call, which applies each of them in
    // order.
    feed(&input, buildTextMessage(xml));
  }
  ASSERT_TRUE(input.process(&control, &error)) << error;
  EXPECT_TRUE(control.versionSeen);
  EXPECT_EQ(control.name, "SOCKET (NDI Studio Monitor)");
  EXPECT_EQ(control.streams, (EnabledStreams{true, false, true}));
}

TEST(ReceiverInput, BrokenFramingIsRefused) {
  std::vector<std::uint8_t> oversized(kPrefixBytes);
  // Only the prefix is fed, and it announces a message larger than
  // ReceiverInput::kMaxMessageBytes; it is refused before any body arrives.
  writePrefix({1, 2, 8, ReceiverInput::kMaxMessageBytes - 7}, oversized.data());
  std::vector<std::uint8_t> video(kPrefixBytes + 57);
  // A well-formed prefix, but for a message type that is not text.
  writePrefix({4, 0, 57, 0}, video.data());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"over 1 MiB", oversized, "over the limit"},
      {"a video message", video, "type 0"},
      {"not NDI at all", std::vector<std::uint8_t>(64, 'G'), "marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverInput input;
    ReceiverControl control;
    std::string error;
    // A good message comes first. Its name stays applied even though process then returns false on
    // the broken framing.
    feed(&input, buildTextMessage("<ndi_identify name=\"ok\"/>"));
    feed(&input, c.bytes);
    EXPECT_FALSE(input.process(&control, &error));
    EXPECT_EQ(control.name, "ok");
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(ReceiverInput, WellFramedTextWeDoNotUnderstandIsCountedAndSkipped) {
  ReceiverInput input;
  ReceiverControl control;
  feed(&input, buildTextMessage("<ndi_identify name=\"ok\"/>"));
  // The explicit length keeps the embedded NUL and "<b/>", and such a message is not understood.
  feed(&input, buildTextMessage(std::string("<ndi_identify name=\"nul\"/>\0<b/>", 29)));
  feed(&input, buildTextMessage("<ndi_identify name=\"unclosed\">"));
  feed(&input, buildTextMessage("<ndi_tally on_program=\"maybe\"/>"));
  // The second argument is the message's version, and it is reported alongside the element in the
  // ignored text.
  feed(&input, buildTextMessage("<ndi_new_thing/>", 9));
  feed(&input, buildTextMessage(
                   R"x(<ntk_conn_feedback><audio latency="36.997"/></ntk_conn_feedback>)x", 3));
  feed(&input, buildTextMessage("<ndi_enabled_streams video=\"true\"/>"));
  std::string error, ignored;
  ASSERT_TRUE(input.process(&control, &error, &ignored)) << error;
  // Four are not understood: the NUL, the unclosed tag, "maybe" and the unknown element. Each is
  // skipped without refusing the stream.
  EXPECT_EQ(control.textsNotUnderstood, 4);
  EXPECT_EQ(ignored, "version 9 text: unknown element ndi_new_thing");
  EXPECT_EQ(control.name, "ok");
  // The tally message with "maybe" was refused whole, so the tally stays unset.
  EXPECT_FALSE(control.tally);
  EXPECT_EQ(control.audioFeedback, (AudioFeedback{0, 0, 0, 36.997}));
  EXPECT_EQ(control.streams, (EnabledStreams{true, false, false}));

  // One large message does not keep its room once it is read.
  feed(&input, buildTextMessage("<ndi_identify name=\"" + std::string(900 * 1024, 'n') + "\"/>"));
  ASSERT_TRUE(input.process(&control, &error, &ignored)) << error;
  // Once the message has been read, the buffer gives back its room down to kKeptReadBytes.
  EXPECT_LE(input.bufferCapacityBytes(), ReceiverInput::kKeptReadBytes);
}

// What a peer sent reaches the log only escaped and cut short, and lines a peer can cause at will
// go out once an interval: it cannot forge a line, reach the terminal or flood the log.
TEST(PeerTextInTheLog, IsEscapedCutShortAndLimited) {
  // The newline, the escape byte and the backslash become \x escapes, so the peer's text cannot
  // start a new log line or send terminal codes. Quotes pass through.
  EXPECT_EQ(Log::printable("ok \"name\"\nndi: forged\x1b[31m\\"),
            "ok \"name\"\\x0andi: forged\\x1b[31m\\x5c");
  // Bytes outside ASCII are escaped one by one, even when they form valid UTF-8.
  EXPECT_EQ(Log::printable("caf\xc3\xa9"), "caf\\xc3\\xa9");
  // The second argument caps the kept length, and "..." marks the cut.
  EXPECT_EQ(Log::printable(std::string(500, 'a'), 10), std::string(10, 'a') + "...");

  Log::Limited limited(std::chrono::seconds(1));
  const std::int64_t t_ns = 7'000'000'000;
  // The first line is admitted and reports that no lines were held back.
  EXPECT_EQ(limited.admit(t_ns), 0);
  // Within the one-second interval every line is held, shown by -1; 999 ms is still inside it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limited.admit(t_ns + 999'000'000), -1);
  // At exactly one interval after the first line, the next line is admitted and reports the five
  // it held back.
  EXPECT_EQ(limited.admit(t_ns + 1'000'000'000), 5) << "the next line says how many were held";
}

}  // namespace
}  // namespace ndi
