// The renderer's control thread on a clock the test steps: an output that cannot start is
// tried again once a second, says why in its status, and says so in the log once.
#include <gst/gst.h>

#include <string>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/manual_clock.h"

namespace engine::test {
namespace {

// An element taken out of GStreamer's registry for the test's length, as on a system that does
// not have it installed.
class MissingElement {
 public:
  explicit MissingElement(const char* name)
      : feature_(GST_PLUGIN_FEATURE(gst_element_factory_find(name))) {
    EXPECT_NE(feature_, nullptr) << name;
    if (feature_) gst_registry_remove_feature(gst_registry_get(), feature_);
  }
  ~MissingElement() { restore(); }
  void restore() {
    if (feature_) gst_registry_add_feature(gst_registry_get(), std::exchange(feature_, nullptr));
  }

 private:
  GstPluginFeature* feature_;  // our reference, until it goes back
};

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class RendererRetry : public EngineTest {};

TEST_F(RendererRetry, AFailedStartIsTriedOnceASecondAndLoggedOnce) {
  startServers(false);
  ManualClock clock;
  auto source = createSource();
  start(source, source.get());
  auto renderer = createRenderer(clock);
  auto status = [&] { return rendererStatus(renderer); };
  // One pass of the control thread after the clock moves on by `step`: the status it made then.
  auto tick = [&](std::chrono::milliseconds step) {
    clock.advance(step);
    return eventually([&] { return status().at_ns == clock.now_ns(); });
  };

  MissingElement missing("audioresample");
  ::testing::internal::CaptureStderr();
  start(renderer, source.get());
  ASSERT_TRUE(eventually([&] { return status().failures == 1; })) << status().text();
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(status().phase, Phase::Failed);
  EXPECT_NE(status().reason.find("audioresample"), std::string::npos) << status().reason;

  // The control thread ticks four times a second; the start is tried once a second.
  for (int second = 1; second <= 3; ++second) {
    for (int quarter = 1; quarter <= 3; ++quarter) {
      ASSERT_TRUE(tick(std::chrono::milliseconds(250)));
      EXPECT_EQ(status().failures, second) << "after " << second - 1 << "." << quarter * 25 << " s";
    }
    ASSERT_TRUE(tick(std::chrono::milliseconds(250)));
    EXPECT_EQ(status().failures, second + 1) << "after " << second << " s";
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "cannot start"), 1) << log;
  EXPECT_NE(log.find("renderer 'NDI Renderer': the output cannot start"), std::string::npos) << log;

  // Once the element is back, the next try works and the log says after how many.
  missing.restore();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tick(std::chrono::seconds(1)));
  EXPECT_EQ(status().phase, Phase::Running) << status().text();
  EXPECT_EQ(status().failures, 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("works again, after 4 failed tries"),
            std::string::npos);
  renderer.query<media::IMObject>()->CloseObject();
}

}  // namespace
}  // namespace engine::test
