// The engine as the program meets it: the module loaded by the component runtime, both classes
// created by class id, and every operation of the five interfaces answering with a status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "media/sdk.h"
#include "platform/com/com.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using com::Ref;

// Each test gets its own apartment_, built before the test body and destroyed after it, so it
// outlives every Ref the body holds; the X and sound servers instead live once for the whole
// suite.
class EngineModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // setenv with overwrite 1 makes the built module's path win over any value already in the
    // environment, and it is set before any test creates an instance.
    setenv("LUMAVEX_ENGINE_MODULE", LUMAVEX_ENGINE_MODULE_PATH, 1);
    // An NDI output listens on loopback only and announces nothing on this machine's network.
    setenv("LUMAVEX_NDI_BIND", "127.0.0.1", 1);
    setenv("LUMAVEX_NDI_PUBLISH", "0", 1);
    // The servers are released into raw pointers so they outlive every test, and each is made
    // current before any object is created; TearDownTestSuite deletes them in the reverse of their
    // start order.
    x_ = lumavex::test::XServer::startXvfb(640, 360).release();
    x_->makeCurrent();
    sound_ = lumavex::test::SoundServer::start().release();
    sound_->makeCurrent();
  }
  static void TearDownTestSuite() {
    delete sound_;
    delete x_;
  }
  com::Apartment apartment_;
  static lumavex::test::XServer* x_;
  static lumavex::test::SoundServer* sound_;
};
lumavex::test::XServer* EngineModule::x_ = nullptr;
lumavex::test::SoundServer* EngineModule::sound_ = nullptr;

// ObjectState's status is ignored here: if it writes nothing, the state reads as an empty string.
std::u16string stateOf(const Ref<media::IMObject>& object) {
  std::u16string state;
  object->ObjectState(&state);
  return state;
}

