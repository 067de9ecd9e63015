// NDI output and the output formats: the NDI renderer's set-up and start, the two format lists
// filled from the output and restored from the settings, and applying a picked format.
//
// Both lists act on OutputFormats, the NDI renderer's formats until a card takes them over.
#include <cstring>

#include "media/pipeline.h"

using media::AudioFormatRecord;
using media::IMFormatControl;
using media::IMObject;
using media::VideoFormatRecord;

void TFrmLumavex::NdiRendererSetUp() {
  NdiRenderer = com::createInstance<media::IMDeviceChooser>(media::CLSID_MRenderer);
  NdiRenderer->ChooseDevice(u"renderer", u"NDI renderer", 0);
  NdiRenderer->ChooseDevice(u"renderer::line-out", u" CORDALIS-Screen-Capture", 0);
  OutputFormats = com::queryInterface<IMFormatControl>(NdiRenderer, "NdiRenderer");
}

void TFrmLumavex::NdiRendererStart() {
  if (!NdiRenderer) return;  // set-up failed and was reported
  auto object = com::queryInterface<IMObject>(NdiRenderer, "NdiRenderer");
  object->StartObject(CaptureObject.get());
}

void TFrmLumavex::FillVideoFormats() {
  comboBoxVF->clear();
  if (!OutputFormats) throw std::runtime_error("The output's formats are not available");
  std::int32_t count = 0;
  OutputFormats->CountVideoFormats(media::kFormatOutput, &count);
  if (count <= 0) {
    comboBoxVF->setEnabled(false);
    return;
  }
  comboBoxVF->setEnabled(true);
  VideoFormatRecord record{};
  for (std::int32_t i = 0; i < count; ++i) {
    std::u16string name;
    OutputFormats->VideoFormatAt(media::kFormatOutput, i, &record, &name);
    comboBoxVF->addItem(pipeline::fromWide(name));
  }
  try {
    std::int32_t index = 0;
    std::u16string details, current;
    OutputFormats->GetVideoFormat(media::kFormatOutput, &record, &index, &details, &current);
    if (current.empty()) return;
    comboBoxVF->setItemIndex(pipeline::readNumberSetting(u"VideoFormatCH1", u"", 0));
  } catch (...) {
    if (comboBoxVF->count() > 0) comboBoxVF->setItemIndex(0);
  }
}

void TFrmLumavex::FillAudioFormats() {
  comboBoxAF->clear();
  if (!OutputFormats) throw std::runtime_error("The output's formats are not available");
  std::int32_t count = 0;
  OutputFormats->CountAudioFormats(media::kFormatOutput, &count);
  if (count <= 0) {
    comboBoxAF->setEnabled(false);
  } else {
    comboBoxAF->setEnabled(true);
    AudioFormatRecord record{};
    for (std::int32_t i = 0; i < count; ++i) {
      std::u16string name;
      OutputFormats->AudioFormatAt(media::kFormatOutput, i, &record, &name);
      comboBoxAF->addItem(pipeline::fromWide(name));
    }
    comboBoxAF->setItemIndex(pipeline::readNumberSetting(u"AudioFormatCH1", u"", 1));
    // The first audio entry is never the one restored: a saved 0 becomes 1.
    if (comboBoxAF->itemIndex() == 0) comboBoxAF->setItemIndex(1);
  }
  FormatAudioCH1();
}

void TFrmLumavex::FormatVideoCH1() {
  // Without an output nothing is applied, and the saved choice is kept as it is.
  if (!OutputFormats) return;
  VideoFormatRecord record{};
  const std::int32_t index = comboBoxVF->itemIndex();
  std::u16string name;
  OutputFormats->VideoFormatAt(media::kFormatOutput, index, &record, &name);
  OutputFormats->SetVideoFormat(media::kFormatOutput, &record);
  pipeline::writeNumberSetting(u"VideoFormatCH1", index);
  std::int32_t x = 0, y = 0;
  static_assert(offsetof(VideoFormatRecord, width) == 8 &&
                offsetof(VideoFormatRecord, height) == 12);
  std::memcpy(&x, reinterpret_cast<const char*>(&record) + 8, sizeof x);
  std::memcpy(&y, reinterpret_cast<const char*>(&record) + 12, sizeof y);
  pipeline::writeNumberSetting(u"Playlist1X", x);
  pipeline::writeNumberSetting(u"Playlist1Y", y);
  SetFormats();
}

void TFrmLumavex::FormatAudioCH1() {
  if (!OutputFormats) return;
  AudioFormatRecord record{};
  const std::int32_t index = comboBoxAF->itemIndex();
  std::u16string name;
  OutputFormats->AudioFormatAt(media::kFormatOutput, index, &record, &name);
  OutputFormats->SetAudioFormat(media::kFormatOutput, &record);
  pipeline::writeNumberSetting(u"AudioFormatCH1", index);
  SetFormats();
}

void TFrmLumavex::comboBoxVFChange() {
  FormatVideoCH1();
}

void TFrmLumavex::comboBoxAFChange() {
  FormatAudioCH1();
}

void TFrmLumavex::SetFormats() {
  // The saved formats go to a second output when one is bound; none is, so this ends after the
  // read.
  std::int32_t video = pipeline::readNumberSetting(u"VideoFormatCH1", u"0", 0);
  if (video <= 1) video = 1;
  if (!SecondaryFormats) return;
  VideoFormatRecord videoRecord{};
  std::u16string name;
  SecondaryFormats->VideoFormatAt(media::kFormatInput, video, &videoRecord, &name);
  SecondaryFormats->SetVideoFormat(media::kFormatOutput, &videoRecord);
  const std::int32_t audio = pipeline::readNumberSetting(u"AudioFormatCH1", u"", 0);
  AudioFormatRecord audioRecord{};
  SecondaryFormats->AudioFormatAt(media::kFormatOutput, audio, &audioRecord, &name);
  audioRecord.bitsPerSample = 16;
  SecondaryFormats->SetAudioFormat(media::kFormatOutput, &audioRecord);
}
