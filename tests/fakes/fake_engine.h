// A recording media engine for the window's tests. It registers itself under the capture
// source and renderer class ids, logs every operation with its arguments, in order, and answers
// from a script: device lists, format lists, the current format's name, and failures at chosen
// points (an object that cannot be created, an interface an object lacks).
//
// Log lines look like "renderer#1.ChooseDevice(renderer, NDI renderer, 0)". Objects are named by
// class and creation order: "source#1", "renderer#1", "renderer#2". Creation and destruction are
// logged as "create renderer#2" and "destroy renderer#2". QueryInterface, AddRef and Release are
// not logged.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "media/sdk.h"

namespace fakes {

struct VideoEntry {
  std::u16string name;
  media::VideoFormatRecord record;
};
struct AudioEntry {
  std::u16string name;
  media::AudioFormatRecord record;
};

struct Script {
  std::vector<std::u16string> renderers = {u"NDI Renderer", u"Display 2"};
  std::vector<VideoEntry> videoFormats;
  std::vector<AudioEntry> audioFormats;
  std::u16string currentVideoName = u"1920x1080 60p";
  // Objects whose creation fails, by the name they would get, with the status to fail with.
  std::map<std::string, com::HResult> failCreate;
  // Interfaces an object lacks, by object name: "IMProps", "IMObject", "IMFormatControl",
  // "IMPreviewControl", "IMDeviceChooser".
  std::map<std::string, std::set<std::string>> lacks;
};

// Video entries "W x H" with distinct sizes, and audio entries, for scripts.
std::vector<VideoEntry> videoFormats(int count);
std::vector<AudioEntry> audioFormats(int count);

class FakeEngine {
 public:
  explicit FakeEngine(Script script = {});
  ~FakeEngine();  // unregisters both classes; objects still alive keep working
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  Script& script() { return script_; }
  const std::vector<std::string>& log() const { return log_; }
  void clearLog() { log_.clear(); }
  // Clears the log and numbers new objects from 1 again.
  void reset() {
    log_.clear();
    sources_ = renderers_ = 0;
  }
  // Lines of the log that contain `part`.
  std::vector<std::string> linesWith(const std::string& part) const;
  int liveObjects() const { return live_; }
  std::uintptr_t lastBoundWindow() const { return lastBoundWindow_; }

  // For the objects.
  void record(std::string line) { log_.push_back(std::move(line)); }
  void setBoundWindow(std::uintptr_t w) { lastBoundWindow_ = w; }
  void objectCreated() { ++live_; }
  void objectDestroyed() { --live_; }
  // The name of the object behind any of its interfaces, or "null" / "foreign".
  std::string nameOf(com::IUnknown* object) const;
  void remember(com::IUnknown* identity, const std::string& name) { names_[identity] = name; }
  void forget(com::IUnknown* identity) { names_.erase(identity); }

 private:
  com::HResult create(bool source, const com::Guid& iid, void** out);
  Script script_;
  std::vector<std::string> log_;
  std::map<com::IUnknown*, std::string> names_;
  int sources_ = 0;
  int renderers_ = 0;
  int live_ = 0;
  std::uintptr_t lastBoundWindow_ = 0;
};

// Text for the log: UTF-16 to UTF-8.
std::string utf8(const std::u16string& text);

}  // namespace fakes
