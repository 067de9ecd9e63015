// The main window with the recording engine: the exact calls of start-up, the format lists, the
// monitor, the card list and card output, shutdown, and what happens without an engine.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>

#include "tests/app/app_test_support.h"

namespace {

using apptest::Lines;
using apptest::WindowTest;

// Three video and three audio formats; the trailing comments give the names the fake reports, and
// the expected logs below use those names, such as entry 1 being 44200 Hz.
fakes::Script standardScript() {
  fakes::Script s;
  s.videoFormats = fakes::videoFormats(3);  // 640x360, 656x369, 672x378
  s.audioFormats = fakes::audioFormats(3);  // 44100 Hz, 44200 Hz, 44300 Hz
  return s;
}

// Every test of this fixture starts from the standard script. The base fixture points the registry
// at a file in a fresh temporary directory, so nothing is stored until a test writes the hive or a
// setting.
class Window : public WindowTest {
 protected:
  Window() { engine.script() = standardScript(); }
};

// With an empty store the defaults are video entry 0 and audio entry 1. The audio format is
// applied while the window is created, and the video format only once it is shown, after both
// objects are started.
TEST_F(Window, FirstStartCallsTheEngineInOrderAndSavesTheFormats) {
  start();
  const Lines expected = {
      "create source#1",
      "source#1.ChooseDevice(video, Medialooks DXGI/DX11 ScreenCapture, 0)",
      "source#1.SetProperty(device::capture.show_clicks, false)",
      "source#1.SetProperty(device::capture.highlight_mouse, hide)",
      "source#1.SetProperty(device::capture.show_mouse, hide)",
      "source#1.BindPreviewWindow(0, window)",
      "source#1.EnablePreview(0, 0, 1)",
      "create renderer#1",
      "renderer#1.ChooseDevice(renderer, NDI renderer, 0)",
      "renderer#1.ChooseDevice(renderer::line-out,  CORDALIS-Screen-Capture, 0)",
      "renderer#1.CountVideoFormats(1)",
      "renderer#1.VideoFormatAt(1, 0)",
      "renderer#1.VideoFormatAt(1, 1)",
      "renderer#1.VideoFormatAt(1, 2)",
      "renderer#1.GetVideoFormat(1)",
      "renderer#1.CountAudioFormats(1)",
      "renderer#1.AudioFormatAt(1, 0)",
      "renderer#1.AudioFormatAt(1, 1)",
      "renderer#1.AudioFormatAt(1, 2)",
      "renderer#1.AudioFormatAt(1, 1)",
      "renderer#1.SetAudioFormat(1, 44200 Hz)",
      "renderer#1.CountDevices(0, renderer)",
      // shown
      "source#1.StartObject(source#1)",
      "renderer#1.StartObject(source#1)",
      "renderer#1.VideoFormatAt(1, 0)",
      "renderer#1.SetVideoFormat(1, 640x360)",
  };
  // The whole log is compared, so an extra, missing or reordered engine call fails the test, not
  // just a changed argument.
  EXPECT_EQ(engine.log(), expected);
  EXPECT_TRUE(boxes.empty());
  // The preview is bound to the preview panel's own native handle, not to the main window.
  EXPECT_EQ(engine.lastBoundWindow(), form->panelPreview->handle());

  EXPECT_EQ(form->caption().toStdString(), "LUMAVEX-2021     - release 10.1.12.16");
  // The window starts minimized, and several tests call showNormal before clicking for that
  // reason.
  EXPECT_TRUE(form->widget()->isMinimized());
  EXPECT_TRUE(form->checkBoxVideo->checked());
  EXPECT_FALSE(form->ChkExtAudio->checked());
  EXPECT_EQ(form->RgMonitor->itemIndex(), 0);
  EXPECT_EQ(form->ComboBoxRenderer->count(), 1);
  EXPECT_EQ(form->ComboBoxRenderer->text().toStdString(), "Nenhuma");
  EXPECT_EQ(form->comboBoxVF->itemIndex(), 0);
  EXPECT_EQ(form->comboBoxAF->itemIndex(), 1);
  EXPECT_EQ(form->comboBoxVF->itemText(2).toStdString(), "672x378");

  // Indices are stored as decimal text, and the applied video size is stored alongside: 640x360
  // gives Playlist1X "640" and Playlist1Y "360". The monitor and card are not written at a first
  // start.
  EXPECT_EQ(stored(u"AudioFormatCH1"), "1");
  EXPECT_EQ(stored(u"VideoFormatCH1"), "0");
  EXPECT_EQ(stored(u"Playlist1X"), "640");
  EXPECT_EQ(stored(u"Playlist1Y"), "360");
  EXPECT_EQ(stored(u"Monitor_Index"), std::nullopt);
  EXPECT_EQ(stored(u"PlayCard"), std::nullopt);

  // The window's layout as designed.
  EXPECT_EQ(form->widget()->size(), QSize(451, 343));
  // The preview panel's 248 pixels plus the bottom panel's 95 make up the window's 343-pixel
  // height.
  EXPECT_EQ(form->panelPreview->widget()->geometry(), QRect(0, 0, 451, 248));
  EXPECT_EQ(form->PanelBottom->widget()->geometry(), QRect(0, 248, 451, 95));
  EXPECT_EQ(form->comboBoxAF->widget()->geometry(), QRect(237, 68, 200, 21));
  EXPECT_EQ(form->RgMonitor->itemText(1).toStdString(), "Secundário");
  // Tab order on the bottom panel: the check boxes, the format lists, the card list, monitor.
  std::vector<QWidget*> chain;
  // Walks the focus chain from the video check box and keeps only widgets that take tab focus,
  // until six are found; the monitor group is represented by its first radio button.
  for (QWidget* w = form->checkBoxVideo->widget(); chain.size() < 6; w = w->nextInFocusChain())
    if (w->focusPolicy() & Qt::TabFocus) chain.push_back(w);
  EXPECT_EQ(chain, (std::vector<QWidget*>{
                       form->checkBoxVideo->widget(), form->ChkExtAudio->widget(),
                       form->comboBoxVF->widget(), form->comboBoxAF->widget(),
                       form->ComboBoxRenderer->widget(),
                       form->RgMonitor->widget()->findChildren<QAbstractButton*>().at(0)}));
}

// The start steps are tied to the first show, so restoring and minimizing again must not repeat
// any StartObject.
TEST_F(Window, StartStepsRunOnceAndShutdownReleasesInOrder) {
  start();
  engine.clearLog();
  form->widget()->showNormal();
  form->widget()->showMinimized();
  form->widget()->showNormal();
  QApplication::processEvents();
  EXPECT_TRUE(engine.linesWith("StartObject").empty()) << "restoring repeats no start step";
  // A resize of the panel binds the same window again; nothing else runs.
  form->setClientSize(600, 400);
  // Only the preview binding follows a resize; no format or start call is made.
  EXPECT_EQ(engine.log(), Lines{"source#1.BindPreviewWindow(0, window)"});
  engine.clearLog();
  end();
  // The engine's objects end only as their references go: the source when CaptureSource,
  // CapturePreview and CaptureObject and the renderer's input are gone.
  EXPECT_EQ(engine.linesWith("destroy"), (Lines{"destroy renderer#1", "destroy source#1"}));
  // Shutdown releases objects by dropping references: the renderer is destroyed before the source,
  // and no Close call appears.
  EXPECT_TRUE(engine.linesWith("Close").empty()) << "nothing is stopped explicitly";
  EXPECT_EQ(engine.liveObjects(), 0);
}

// Each check box is clicked twice, so both the off and on paths are logged, and both boxes end in
// their starting state.
TEST_F(Window, PreviewLoopbackAndMonitorHandlers) {
  start();
  engine.clearLog();
  auto click = [](toolkit::CheckBox* box) {
    QTest::mouseClick(box->widget(), Qt::LeftButton, {}, QPoint(6, 8));
  };
  // The window is restored first, as it starts minimized.
  form->widget()->showNormal();
  click(form->checkBoxVideo);
  click(form->checkBoxVideo);
  click(form->ChkExtAudio);
  click(form->ChkExtAudio);
  EXPECT_EQ(engine.log(), (Lines{
                              "source#1.EnablePreview(0, 1, 0)",
                              "source#1.EnablePreview(0, 1, 1)",
                              "source#1.ChooseDevice(ext_audio, PC Sounds (Loopback), 0)",
                              "source#1.ChooseDevice(ext_audio, <No External Audio>, 0)",
                          }));
  EXPECT_EQ(stored(u"Monitor_Index"), std::nullopt) << "check boxes store nothing";
  engine.clearLog();
  auto radios = form->RgMonitor->widget()->findChildren<QAbstractButton*>();
  ASSERT_EQ(radios.size(), 2);
  // A click on the radio that is already selected changes nothing, so no engine call is made and
  // nothing is stored.
  QTest::mouseClick(radios[0], Qt::LeftButton, {}, QPoint(5, 5));  // already selected
  EXPECT_TRUE(engine.log().empty());
  EXPECT_EQ(stored(u"Monitor_Index"), std::nullopt);
  // Switching to the secondary monitor and back logs two screen-index changes; only the last
  // index, 0, remains stored.
  QTest::mouseClick(radios[1], Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseClick(radios[0], Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(engine.log(), (Lines{
                              "source#1.SetProperty(device::capture.screen_index, 1)",
                              "source#1.SetProperty(device::capture.screen_index, 0)",
                          }));
  EXPECT_EQ(stored(u"Monitor_Index"), "0");
}

// The stored text follows readNumber: " +1" skips the space and sign and gives 1, "$1" is
// hexadecimal 1, and "5" is clamped to the last entry, 1. Empty text and "abc" fall back to 0. Any
// negative number gives -1.
TEST_F(Window, MonitorRestoreClampsAndAppliesOnlyAChange) {
  // The screen index is set only when the restored entry differs from the initial 0, so entries 0
  // and -1 make no call.
  struct Case {
    std::optional<std::string> saved;  // hive line value, nullopt: absent
    int index;
    const char* property;  // the screen index set, or nullptr
    std::optional<std::string> written;
  } cases[] = {
      {std::nullopt, 0, nullptr, std::nullopt},
      {"\"0\"", 0, nullptr, "0"},
      {"\"\"", 0, nullptr, ""},
      {"\"abc\"", 0, nullptr, "abc"},
      {"\"1\"", 1, "1", "1"},
      {"\" +1\"", 1, "1", "1"},
      {"\"5\"", 1, "1", "1"},
      {"\"$1\"", 1, "1", "1"},
      {"\"-1\"", -1, nullptr, "-1"},
      {"\"-7\"", -1, nullptr, "-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved.value_or("absent"));
    // writeHive truncates the file, so each case starts with only its own line, or with an empty
    // key.
    if (c.saved)
      writeHive({"\"Monitor_Index\"=" + *c.saved});
    else
      writeHive({});
    start();
    EXPECT_EQ(form->RgMonitor->itemIndex(), c.index);
    auto set = engine.linesWith("screen_index");
    if (c.property)
      EXPECT_EQ(set, Lines{std::string("source#1.SetProperty(device::capture.screen_index, ") +
                           c.property + ")"});
    else
      EXPECT_TRUE(set.empty());
    // The stored text is left exactly as it was, even when it is not a number, so restoring never
    // rewrites Monitor_Index.
    EXPECT_EQ(stored(u"Monitor_Index"), c.written);
    EXPECT_TRUE(boxes.empty());
    end();
    // Resetting the fake restarts object numbering, which is why every case expects source#1.
    engine.reset();
  }
}

// A value of another type makes AccessSetting raise "Invalid data type for 'Monitor_Index'". The
// error is shown, but start-up and showing go on.
TEST_F(Window, ANumberValueUnderMonitorIndexIsReportedAndTheWindowStillShows) {
  writeHive({"\"Monitor_Index\"=dword:00000001"});
  start();
  // A message ending in a quote gets no full stop: the quote sorts before ".".
  EXPECT_EQ(boxes, Lines{"error: Invalid data type for 'Monitor_Index'"});
  EXPECT_TRUE(form->widget()->isVisible());
  EXPECT_EQ(engine.linesWith("StartObject").size(), 2u) << "the steps before it ran";
}

// The format lists: what is listed, selected, applied and saved for a given output and store.
struct FormatCase {
  const char* name;
  int video, audio;               // formats the output offers
  const char* current;            // the output's current video format name
  std::vector<std::string> hive;  // stored values
  int vfIndex, afIndex;           // selections after start
  // The cases with a selection of -1 pair it with "empty record", which is how the fake logs a
  // format that selects nothing.
  const char* appliedVideo;       // SetVideoFormat's format when shown
  const char* appliedAudio;       // SetAudioFormat's format while created
  const char* savedVideo;
  const char* savedAudio;
  const char* box = nullptr;  // an error shown at start
};

// Each FormatCase runs once, on a fresh fixture and store.
class FormatLists : public WindowTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatLists, FillRestoreApplyAndSave) {
  const FormatCase& c = GetParam();
  engine.script().videoFormats = fakes::videoFormats(c.video);
  engine.script().audioFormats = fakes::audioFormats(c.audio);
  // Restores the default script's current name first, so a case that gives none never inherits one
  // from an earlier run.
  engine.script().currentVideoName = fakes::Script{}.currentVideoName;
  if (c.current) engine.script().currentVideoName = QString(c.current).toStdU16String();
  writeHive(c.hive);
  start();
  // At most one box is expected, and only when the case names its error.
  EXPECT_EQ(boxes, c.box ? Lines{std::string("error: ") + c.box} : Lines{});
  EXPECT_EQ(form->comboBoxVF->count(), c.video);
  EXPECT_EQ(form->comboBoxAF->count(), c.audio);
  // A list is enabled only when the output offers at least one format.
  EXPECT_EQ(form->comboBoxVF->enabled(), c.video > 0);
  EXPECT_EQ(form->comboBoxAF->enabled(), c.audio > 0);
  EXPECT_EQ(form->comboBoxVF->itemIndex(), c.vfIndex);
  EXPECT_EQ(form->comboBoxAF->itemIndex(), c.afIndex);
  EXPECT_EQ(engine.linesWith("SetVideoFormat"),
            Lines{std::string("renderer#1.SetVideoFormat(1, ") + c.appliedVideo + ")"});
  EXPECT_EQ(engine.linesWith("SetAudioFormat"),
            Lines{std::string("renderer#1.SetAudioFormat(1, ") + c.appliedAudio + ")"});
  // The stored indices are the decimal text of the final selections, "-1" included.
  EXPECT_EQ(stored(u"VideoFormatCH1"), c.savedVideo);
  EXPECT_EQ(stored(u"AudioFormatCH1"), c.savedAudio);
}

// The worked cases: an empty current video name leaves the video list unselected, even with "2"
// stored. A stored audio "0" is restored as 1, and with a single audio format the default 1 is out
// of range and gives -1. "wide" falls back to video 0, and 9 lies outside three entries and gives
// -1. A stored "-1" is restored as -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatLists,
    ::testing::Values(
        FormatCase{"first_run", 3, 3, nullptr, {}, 0, 1, "640x360", "44200 Hz", "0", "1"},
        FormatCase{"restored",
                   3,
                   3,
                   nullptr,
                   {"\"VideoFormatCH1\"=\"2\"", "\"AudioFormatCH1\"=\"2\""},
                   2,
                   2,
                   "672x378",
                   "44300 Hz",
                   "2",
                   "2"},
        FormatCase{"empty_current_name",
                   3,
                   3,
                   "",
                   {"\"VideoFormatCH1\"=\"2\""},
                   -1,
                   1,
                   "empty record",
                   "44200 Hz",
                   "-1",
                   "1"},
        FormatCase{
            "no_video_formats", 0, 3, nullptr, {}, -1, 1, "empty record", "44200 Hz", "-1", "1"},
        FormatCase{
            "no_audio_formats", 3, 0, nullptr, {}, 0, -1, "640x360", "empty record", "0", "-1"},
        FormatCase{"saved_audio_0_becomes_1",
                   3,
                   3,
                   nullptr,
                   {"\"AudioFormatCH1\"=\"0\""},
                   0,
                   1,
                   "640x360",
                   "44200 Hz",
                   "0",
                   "1"},
        FormatCase{
            "one_audio_format", 3, 1, nullptr, {}, 0, -1, "640x360", "empty record", "0", "-1"},
        FormatCase{"video_not_a_number",
                   3,
                   3,
                   nullptr,
                   {"\"VideoFormatCH1\"=\"wide\""},
                   0,
                   1,
                   "640x360",
                   "44200 Hz",
                   "0",
                   "1"},
        FormatCase{"saved_outside_lists",
                   3,
                   3,
                   nullptr,
                   {"\"VideoFormatCH1\"=\"9\"", "\"AudioFormatCH1\"=\"9\""},
                   -1,
                   -1,
                   "empty record",
                   "empty record",
                   "-1",
                   "-1"},
        FormatCase{"saved_none",
                   3,
                   3,
                   nullptr,
                   {"\"VideoFormatCH1\"=\"-1\"", "\"AudioFormatCH1\"=\"-1\""},
                   -1,
                   -1,
                   "empty record",
                   "empty record",
                   "-1",
                   "-1"},
        // Restoring the video choice catches the error and selects entry 0, but the read after
        // the audio format is applied reports it; the video format saved at show repairs it.
        FormatCase{"video_setting_of_another_type",
                   3,
                   3,
                   nullptr,
                   {"\"VideoFormatCH1\"=dword:00000002"},
                   0,
                   1,
                   "640x360",
                   "44200 Hz",
                   "0",
                   "1",
                   "Invalid data type for 'VideoFormatCH1'"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pick applies the format and stores it at once. Picking video 2 also stores 672x378 as its
// width and height.
TEST_F(Window, PickingFormatsAppliesAndSavesAtOnce) {
  start();
  engine.clearLog();
  pick(form->comboBoxVF, 2);
  pick(form->comboBoxAF, 0);
  EXPECT_EQ(engine.log(), (Lines{
                              "renderer#1.VideoFormatAt(1, 2)",
                              "renderer#1.SetVideoFormat(1, 672x378)",
                              "renderer#1.AudioFormatAt(1, 0)",
                              "renderer#1.SetAudioFormat(1, 44100 Hz)",
                          }));
  EXPECT_EQ(stored(u"VideoFormatCH1"), "2");
  EXPECT_EQ(stored(u"Playlist1X"), "672");
  EXPECT_EQ(stored(u"Playlist1Y"), "378");
  EXPECT_EQ(stored(u"AudioFormatCH1"), "0");
  // The next start restores both, except that audio entry 0 becomes 1.
  end();
  engine.clearLog();
  start();
  EXPECT_EQ(form->comboBoxVF->itemIndex(), 2);
  // Audio 0 comes back as 1, as in the saved_audio_0_becomes_1 case.
  EXPECT_EQ(form->comboBoxAF->itemIndex(), 1);
}

// The card list: which devices are listed, and which one is preselected.
struct CardCase {
  const char* name;
  std::vector<std::u16string> devices;
  const char16_t* playCard;  // stored, or nullptr
  std::vector<std::string> listed;
  int selected;
};

class CardList : public WindowTest, public ::testing::WithParamInterface<CardCase> {};

// The saved card is written through the store before start, as a user's earlier choice would be.
TEST_P(CardList, ListsAndPreselects) {
  const CardCase& c = GetParam();
  engine.script() = standardScript();
  engine.script().renderers = c.devices;
  if (c.playCard) save(u"PlayCard", c.playCard);
  start();
  std::vector<std::string> listed;
  for (int i = 0; i < form->ComboBoxRenderer->count(); ++i)
    listed.push_back(form->ComboBoxRenderer->itemText(i).toStdString());
  EXPECT_EQ(listed, c.listed);
  EXPECT_EQ(form->ComboBoxRenderer->itemIndex(), c.selected);
  // RendererCount counts every device the output reports, including those left out of the list.
  EXPECT_EQ(RendererCount, static_cast<int>(c.devices.size()));
  EXPECT_EQ(engine.linesWith("renderer#2"), Lines{}) << "no card object until the user picks";
  // Device names are read only when there are more than two devices. With up to two, the list
  // holds only "Nenhuma", as the cases "one" and "two" expect.
  EXPECT_EQ(engine.linesWith("DeviceAt").size(), c.devices.size() > 2 ? c.devices.size() : 0u);
}

// Two device names are left out of the list only on an exact, case-sensitive match, so other
// spellings stay listed. The cases also fix the preselection: a saved name that is found nowhere
// keeps entry 0, while a saved name of a left-out device gives -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CardList,
    ::testing::Values(
        CardCase{"none", {}, nullptr, {"Nenhuma"}, 0},
        CardCase{"one", {u"NDI Renderer"}, nullptr, {"Nenhuma"}, 0},
        CardCase{"two", {u"NDI Renderer", u"DeckLink Mini"}, u"DeckLink Mini", {"Nenhuma"}, 0},
        CardCase{"three_with_webrtc",
                 {u"NDI Renderer", u"WebRTC", u"DeckLink Mini"},
                 nullptr,
                 {"Nenhuma", "DeckLink Mini"},
                 0},
        CardCase{"names_excluded_only_exactly",
                 {u"NDI Renderer", u"NDI renderer", u"webrtc", u"Card"},
                 nullptr,
                 {"Nenhuma", "NDI renderer", "webrtc", "Card"},
                 0},
        CardCase{"saved_card_preselected",
                 {u"NDI Renderer", u"Display 2", u"Display 3"},
                 u"Display 3",
                 {"Nenhuma", "Display 2", "Display 3"},
                 2},
        CardCase{"saved_card_in_other_case_is_not_matched",
                 {u"NDI Renderer", u"Display 2", u"Display 3"},
                 u"display 3",
                 {"Nenhuma", "Display 2", "Display 3"},
                 0},
        CardCase{"saved_card_matches_first_entry_ignoring_case",
                 {u"NDI Renderer", u"CARD", u"Card"},
                 u"Card",
                 {"Nenhuma", "CARD", "Card"},
                 1},
        CardCase{
            "saved_card_missing", {u"NDI Renderer", u"A", u"B"}, u"Z", {"Nenhuma", "A", "B"}, 0},
        // A saved name of a device that is left out is still looked for, and found nowhere.
        CardCase{"saved_card_is_left_out",
                 {u"NDI Renderer", u"Display 2", u"Display 3"},
                 u"NDI Renderer",
                 {"Nenhuma", "Display 2", "Display 3"},
                 -1},
        CardCase{"saved_card_is_left_out_but_listed_in_other_case",
                 {u"WebRTC", u"NDI Renderer", u"ndi renderer"},
                 u"NDI Renderer",
                 {"Nenhuma", "ndi renderer"},
                 -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Three devices make the list "Nenhuma", "Display 2", "Display 3"; the first device is left out.
class Cards : public WindowTest {
 protected:
  Cards() {
    engine.script() = standardScript();
    engine.script().renderers = {u"NDI Renderer", u"Display 2", u"Display 3"};
  }
};

// The first pick creates a second renderer, turns rate control on, chooses the device and starts
// it on the source. It then applies the lists' current selections, video 0 and audio 1, and stores
// them with the card's name.
TEST_F(Cards, PickSwitchAndLeaveTheCard) {
  start();
  engine.clearLog();
  pick(form->ComboBoxRenderer, 1);
  EXPECT_EQ(engine.log(), (Lines{
                              "create renderer#2",
                              "renderer#2.SetProperty(rate-control, true)",
                              "renderer#2.ChooseDevice(renderer, Display 2, 0)",
                              "renderer#2.StartObject(source#1)",
                              "renderer#2.VideoFormatAt(1, 0)",
                              "renderer#2.SetVideoFormat(1, 640x360)",
                              "renderer#2.AudioFormatAt(1, 1)",
                              "renderer#2.SetAudioFormat(1, 44200 Hz)",
                          }));
  EXPECT_EQ(stored(u"PlayCard"), "Display 2");
  EXPECT_EQ(stored(u"VideoFormatCH1"), "0");
  EXPECT_EQ(stored(u"AudioFormatCH1"), "1");

  // Another card: the same object chooses the new device.
  engine.clearLog();
  // A second card reuses the existing object: no create call is made, only a new ChooseDevice.
  pick(form->ComboBoxRenderer, 2);
  EXPECT_EQ(engine.linesWith("create"), Lines{});
  EXPECT_EQ(engine.linesWith("ChooseDevice"),
            Lines{"renderer#2.ChooseDevice(renderer, Display 3, 0)"});
  EXPECT_EQ(stored(u"PlayCard"), "Display 3");

  // Formats now go to the card.
  engine.clearLog();
  pick(form->comboBoxVF, 1);
  EXPECT_EQ(engine.linesWith("SetVideoFormat"), Lines{"renderer#2.SetVideoFormat(1, 656x369)"});

  // "Nenhuma" closes the card; the lists act on the NDI output again.
  engine.clearLog();
  pick(form->ComboBoxRenderer, 0);
  // "Nenhuma" closes and destroys the card object and stores "0" as the card. The format lists
  // then act on renderer#1 again.
  EXPECT_EQ(engine.log(), (Lines{"renderer#2.CloseObject()", "destroy renderer#2"}));
  EXPECT_EQ(stored(u"PlayCard"), "0");
  engine.clearLog();
  pick(form->comboBoxVF, 2);
  EXPECT_EQ(engine.linesWith("SetVideoFormat"), Lines{"renderer#1.SetVideoFormat(1, 672x378)"});

  // The next card pick makes a new object.
  engine.clearLog();
  pick(form->ComboBoxRenderer, 1);
  // Object numbering keeps counting, so the new card is renderer#3 rather than a reuse of #2.
  EXPECT_EQ(engine.log().front(), "create renderer#3");
}

// Even with no card open, "Nenhuma" creates an object only to close and destroy it.
TEST_F(Cards, NenhumaWithoutACardCreatesAndClosesAnObject) {
  start();
  engine.clearLog();
  pick(form->ComboBoxRenderer, 0);
  EXPECT_EQ(engine.log(),
            (Lines{"create renderer#2", "renderer#2.CloseObject()", "destroy renderer#2"}));
  EXPECT_EQ(stored(u"PlayCard"), "0");
}

// When the card object lacks the interface, a plain box is shown once and the device is not
// chosen. The formats are still applied to the card and the card's name is still stored.
TEST_F(Cards, AFailingCardShowsItsBoxOnceAndTheFormatsStillApply) {
  engine.script().lacks["renderer#2"] = {"IMProps"};
  start();
  engine.clearLog();
  pick(form->ComboBoxRenderer, 2);
  EXPECT_EQ(
      boxes,
      Lines{"plain: Não foi possível inicializar a placa decklink I: \r\nInterface not supported"});
  EXPECT_EQ(engine.linesWith("ChooseDevice"), Lines{}) << "the device is not chosen";
  EXPECT_EQ(engine.linesWith("SetVideoFormat"), Lines{"renderer#2.SetVideoFormat(1, 640x360)"});
  EXPECT_EQ(engine.linesWith("SetAudioFormat"), Lines{"renderer#2.SetAudioFormat(1, 44200 Hz)"});
  EXPECT_EQ(stored(u"PlayCard"), "Display 3");
}

// A failed creation shows the system's message for the error and stops the pick there: nothing is
// stored and nothing else is logged.
TEST_F(Cards, AnErrorCreatingTheCardEndsThePick) {
  engine.script().failCreate["renderer#2"] = com::E_OUTOFMEMORY;
  start();
  engine.clearLog();
  pick(form->ComboBoxRenderer, 1);
  EXPECT_EQ(boxes, Lines{"error: Not enough memory resources are available to complete this "
                         "operation."});
  EXPECT_EQ(stored(u"PlayCard"), std::nullopt);
  EXPECT_EQ(engine.log(), Lines{"create renderer#2 failed"});
}

// The missing format interface ends window creation at that step: the format lists stay empty and
// the card list is never filled.
TEST_F(Window, AFailingStepEndsFormCreateAndTheWindowStillShows) {
  engine.script().lacks["renderer#1"] = {"IMFormatControl"};
  start();
  EXPECT_EQ(boxes, Lines{"error: Interface not supported."});
  EXPECT_EQ(form->comboBoxVF->count(), 0);
  EXPECT_EQ(engine.linesWith("CountDevices"), Lines{}) << "the card list is skipped";
  EXPECT_TRUE(form->widget()->isVisible());
  // Showing starts what exists; with no format target nothing is applied or saved.
  EXPECT_EQ(engine.linesWith("StartObject"),
            (Lines{"source#1.StartObject(source#1)", "renderer#1.StartObject(source#1)"}));
  // With no format target, showing stores no video format.
  EXPECT_EQ(stored(u"VideoFormatCH1"), std::nullopt);
}

// No engine module at all: the first creation fails, the error is shown once, the window runs,
// and nothing the user saved is overwritten.
TEST(WindowWithoutEngine, ShowsWhyAndKeepsRunning) {
  // This test sets up its own store and engine module path without the fixture, so the start can
  // fail before any engine object exists.
  QTemporaryDir dir;
  const std::string hive = dir.filePath("registry.reg").toStdString();
  ::setenv("LUMAVEX_REGISTRY", hive.c_str(), 1);
  ::setenv("LUMAVEX_ENGINE_MODULE", (dir.path() + "/missing-engine.so").toUtf8().constData(), 1);
  // Values are stored before start to check that the failed start overwrites neither of them.
  settings::AccessSetting(u"escrever", u"VideoFormatCH1", u"3");
  settings::AccessSetting(u"escrever", u"Monitor_Index", u"1");
  std::vector<std::string> boxes;
  toolkit::Application::setMessageBoxHook(
      [&](toolkit::Application::BoxKind, const QString&, const QString& text) {
        boxes.push_back(text.toStdString());
      });
  auto form = program::createMainWindow();
  program::showMainWindow(*form);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].rfind("Class not registered. The media engine could not be loaded: ", 0), 0u)
      << boxes[0];
  EXPECT_TRUE(form->widget()->isVisible());
  EXPECT_EQ(form->comboBoxVF->count(), 0);
  EXPECT_EQ(form->ComboBoxRenderer->count(), 1);
  // The monitor list is still restored from the store without an engine, and no screen index is
  // sent.
  EXPECT_EQ(form->RgMonitor->itemIndex(), 1) << "the saved monitor is still shown";
  EXPECT_EQ(settings::AccessSetting(u"ler", u"VideoFormatCH1", u""), u"3");
  EXPECT_EQ(settings::AccessSetting(u"ler", u"Monitor_Index", u""), u"1");

  // Controls that need the engine say so; a resize needs nothing.
  boxes.clear();
  form->widget()->showNormal();
  // The loopback click needs the source and shows why it cannot switch. The resize that follows
  // adds no box, so exactly one is expected.
  QTest::mouseClick(form->ChkExtAudio->widget(), Qt::LeftButton, {}, QPoint(6, 8));
  form->setClientSize(500, 400);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0],
            "The capture source is not available, so switching the loopback sound is not "
            "possible.");
  boxes.clear();
  auto* renderers = static_cast<QComboBox*>(form->ComboBoxRenderer->widget());
  // Emits the activation directly, without pick's enabled check, and expects the creation error
  // again.
  emit renderers->activated(0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].rfind("Class not registered", 0), 0u);

  // Cleans up by hand, since there is no fixture destructor to do it.
  program::shutdown(std::move(form));
  toolkit::Application::setMessageBoxHook(nullptr);
  ::unsetenv("LUMAVEX_ENGINE_MODULE");
  ::unsetenv("LUMAVEX_REGISTRY");
}

}  // namespace

int main(int argc, char** argv) {
  // The offscreen platform lets widgets be created and shown without a display; it must be set
  // before the QApplication is built.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The apartment is created before any test and lasts for the whole run.
  com::Apartment apartment;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
