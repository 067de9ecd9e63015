/*
 * Fakes a COM-style media engine for tests. Constructing FakeEngine registers factories for the
 * capture-source and renderer class ids. Each object they create is one FakeObject that answers
 * all five interfaces, except those the Script withholds by name, and writes each call into the
 * engine's log as "name.Call(args)". The engine keeps an identity-to-name map so StartObject can
 * log which object it was given. The engine must outlive its objects, because their destructors
 * call back into it.
 */
#include "tests/fakes/fake_engine.h"

#include <QString>
#include <cstring>

namespace fakes {

using media::AudioFormatRecord;
using media::VideoFormatRecord;

// Converts UTF-16 to UTF-8 by way of QString.
std::string utf8(const std::u16string& text) {
  return QString::fromStdU16String(text).toStdString();
}

// Ids start at 100 and sizes grow in 16:9 steps; for example, i=2 gives id 102 at 672x378, named
// "672x378", so every record and name is distinct.
std::vector<VideoEntry> videoFormats(int count) {
  std::vector<VideoEntry> list;
  for (int i = 0; i < count; ++i) {
    VideoEntry e;
    e.record.formatId = 100 + i;
    e.record.width = 640 + 16 * i;
    e.record.height = 360 + 9 * i;
    e.name = QStringLiteral("%1x%2").arg(e.record.width).arg(e.record.height).toStdU16String();
    list.push_back(e);
  }
  return list;
}

// All 16-bit stereo, with rates 100 Hz apart from 44100; i=1 gives "44200 Hz". The distinct rates
// let SetAudioFormat's byte comparison find a name.
std::vector<AudioEntry> audioFormats(int count) {
  std::vector<AudioEntry> list;
  for (int i = 0; i < count; ++i) {
    AudioEntry e;
    e.record.bitsPerSample = 16;
    e.record.channels = 2;
    e.record.sampleRate = 44100 + 100 * i;
    e.name = QStringLiteral("%1 Hz").arg(e.record.sampleRate).toStdU16String();
    list.push_back(e);
  }
  return list;
}

namespace {

std::string num(std::int64_t v) {
  return std::to_string(v);
}
// A null argument is logged as "null", so the log shows that a pointer was missing.
std::string text(const char16_t* s) {
  return s ? utf8(s) : std::string("null");
}

// One object of either class, with every interface; it records each call on its engine.
class FakeObject final : public media::IMDeviceChooser,
                         public media::IMPreviewControl,
                         public media::IMFormatControl,
                         public media::IMProps,
                         public media::IMObject {
 public:
  // refs_ starts at 1 and belongs to the caller, which is create(). The identity is remembered
  // before anything can ask nameOf about it.
  FakeObject(FakeEngine& engine, std::string name) : engine_(engine), name_(std::move(name)) {
    engine_.objectCreated();
    engine_.remember(identity(), name_);
    engine_.record("create " + name_);
  }

  // The IMDeviceChooser base pointer is also what QueryInterface returns for IID_IUnknown, so one
  // address keys the engine's name map.
  com::IUnknown* identity() { return static_cast<media::IMDeviceChooser*>(this); }

  com::HResult QueryInterface(const com::Guid& iid, void** out) override {
    if (!out) return com::E_POINTER;
    *out = nullptr;
    // lacks maps an object's name to the interface names the script withholds. IID_IUnknown is
    // answered even when IMDeviceChooser is withheld.
    const auto& lacks = engine_.script().lacks;
    auto lacking = [&](const char* which) {
      auto it = lacks.find(name_);
      return it != lacks.end() && it->second.count(which) > 0;
    };
    if (iid == com::IID_IUnknown || (iid == IMDeviceChooser::iid && !lacking("IMDeviceChooser")))
      *out = static_cast<IMDeviceChooser*>(this);
    else if (iid == IMPreviewControl::iid && !lacking("IMPreviewControl"))
      *out = static_cast<IMPreviewControl*>(this);
    else if (iid == IMFormatControl::iid && !lacking("IMFormatControl"))
      *out = static_cast<IMFormatControl*>(this);
    else if (iid == IMProps::iid && !lacking("IMProps"))
      *out = static_cast<IMProps*>(this);
    else if (iid == IMObject::iid && !lacking("IMObject"))
      *out = static_cast<IMObject*>(this);
    else
      return com::E_NOINTERFACE;
    // Only a successful query adds a reference; on E_NOINTERFACE, *out stays null and refs_ is
    // unchanged.
    ++refs_;
    return com::S_OK;
  }
  std::uint32_t AddRef() override { return ++refs_; }
  // The destructor is private, so an object ends only when this count reaches zero.
  std::uint32_t Release() override {
    std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // IMDeviceChooser
  com::HResult CountDevices(std::int32_t zero, const char16_t* type, std::int32_t* count) override {
    log("CountDevices(" + num(zero) + ", " + text(type) + ")");
    // The count is written only for the type "renderer"; any other type still returns S_OK and
    // leaves *count as the caller set it.
    if (count && type && std::u16string(type) == u"renderer")
      *count = static_cast<std::int32_t>(engine_.script().renderers.size());
    return com::S_OK;
  }
  com::HResult DeviceAt(std::int32_t zero, const char16_t* type, std::int32_t index,
                        std::u16string* name, std::u16string* description,
                        std::int32_t* busy) override {
    log("DeviceAt(" + num(zero) + ", " + text(type) + ", " + num(index) + ")");
    const auto& list = engine_.script().renderers;
    // An out-of-range index fails before any output is written.
    if (index < 0 || index >= static_cast<std::int32_t>(list.size())) return com::E_INVALIDARG;
    if (name) *name = list[static_cast<std::size_t>(index)];
    if (description) *description = u"a device";
    if (busy) *busy = 0;
    return com::S_OK;
  }
  com::HResult ChooseDevice(const char16_t* type, const char16_t* name,
                            std::int32_t zero) override {
    log("ChooseDevice(" + text(type) + ", " + text(name) + ", " + num(zero) + ")");
    return com::S_OK;
  }

  // IMPreviewControl
  com::HResult EnablePreview(std::int32_t zero, std::int32_t meters, std::int32_t show) override {
    log("EnablePreview(" + num(zero) + ", " + num(meters) + ", " + num(show) + ")");
    return com::S_OK;
  }
  com::HResult BindPreviewWindow(std::int32_t zero, media::NativeWindow window) override {
    log("BindPreviewWindow(" + num(zero) + ", " + (window ? "window" : "0") + ")");
    // The engine keeps the window so a test can check which one was bound.
    engine_.setBoundWindow(window);
    return com::S_OK;
  }

  // IMFormatControl
  com::HResult CountVideoFormats(std::int32_t which, std::int32_t* count) override {
    log("CountVideoFormats(" + num(which) + ")");
    if (count) *count = static_cast<std::int32_t>(engine_.script().videoFormats.size());
    return com::S_OK;
  }
  com::HResult VideoFormatAt(std::int32_t which, std::int32_t index, VideoFormatRecord* format,
                             std::u16string* name) override {
    log("VideoFormatAt(" + num(which) + ", " + num(index) + ")");
    const auto& list = engine_.script().videoFormats;
    if (index < 0 || index >= static_cast<std::int32_t>(list.size())) return com::E_INVALIDARG;
    if (format) *format = list[static_cast<std::size_t>(index)].record;
    if (name) *name = list[static_cast<std::size_t>(index)].name;
    return com::S_OK;
  }
  com::HResult SetVideoFormat(std::int32_t which, const VideoFormatRecord* format) override {
    // Names the record by comparing it byte for byte with each scripted format, where a later
    // duplicate wins. A null or unmatched record is logged as "empty record".
    std::string what = "empty record";
    for (const auto& e : engine_.script().videoFormats)
      if (format && std::memcmp(&e.record, format, sizeof *format) == 0) what = utf8(e.name);
    log("SetVideoFormat(" + num(which) + ", " + what + ")");
    return com::S_OK;
  }
  com::HResult GetVideoFormat(std::int32_t which, VideoFormatRecord* format, std::int32_t* index,
                              std::u16string* description, std::u16string* name) override {
    log("GetVideoFormat(" + num(which) + ")");
    // The index is always -1 and the format record is left untouched; only the name comes from the
    // script.
    if (index) *index = -1;
    if (description) *description = u"";
    if (name) *name = engine_.script().currentVideoName;
    (void)format;
    return com::S_OK;
  }
  com::HResult CountAudioFormats(std::int32_t which, std::int32_t* count) override {
    log("CountAudioFormats(" + num(which) + ")");
    if (count) *count = static_cast<std::int32_t>(engine_.script().audioFormats.size());
    return com::S_OK;
  }
  com::HResult AudioFormatAt(std::int32_t which, std::int32_t index, AudioFormatRecord* format,
                             std::u16string* name) override {
    log("AudioFormatAt(" + num(which) + ", " + num(index) + ")");
    const auto& list = engine_.script().audioFormats;
    if (index < 0 || index >= static_cast<std::int32_t>(list.size())) return com::E_INVALIDARG;
    if (format) *format = list[static_cast<std::size_t>(index)].record;
    if (name) *name = list[static_cast<std::size_t>(index)].name;
    return com::S_OK;
  }
  com::HResult SetAudioFormat(std::int32_t which, const AudioFormatRecord* format) override {
    std::string what = "empty record";
    for (const auto& e : engine_.script().audioFormats)
      if (format && std::memcmp(&e.record, format, sizeof *format) == 0) what = utf8(e.name);
    log("SetAudioFormat(" + num(which) + ", " + what + ")");
    return com::S_OK;
  }

  // IMProps
  com::HResult SetProperty(const char16_t* name, const char16_t* value) override {
    log("SetProperty(" + text(name) + ", " + text(value) + ")");
    return com::S_OK;
  }

  // IMObject
  com::HResult ObjectState(std::u16string* state) override {
    if (state) *state = u"fake";
    return com::S_OK;
  }
  com::HResult ObjectCounters(media::ObjectCounters* counters) override {
    // Value-initialises the counters to zeros.
    if (counters) *counters = {};
    return com::S_OK;
  }
  com::HResult StartObject(com::IUnknown* input) override {
    // A null input logs "null", and an object the engine did not make logs "foreign".
    const std::string from = engine_.nameOf(input);
    log("StartObject(" + from + ")");
    // A source is its own input; holding itself would keep it alive forever.
    input_ = from == name_ ? com::Ref<com::IUnknown>() : com::Ref<com::IUnknown>(input);
    return com::S_OK;
  }
  com::HResult CloseObject() override {
    log("CloseObject()");
    // Dropping the held input may destroy it, if this was its last reference.
    input_.reset();
    return com::S_OK;
  }

 private:
  // The object is forgotten first, so nameOf can never match a freed address.
  ~FakeObject() {
    engine_.forget(identity());
    engine_.record("destroy " + name_);
    engine_.objectDestroyed();
  }
  void log(const std::string& call) { engine_.record(name_ + "." + call); }

  FakeEngine& engine_;
  std::string name_;
  std::uint32_t refs_ = 1;
  com::Ref<com::IUnknown> input_;
};

}  // namespace

// Both factories capture this, so the destructor unregisters them before the engine goes away.
FakeEngine::FakeEngine(Script script) : script_(std::move(script)) {
  com::registerClass(media::CLSID_MCaptureSource,
                     [this](const com::Guid& iid, void** out) { return create(true, iid, out); });
  com::registerClass(media::CLSID_MRenderer,
                     [this](const com::Guid& iid, void** out) { return create(false, iid, out); });
}

FakeEngine::~FakeEngine() {
  com::unregisterClass(media::CLSID_MCaptureSource);
  com::unregisterClass(media::CLSID_MRenderer);
}

com::HResult FakeEngine::create(bool source, const com::Guid& iid, void** out) {
  // Sources and renderers are numbered separately, and a failed create still uses its number:
  // after renderer#1 fails, the next renderer is renderer#2.
  std::string name =
      source ? "source#" + std::to_string(++sources_) : "renderer#" + std::to_string(++renderers_);
  // failCreate maps a name to the HResult to return; no object is made and nothing is written to
  // *out.
  if (auto it = script_.failCreate.find(name); it != script_.failCreate.end()) {
    record("create " + name + " failed");
    return it->second;
  }
  auto* object = new FakeObject(*this, name);
  com::HResult hr = object->QueryInterface(iid, out);
  // Drops the constructor's reference. If the query failed, this deletes the object, "destroy" is
  // recorded, and E_NOINTERFACE is returned.
  object->Release();
  return hr;
}

std::string FakeEngine::nameOf(com::IUnknown* object) const {
  if (!object) return "null";
  void* identity = nullptr;
  // Asking for IID_IUnknown gives the identity address. The reference is released at once because
  // only the address is used, as the name-map key.
  if (com::failed(object->QueryInterface(com::IID_IUnknown, &identity))) return "foreign";
  auto* unknown = static_cast<com::IUnknown*>(identity);
  unknown->Release();
  auto it = names_.find(unknown);
  return it == names_.end() ? "foreign" : it->second;
}

// Returns each log line containing part, in the order the lines were recorded; an empty part
// matches every line.
std::vector<std::string> FakeEngine::linesWith(const std::string& part) const {
  std::vector<std::string> out;
  for (const auto& line : log_)
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace fakes
