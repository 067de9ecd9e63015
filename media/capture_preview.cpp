// Capture source and preview: set-up while the window is created, start while it is shown, the
// saved monitor restored last, and the handlers of the preview, loopback, monitor and panel.
//
// When set-up failed (no engine), the window has already shown why: start-up steps then skip the
// source quietly, and a control the user works raises a sentence saying what is missing.
#include "media/pipeline.h"

using media::IMObject;
using media::IMPreviewControl;
using media::IMProps;

namespace {
void requireSource(bool present, const char* action) {
  if (!present)
    throw std::runtime_error(std::string("The capture source is not available, so ") + action +
                             " is not possible");
}
}  // namespace

void TFrmLumavex::SourceSetUp() {
  CaptureSource = com::createInstance<media::IMDeviceChooser>(media::CLSID_MCaptureSource);
  CaptureSource->ChooseDevice(u"video", u"Medialooks DXGI/DX11 ScreenCapture", 0);
  auto props = com::queryInterface<IMProps>(CaptureSource, "CaptureSource");
  props->SetProperty(u"device::capture.show_clicks", u"false");
  props->SetProperty(u"device::capture.highlight_mouse", u"hide");
  props->SetProperty(u"device::capture.show_mouse", u"hide");
  CaptureObject = com::queryInterface<IMObject>(CaptureSource, "CaptureSource");
  CapturePreview = com::queryInterface<IMPreviewControl>(CaptureSource, "CaptureSource");
  CapturePreview->BindPreviewWindow(0, panelPreview->handle());
  CapturePreview->EnablePreview(0, 0, 1);
}

void TFrmLumavex::SourceStart() {
  if (!CaptureSource) return;
  auto object = com::queryInterface<IMObject>(CaptureSource, "CaptureSource");
  object->StartObject(CaptureSource.get());
}

void TFrmLumavex::MonitorRestore() {
  RgMonitor->setItemIndex(pipeline::readNumberSetting(u"Monitor_Index", u"0", 0));
}

void TFrmLumavex::checkBoxVideoClick() {
  requireSource(bool(CapturePreview), "switching the preview");
  CapturePreview->EnablePreview(0, 1, checkBoxVideo->checked() ? 1 : 0);
}

void TFrmLumavex::ChkExtAudioClick() {
  requireSource(bool(CaptureSource), "switching the loopback sound");
  if (ChkExtAudio->checked())
    CaptureSource->ChooseDevice(u"ext_audio", u"PC Sounds (Loopback)", 0);
  else
    CaptureSource->ChooseDevice(u"ext_audio", u"<No External Audio>", 0);
}

void TFrmLumavex::RgMonitorClick() {
  // Without a source the choice is still kept, so it applies at the next start.
  if (CaptureSource) {
    auto props = com::queryInterface<IMProps>(CaptureSource, "CaptureSource");
    props->SetProperty(u"device::capture.screen_index", RgMonitor->itemIndex() == 0 ? u"0" : u"1");
  }
  pipeline::writeNumberSetting(u"Monitor_Index", RgMonitor->itemIndex());
}

void TFrmLumavex::panelPreviewResize() {
  if (!CapturePreview) return;
  CapturePreview->BindPreviewWindow(0, panelPreview->handle());
}
