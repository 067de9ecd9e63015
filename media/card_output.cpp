// Card output: a second renderer on a device the user picks in the "Saída SDI" list. The saved
// card is preselected at start but nothing is created until the user picks an entry.
#include "media/pipeline.h"

using media::IMFormatControl;
using media::IMObject;
using media::IMProps;

void TFrmLumavex::ListCards() {
  RendererCount = 0;
  if (!NdiRenderer) throw std::runtime_error("The NDI renderer is not available to list cards");
  NdiRenderer->CountDevices(0, u"renderer", &RendererCount);
  CardRendererName = pipeline::readSetting(u"PlayCard", u"0");
  if (RendererCount <= 2) return;
  for (std::int32_t i = 0; i < RendererCount; ++i) {
    std::u16string name, description;
    std::int32_t busy = 0;
    NdiRenderer->DeviceAt(0, u"renderer", i, &name, &description, &busy);
    // Two devices are left out of the list, but a saved name is looked for all the same: a
    // saved "NDI Renderer" finds no entry and leaves the list without a selection.
    if (name != u"WebRTC" && name != u"NDI Renderer") {
      ComboBoxRenderer->addItem(pipeline::fromWide(name));
    }
    if (name == CardRendererName) {
      const QString wanted = pipeline::fromWide(CardRendererName);
      int found = -1;
      for (int k = 0; k < ComboBoxRenderer->count() && found < 0; ++k)
        if (ComboBoxRenderer->itemText(k).compare(wanted, Qt::CaseInsensitive) == 0) found = k;
      ComboBoxRenderer->setItemIndex(found);
    }
  }
}

void TFrmLumavex::ComboBoxRendererChange() {
  if (!CardRenderer)
    CardRenderer = com::createInstance<media::IMDeviceChooser>(media::CLSID_MRenderer);
  auto object = com::queryInterface<IMObject>(CardRenderer, "CardRenderer");
  if (ComboBoxRenderer->itemIndex() <= 0) {
    object->CloseObject();
    CardRenderer.reset();
    pipeline::writeSetting(u"PlayCard", u"0");
    // The format lists go back to the output that still exists.
    if (NdiRenderer)
      OutputFormats = com::queryInterface<IMFormatControl>(NdiRenderer, "NdiRenderer");
    return;
  }
  const std::u16string picked = pipeline::toWide(ComboBoxRenderer->text());
  pipeline::writeSetting(u"PlayCard", picked);
  CardRendererName = picked;
  OutputFormats = com::queryInterface<IMFormatControl>(CardRenderer, "CardRenderer");
  StartOutput();
  comboBoxVFChange();
  comboBoxAFChange();
}

void TFrmLumavex::StartOutput() {
  if (RendererCount < 2) return;
  try {
    auto props = com::queryInterface<IMProps>(CardRenderer, "CardRenderer");
    props->SetProperty(u"rate-control", u"true");
    CardRenderer->ChooseDevice(u"renderer", CardRendererName.c_str(), 0);
    // A card shows the capture, like the NDI output.
    if (!CaptureObject) throw std::runtime_error("The capture source is not available");
    auto object = com::queryInterface<IMObject>(CardRenderer, "CardRenderer");
    object->StartObject(CaptureObject.get());
  } catch (...) {
    toolkit::Application::messageBox(
        toolkit::Application::BoxKind::Plain,
        QStringLiteral("Não foi possível inicializar a placa decklink I: \r\n") +
            toolkit::Application::messageOf(std::current_exception()));
  }
}
