// The main window's layout and its two start-up events.
#include "media/frm_lumavex.h"

#include "app/icon.h"
#include "platform/fpu/fpu.h"

namespace {
// Background colour of the whole form; the bottom panel sets no colour of its own.
const QColor kWindowColor(36, 41, 48);
// Fill of the preview panel, the same blue the icon's screen gradient ends on.
const QColor kPreviewColor(0, 88, 143);
}  // namespace

TFrmLumavex::TFrmLumavex() : toolkit::Form("FrmLumavex") {
  setCaption(QStringLiteral("Lumavex"));
  setClientSize(451, 343);
  setColor(kWindowColor);
  setFont(QStringLiteral("Tahoma"), 11);
  setResizable(true);
  setIcon(lumavexIcon(128));

  // The form owns each control through a unique_ptr member, and the plain pointer field beside it
  // is what the rest of the form uses, so the two must be set together.
  ownPanelPreview_ = std::make_unique<toolkit::Panel>("panelPreview", this);
  panelPreview = ownPanelPreview_.get();
  panelPreview->setBounds(0, 0, 451, 248);
  panelPreview->setColor(kPreviewColor);
  panelPreview->setFontColor(Qt::black);
  panelPreview->setTabOrder(0);

  ownPanelBottom_ = std::make_unique<toolkit::Panel>("PanelBottom", this);
  PanelBottom = ownPanelBottom_.get();
  // The bottom panel starts where the preview ends: 248 + 95 = 343, the client height.
  PanelBottom->setBounds(0, 248, 451, 95);
  PanelBottom->setTabOrder(1);
  PanelBottom->setAlign(toolkit::Align::Bottom);
  // With the bottom panel docked and the preview filling the rest, resizing grows only the
  // preview.
  panelPreview->setAlign(toolkit::Align::Client);

  // Builds one check box on the bottom panel at x 16 with a 97x17 box, stores ownership in `own`
  // and gives back the plain pointer; the two rows are at 9 and 25.
  auto checkBox = [this](std::unique_ptr<toolkit::CheckBox>& own, const char* name,
                         const QString& caption, int top, bool ticked, int tab) {
    own = std::make_unique<toolkit::CheckBox>(name, PanelBottom);
    own->setBounds(16, top, 97, 17);
    own->setCaption(caption);
    own->setChecked(ticked);
    own->setTabOrder(tab);
    return own.get();
  };
  checkBoxVideo =
      checkBox(ownCheckBoxVideo_, "checkBoxVideo", QStringLiteral("Video Preview"), 9, true, 0);
  ChkExtAudio =
      checkBox(ownChkExtAudio_, "ChkExtAudio", QStringLiteral("Audio LoopBack"), 25, false, 1);

  ownRgMonitor_ = std::make_unique<toolkit::RadioGroup>("RgMonitor", PanelBottom);
  RgMonitor = ownRgMonitor_.get();
  RgMonitor->setBounds(131, 5, 105, 57);
  RgMonitor->setCaption(QStringLiteral("monitor"));
  RgMonitor->setItems({QStringLiteral("Primário"), QStringLiteral("Secundário")});
  // Tab positions across the bottom panel run 0 and 1 for the check boxes, 2 to 4 for the lists
  // and 5 for this group; applyTabOrder applies them once all exist.
  RgMonitor->setTabOrder(5);

  auto label = [this](std::unique_ptr<toolkit::Label>& own, const char* name,
                      const QString& caption, int left, int top, int width) {
    own = std::make_unique<toolkit::Label>(name, PanelBottom);
    own->setBounds(left, top, width, 13);
    own->setCaption(caption);
    return own.get();
  };
  Label18 = label(ownLabel18_, "Label18", QStringLiteral("Saída SDI"), 256, 9, 46);
  Label43 = label(ownLabel43_, "Label43", QStringLiteral("video Format"), 19, 51, 63);
  Label44 = label(ownLabel44_, "Label44", QStringLiteral("audio Format"), 280, 51, 63);

  auto list = [this](std::unique_ptr<toolkit::ComboBox>& own, const char* name, int left, int top,
                     int width, int tab) {
    own = std::make_unique<toolkit::ComboBox>(name, PanelBottom);
    own->setBounds(left, top, width, 21);
    own->setTabOrder(tab);
    return own.get();
  };
  ComboBoxRenderer = list(ownComboBoxRenderer_, "ComboBoxRenderer", 311, 5, 130, 4);
  ComboBoxRenderer->addItem(QStringLiteral("Nenhuma"));
  // Selected here, before the handlers below are connected, so ComboBoxRendererChange is not run
  // by it.
  ComboBoxRenderer->setItemIndex(0);
  comboBoxVF = list(ownComboBoxVF_, "comboBoxVF", 17, 68, 200, 2);
  comboBoxAF = list(ownComboBoxAF_, "comboBoxAF", 237, 68, 200, 3);

  // Item 0 of the monitor group is selected as the layout loads, which raises nothing: the
  // handlers are connected only afterwards.
  RgMonitor->setItemIndex(0);
  applyTabOrder();

  // Handlers are wired only after every control is built and selected, and loaded() comes last.
  OnCreate = [this] { FormCreate(); };
  OnShow = [this] { FormShow(); };
  panelPreview->OnResize = [this] { panelPreviewResize(); };
  checkBoxVideo->OnClick = [this] { checkBoxVideoClick(); };
  ChkExtAudio->OnClick = [this] { ChkExtAudioClick(); };
  RgMonitor->OnClick = [this] { RgMonitorClick(); };
  comboBoxVF->OnChange = [this] { comboBoxVFChange(); };
  comboBoxAF->OnChange = [this] { comboBoxAFChange(); };
  ComboBoxRenderer->OnChange = [this] { ComboBoxRendererChange(); };
  loaded();
}

// Runs inside createMainWindow's guard, where an error is shown and the calls after it are
// skipped, so the order below matters.
void TFrmLumavex::FormCreate() {
  fpu::maskAllExceptions();
  SourceSetUp();
  NdiRendererSetUp();
  FillVideoFormats();
  FillAudioFormats();
  ListCards();
}

void TFrmLumavex::FormShow() {
  setCaption(QStringLiteral("LUMAVEX-2021 ") + QStringLiteral("    - release ") +
             QStringLiteral("10.1.12.16"));
  SourceStart();
  NdiRendererStart();
  // Called by hand once source and renderer have started, so the current video format is applied
  // without waiting for a change.
  comboBoxVFChange();
  MonitorRestore();
}
