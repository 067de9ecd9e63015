// The window's module-level pipeline state and the helpers the steps share.
#include "media/pipeline.h"

// The references are empty until the pipeline's steps fill them, and ReleasePipeline empties them
// again.
TFrmLumavex* FrmLumavex = nullptr;
com::Ref<media::IMDeviceChooser> CaptureSource;
com::Ref<media::IMPreviewControl> CapturePreview;
com::Ref<media::IMDeviceChooser> NdiRenderer;
com::Ref<media::IMDeviceChooser> CardRenderer;
com::Ref<media::IMObject> CaptureObject;
com::Ref<media::IMFormatControl> OutputFormats;
com::Ref<media::IMFormatControl> SecondaryFormats;
std::int32_t RendererCount = 0;
std::u16string CardRendererName;

// Ref::reset releases only a reference that is held, so this can run more than once, or before
// anything was set up, without effect.
void ReleasePipeline() {
  CaptureSource.reset();
  CapturePreview.reset();
  NdiRenderer.reset();
  CardRenderer.reset();
  CaptureObject.reset();
  OutputFormats.reset();
  SecondaryFormats.reset();
  CardRendererName.clear();
}

namespace pipeline {

// Every read goes through settings::AccessSetting with the action "ler", and the store is given
// the caller's default text.
std::u16string readSetting(const char16_t* name, const char16_t* fallbackText) {
  return settings::AccessSetting(u"ler", name, fallbackText);
}

std::int32_t readNumberSetting(const char16_t* name, const char16_t* defaultText,
                               std::int32_t fallback) {
  // The stored text, or the default text, is handed with the caller's fallback to
  // settings::readNumber.
  return settings::readNumber(readSetting(name, defaultText), fallback);
}

void writeSetting(const char16_t* name, const std::u16string& value) {
  settings::AccessSetting(u"escrever", name, value);
}

void writeNumberSetting(const char16_t* name, std::int32_t value) {
  // The number is stored as its decimal text, so readNumberSetting reads it back from the same
  // kind of text.
  writeSetting(name, settings::decimalText(value));
}

std::u16string toWide(const QString& text) {
  return text.toStdU16String();
}
QString fromWide(const std::u16string& text) {
  return QString::fromStdU16String(text);
}

}  // namespace pipeline
