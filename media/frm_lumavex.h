// The main window: its controls, the pipeline steps and the event handlers.
//
// The window builds and drives the media pipeline through the engine's interfaces (sdk.h). The
// layout, FormCreate and FormShow are defined with the program (app/); the steps and handlers of
// the pipeline are defined here, one file per concern: capture and preview, NDI output and
// formats, card output. Everything runs on the GUI thread.
#pragma once

#include <cstdint>
#include <string>

#include "media/sdk.h"
#include "platform/toolkit/toolkit.h"

class TFrmLumavex : public toolkit::Form {
 public:
  // Builds the window and its controls with their layout; runs no handler.
  TFrmLumavex();

  // Controls, owned by the window.
  toolkit::Panel* panelPreview;
  toolkit::Panel* PanelBottom;
  toolkit::CheckBox* checkBoxVideo;
  toolkit::CheckBox* ChkExtAudio;
  toolkit::ComboBox* comboBoxVF;
  toolkit::ComboBox* comboBoxAF;
  toolkit::ComboBox* ComboBoxRenderer;
  toolkit::Label* Label43;
  toolkit::Label* Label44;
  toolkit::Label* Label18;
  toolkit::RadioGroup* RgMonitor;

  void FormCreate();
  void panelPreviewResize();
  void checkBoxVideoClick();
  void ChkExtAudioClick();
  void FormShow();
  void FillVideoFormats();
  void FillAudioFormats();
  void FormatAudioCH1();
  void FormatVideoCH1();
  void StartOutput();
  void ComboBoxRendererChange();
  void comboBoxVFChange();
  void comboBoxAFChange();
  void SetFormats();
  void RgMonitorClick();

  // The steps FormCreate and FormShow run, kept beside the handlers of their concern.
  void SourceSetUp();       // capture source and preview, while the window is created
  void SourceStart();       // while the window is shown
  void MonitorRestore();    // last step of showing
  void NdiRendererSetUp();  // while the window is created
  void NdiRendererStart();  // while the window is shown, after the source has started
  void ListCards();         // last step of creation

 private:
  std::unique_ptr<toolkit::Panel> ownPanelPreview_, ownPanelBottom_;
  std::unique_ptr<toolkit::CheckBox> ownCheckBoxVideo_, ownChkExtAudio_;
  std::unique_ptr<toolkit::ComboBox> ownComboBoxVF_, ownComboBoxAF_, ownComboBoxRenderer_;
  std::unique_ptr<toolkit::Label> ownLabel43_, ownLabel44_, ownLabel18_;
  std::unique_ptr<toolkit::RadioGroup> ownRgMonitor_;
};

// The window's module: the one main window, and the pipeline's references and values. All start
// empty; the steps above set them; ReleasePipeline empties them at the end of the program.
extern TFrmLumavex* FrmLumavex;
extern com::Ref<media::IMDeviceChooser> CaptureSource;
extern com::Ref<media::IMPreviewControl> CapturePreview;
extern com::Ref<media::IMDeviceChooser> NdiRenderer;
extern com::Ref<media::IMDeviceChooser> CardRenderer;
extern com::Ref<media::IMObject> CaptureObject;
extern com::Ref<media::IMFormatControl> OutputFormats;
extern com::Ref<media::IMFormatControl> SecondaryFormats;
extern std::int32_t RendererCount;
extern std::u16string CardRendererName;

// Releases the references in the order the program ends with: CaptureSource, CapturePreview,
// NdiRenderer, CardRenderer, CaptureObject, OutputFormats, SecondaryFormats; then empties
// CardRendererName. An object ends with its last reference.
void ReleasePipeline();