// Copies each UTF-16 unit into one char, so ASCII text such as "running" or "idle" comes through
// unchanged.
std::string utf8(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Waits until the object's state text starts with `prefix`: the module's objects are seen as
// the program sees them, through their interfaces.
bool waitForState(const Ref<media::IMObject>& object, const std::string& prefix) {
  // rfind(prefix, 0) == 0 tests "starts with": the search may only begin at position 0, so a state
  // "idle" matches the prefix "idle" but not "running".
  return lumavex::test::eventually([&] { return utf8(stateOf(object)).rfind(prefix, 0) == 0; });
}

TEST_F(EngineModule, EveryInterfaceOfBothClassesAnswers) {
  // Both classes go through the same checks, each with its own freshly created object.
  for (const com::Guid& clsid : {media::CLSID_MCaptureSource, media::CLSID_MRenderer}) {
    auto chooser = com::createInstance<media::IMDeviceChooser>(clsid);
    // Every interface is reachable from every other, and IUnknown is one object.
    auto preview = com::queryInterface<media::IMPreviewControl>(chooser, "object");
    auto formats = com::queryInterface<media::IMFormatControl>(preview, "object");
    auto props = com::queryInterface<media::IMProps>(formats, "object");
    auto object = com::queryInterface<media::IMObject>(props, "object");
    // QueryInterface for IUnknown from two different interfaces must return the same pointer; each
    // call adds a reference, so both are released.
    void* unknownA = nullptr;
    void* unknownB = nullptr;
    EXPECT_EQ(chooser->QueryInterface(com::IID_IUnknown, &unknownA), com::S_OK);
    EXPECT_EQ(object->QueryInterface(com::IID_IUnknown, &unknownB), com::S_OK);
    EXPECT_EQ(unknownA, unknownB);
    static_cast<com::IUnknown*>(unknownA)->Release();
    static_cast<com::IUnknown*>(unknownB)->Release();
    // nothing starts non-null so that the later check proves the failed call wrote null into it.
    void* nothing = reinterpret_cast<void*>(1);
    EXPECT_EQ(chooser->QueryInterface(com::guid("{00000000-1111-2222-3333-444444444444}"),
                                      &nothing),
              com::E_NOINTERFACE);
    EXPECT_EQ(nothing, nullptr);
    // A reference added and released leaves the object alive.
    chooser->AddRef();
    // Release returns the count left, and the chooser Ref still holds one, so at least 1 remains.
    EXPECT_GE(chooser->Release(), 1u);
    EXPECT_EQ(chooser->QueryInterface(media::IMObject::iid, nullptr), com::E_POINTER);

    // The -1 seed makes a call that returns S_OK without writing fail the > 0 check.
    std::int32_t count = -1;
    EXPECT_EQ(formats->CountVideoFormats(1, &count), com::S_OK);
    EXPECT_GT(count, 0);
    media::VideoFormatRecord video{};
    std::u16string name;
    EXPECT_EQ(formats->VideoFormatAt(1, 0, &video, &name), com::S_OK);
    EXPECT_FALSE(name.empty());
    // Index count is one past the last format; the call must fail and leave both outputs as they
    // were: width 0 and the name "kept".
    media::VideoFormatRecord untouched{};
    std::u16string unchangedName = u"kept";
    EXPECT_EQ(formats->VideoFormatAt(1, count, &untouched, &unchangedName), com::E_INVALIDARG);
    EXPECT_EQ(untouched.width, 0);
    EXPECT_EQ(unchangedName, u"kept");
    // Sets the first listed format, then reads the current one back into video, index and the two
    // strings.
    EXPECT_EQ(formats->SetVideoFormat(1, &video), com::S_OK);
    std::int32_t index = -2;
    std::u16string description;
    EXPECT_EQ(formats->GetVideoFormat(1, &video, &index, &description, &name), com::S_OK);
    EXPECT_EQ(formats->CountAudioFormats(1, &count), com::S_OK);
    media::AudioFormatRecord audio{};
    EXPECT_EQ(formats->AudioFormatAt(1, 0, &audio, &name), com::S_OK);
    EXPECT_EQ(formats->SetAudioFormat(1, &audio), com::S_OK);
    // A zeroed audio record is refused as an invalid argument, while the listed one is accepted.
    media::AudioFormatRecord zero{};
    EXPECT_EQ(formats->SetAudioFormat(1, &zero), com::E_INVALIDARG);
    EXPECT_EQ(formats->SetVideoFormat(1, nullptr), com::E_POINTER);

    std::u16string device;
    std::int32_t busy = -1;
    // The renderer class lists devices of type "renderer" and the source class devices of type
    // "video"; the same type goes to CountDevices, DeviceAt and ChooseDevice.
    const char16_t* type = clsid == media::CLSID_MRenderer ? u"renderer" : u"video";
    EXPECT_EQ(chooser->CountDevices(0, type, &count), com::S_OK);
    EXPECT_GT(count, 0);
    EXPECT_EQ(chooser->DeviceAt(0, type, 0, &device, &description, &busy), com::S_OK);
    EXPECT_EQ(busy, 0);
    // The first listed device, chosen by its own name, is accepted; an unknown name, or a null
    // type and name, is refused.
    EXPECT_EQ(chooser->ChooseDevice(type, device.c_str(), 0), com::S_OK);
    EXPECT_EQ(chooser->ChooseDevice(type, u"no such device", 0), com::E_INVALIDARG);
    EXPECT_EQ(chooser->ChooseDevice(nullptr, nullptr, 0), com::E_INVALIDARG);
    EXPECT_EQ(props->SetProperty(u"no.such.property", u"1"), com::E_INVALIDARG);

    media::ObjectCounters counters;
    EXPECT_EQ(object->ObjectCounters(&counters), com::S_OK);
    EXPECT_EQ(object->ObjectState(nullptr), com::E_POINTER);
    EXPECT_FALSE(stateOf(object).empty());
  }
}

TEST_F(EngineModule, SourceAndRendererRunAndClose) {
  auto source = com::createInstance<media::IMDeviceChooser>(media::CLSID_MCaptureSource);
  EXPECT_EQ(source->ChooseDevice(u"video", u"Medialooks DXGI/DX11 ScreenCapture", 0), com::S_OK);
  EXPECT_EQ(source->ChooseDevice(u"ext_audio", u"PC Sounds (Loopback)", 0), com::S_OK);
  auto props = com::queryInterface<media::IMProps>(source, "source");
  EXPECT_EQ(props->SetProperty(u"device::capture.show_clicks", u"false"), com::S_OK);
  EXPECT_EQ(props->SetProperty(u"device::capture.highlight_mouse", u"hide"), com::S_OK);
  EXPECT_EQ(props->SetProperty(u"device::capture.show_mouse", u"hide"), com::S_OK);
  EXPECT_EQ(props->SetProperty(u"device::capture.screen_index", u"0"), com::S_OK);
  auto preview = com::queryInterface<media::IMPreviewControl>(source, "source");
  EXPECT_EQ(preview->EnablePreview(0, 0, 1), com::S_OK);
  auto sourceObject = com::queryInterface<media::IMObject>(source, "source");
  EXPECT_EQ(sourceObject->StartObject(source.get()), com::S_OK);

  auto renderer = com::createInstance<media::IMDeviceChooser>(media::CLSID_MRenderer);
  EXPECT_EQ(renderer->ChooseDevice(u"renderer", u"NDI renderer", 0), com::S_OK);
  EXPECT_EQ(renderer->ChooseDevice(u"renderer::line-out", u" CORDALIS-Screen-Capture", 0),
            com::S_OK);
  auto rendererObject = com::queryInterface<media::IMObject>(renderer, "renderer");
  // The renderer's StartObject takes its upstream object: null is refused before the real start
  // with the source's IMObject.
  EXPECT_EQ(rendererObject->StartObject(nullptr), com::E_POINTER);
  EXPECT_EQ(rendererObject->StartObject(sourceObject.get()), com::S_OK);

  ASSERT_TRUE(waitForState(sourceObject, "running")) << utf8(stateOf(sourceObject));
  ASSERT_TRUE(waitForState(rendererObject, "running")) << utf8(stateOf(rendererObject));
  media::ObjectCounters counters;
  // Polls the counters every 50 ms for up to 20 s and stops as soon as more than five frames have
  // come in, so the check below reports the last values read if the time runs out.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    rendererObject->ObjectCounters(&counters);
    if (counters.framesIn > 5) break;
  }
  EXPECT_GT(counters.framesIn, 5);

  // The renderer is closed and seen idle before the source is closed, so the consumer stops before
  // its upstream.
  EXPECT_EQ(rendererObject->CloseObject(), com::S_OK);
  EXPECT_TRUE(waitForState(rendererObject, "idle")) << utf8(stateOf(rendererObject));
  EXPECT_EQ(sourceObject->CloseObject(), com::S_OK);
  EXPECT_TRUE(waitForState(sourceObject, "idle")) << utf8(stateOf(sourceObject));
}

}  // namespace
