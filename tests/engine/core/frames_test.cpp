// Frames on their way: a shared buffer reads its original's bytes for as long as it lives, also
// where those bytes are there only while mapped; and the hub's subscribers come and go while a
// source publishes, a removed one never called again.
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/frames.h"
#include "engine/core/pipeline.h"

namespace engine::test {
namespace {

using namespace std::chrono_literals;

// --- memory readable only while mapped ---

// As PipeWire's pictures in memfd or DMA-BUF, mmapped for each map: every map gets a region of
// its own with the bytes in, and its unmap takes that region away, so that a pointer kept past
// the unmap faults.
struct TransientMemory {
  GstMemory memory;
  guint8* bytes;
  int mappings;  // regions handed out and not yet taken back
};

TransientMemory* transient(GstMemory* memory) {
  return reinterpret_cast<TransientMemory*>(memory);
}

gpointer mapTransient(GstMemory* memory, GstMapInfo*, gsize maxsize) {
  void* region =
      ::mmap(nullptr, maxsize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  std::memcpy(region, transient(memory)->bytes, maxsize);
  ++transient(memory)->mappings;
  return region;
}

void unmapTransient(GstMemory* memory, GstMapInfo* info) {
  ::munmap(info->data - memory->offset, memory->maxsize);
  --transient(memory)->mappings;
}

void freeTransient(GstAllocator*, GstMemory* memory) {
  delete[] transient(memory)->bytes;
  delete transient(memory);
}

GstAllocator* newTransientAllocator() {
  static const GType type = g_type_register_static_simple(
      GST_TYPE_ALLOCATOR, "LvxTestTransientAllocator", sizeof(GstAllocatorClass),
      [](gpointer klass, gpointer) { GST_ALLOCATOR_CLASS(klass)->free = freeTransient; },
      sizeof(GstAllocator),
      [](GTypeInstance* instance, gpointer) {
        auto* allocator = GST_ALLOCATOR_CAST(instance);
        allocator->mem_type = "LvxTestTransient";
        allocator->mem_map_full = mapTransient;
        allocator->mem_unmap_full = unmapTransient;
        GST_OBJECT_FLAG_SET(allocator, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
      },
      GTypeFlags(0));
  return GST_ALLOCATOR_CAST(gst_object_ref_sink(g_object_new(type, nullptr)));
}

GstMemory* newTransientMemory(GstAllocator* allocator, const guint8* bytes, gsize size) {
  auto* memory = new TransientMemory{};
  gst_memory_init(&memory->memory, GST_MEMORY_FLAG_NO_SHARE, allocator, nullptr, size, 0, 0, size);
  memory->bytes = new guint8[size];
  std::memcpy(memory->bytes, bytes, size);
  return &memory->memory;
}

// A BGRx picture over transient memory cut into `memories` pieces, with rows padded as
// PipeWire's often are; large enough that a merged copy of the pieces is mmapped by malloc too.
class SharedBuffer : public ::testing::TestWithParam<int> {};

TEST_P(SharedBuffer, ReadsItsOriginalForItsWholeLifeAndLetsItGoAfter) {
  ASSERT_TRUE(initGStreamer());
  const int memories = GetParam();
  constexpr int kWidth = 256, kHeight = 256, kStride = kWidth * 4 + 64;
  std::vector<guint8> picture(std::size_t(kStride) * kHeight);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = guint8((i * 2654435761u) >> 24);

  GstAllocator* allocator = newTransientAllocator();
  auto original = BufferRef::adopt(gst_buffer_new());
  std::vector<GstMemory*> pieces;  // ours too, to look at after the buffers are gone
  const std::size_t size = picture.size() / memories;
  for (int m = 0; m < memories; ++m) {
    pieces.push_back(newTransientMemory(allocator, picture.data() + m * size, size));
    gst_buffer_append_memory(original.get(), gst_memory_ref(pieces.back()));
  }
  gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
  gint strides[GST_VIDEO_MAX_PLANES] = {kStride};
  gst_buffer_add_video_meta_full(original.get(), GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRx,
                                 kWidth, kHeight, 1, offsets, strides);
  // Held twice, as a published frame is, so not writable: a map of several pieces then merges
  // them into a copy of its own rather than into the buffer.
  const BufferRef alsoHeld = original;

  // A frame's way: the capture shares the picture, each output shares the frame again with its
  // own time, and the capture's frame goes before the output reads its own.
  const GstClockTime pts = 5 * GST_SECOND, duration = GST_SECOND / 60;
  auto captured = shareBuffer(original.get(), GST_CLOCK_TIME_NONE, duration);
  ASSERT_TRUE(captured);
  auto output = shareBuffer(captured.get(), pts, GST_CLOCK_TIME_NONE);
  ASSERT_TRUE(output);
  captured.reset();

  EXPECT_EQ(GST_BUFFER_PTS(output.get()), pts);
  EXPECT_EQ(GST_BUFFER_DURATION(output.get()), GST_CLOCK_TIME_NONE);
  const GstVideoMeta* meta = gst_buffer_get_video_meta(output.get());
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->stride[0], kStride);
  {
    BufferMap map(output.get(), GST_MAP_READ);
    ASSERT_TRUE(map);
    ASSERT_EQ(map.size(), picture.size());
    EXPECT_TRUE(std::equal(picture.begin(), picture.end(), map.data()));
  }
  // The picture is held (out of its pool) while the frame lives, and let go after it, mapped
  // no more.
  EXPECT_GT(GST_MINI_OBJECT_REFCOUNT_VALUE(original.get()), 2);
  output.reset();
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(original.get()), 2);
  for (std::size_t m = 0; m < pieces.size(); ++m) {
    EXPECT_EQ(transient(pieces[m])->mappings, 0) << "memory " << m;
    gst_memory_unref(pieces[m]);
  }
  gst_object_unref(allocator);
}

// One piece, as PipeWire hands a picture out; two, which a map merges into a copy of its own.
INSTANTIATE_TEST_SUITE_P(Memories, SharedBuffer, ::testing::Values(1, 2));

// --- the hub ---

BufferRef smallBuffer() {
  EXPECT_TRUE(initGStreamer());
  return BufferRef::adopt(gst_buffer_new_allocate(nullptr, 64, nullptr));
}

// Counts its calls; can hold the next video call back for a while, and knows whether a call is
// under way and whether one came after its removal.
class Subscriber final : public FrameSink {
 public:
  void onVideo(const VideoFrame& frame) override {
    enter();
    lastVideo_ = frame.buffer.get();
    ++videoCalls;
    if (lingerNext_.exchange(false)) {
      lingering_ = true;
      notify();
      // Long enough for a removal, which comes now, to be under way; never long enough to hang.
      for (int i = 0; i < 20000; ++i) std::this_thread::yield();
    }
    leave();
  }
  void onAudio(const AudioBlock& block) override {
    enter();
    lastAudio_ = block.buffer.get();
    ++audioCalls;
    leave();
  }

  // Waits until it had both kinds of call (20 s at most, a hang guard).
  bool waitUntilCalled() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return videoCalls > 0 && audioCalls > 0; });
  }
  // Makes the next video call linger and waits until it does.
  bool lingerInNextVideoCall() {
    lingerNext_ = true;
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return lingering_.load(); });
  }
  // From now on, a call is one too many.
  void removed() { removed_ = true; }

  std::atomic<long> videoCalls{0};
  std::atomic<long> audioCalls{0};
  std::atomic<bool> inCall{false};
  std::atomic<int> callsAfterRemoval{0};
  const GstBuffer* lastVideo() const { return lastVideo_; }
  const GstBuffer* lastAudio() const { return lastAudio_; }

 private:
  void enter() {
    if (removed_) ++callsAfterRemoval;
    inCall = true;
  }
  void leave() {
    inCall = false;
    notify();
  }
  // After a change the waits below look at: taking the lock orders it before their next look.
  void notify() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> lingerNext_{false};
  std::atomic<bool> lingering_{false};
  std::atomic<bool> removed_{false};
  std::atomic<const GstBuffer*> lastVideo_{nullptr};
  std::atomic<const GstBuffer*> lastAudio_{nullptr};
};

// A sink gets what is published while it is subscribed, as it was published, and the hub lets
// it go when it is removed.
TEST(FrameHub, ASinkGetsTheFramesOfItsSubscriptionUncopied) {
  FrameHub hub;
  VideoFrame frame{smallBuffer(), {}, 2, 2, 1};
  AudioBlock block{smallBuffer(), {}, 48000, 2, 1};
  hub.publish(frame);
  auto sink = std::make_shared<Subscriber>();
  hub.add(sink);
  EXPECT_FALSE(hub.empty());
  EXPECT_EQ(sink->videoCalls, 0);

  const VideoFrame next{smallBuffer(), {}, 2, 2, 2};
  hub.publish(next);
  hub.publish(block);
  EXPECT_EQ(sink->videoCalls, 1);
  EXPECT_EQ(sink->audioCalls, 1);
  EXPECT_EQ(sink->lastVideo(), next.buffer.get());
  EXPECT_EQ(sink->lastAudio(), block.buffer.get());

  hub.remove(sink.get());
  hub.publish(frame);
  hub.publish(block);
  EXPECT_EQ(sink->videoCalls, 1);
  EXPECT_EQ(sink->audioCalls, 1);
  EXPECT_TRUE(hub.empty());
  EXPECT_EQ(sink.use_count(), 1);
}

// Sinks are added and removed while another thread publishes as fast as it can. Each removal
// comes while the sink is inside a call, and returns only after that call ended; no call comes
// after it, and a sink that stays subscribed throughout misses nothing.
TEST(FrameHub, SinksComeAndGoWhileASourcePublishes) {
  FrameHub hub;
  auto steady = std::make_shared<Subscriber>();
  hub.add(steady);
  std::atomic<bool> done{false};
  long published = 0;
  std::thread source([&] {
    const VideoFrame frame{smallBuffer(), {}, 2, 2, 1};
    const AudioBlock block{smallBuffer(), {}, 48000, 2, 1};
    while (!done) {
      hub.publish(frame);
      hub.publish(block);
      ++published;
    }
  });

  std::vector<std::shared_ptr<Subscriber>> gone;
  const auto churn = [&] {
    for (int round = 0; round < 50 && !HasFailure(); ++round) {
      // Three at a time, so that the removed one is before, between and after others.
      std::shared_ptr<Subscriber> sinks[3];
      for (auto& s : sinks) {
        s = std::make_shared<Subscriber>();
        hub.add(s);
      }
      for (auto& s : sinks) ASSERT_TRUE(s->waitUntilCalled()) << "round " << round;
      auto& first = sinks[round % 3];
      ASSERT_TRUE(first->lingerInNextVideoCall()) << "round " << round;
      hub.remove(first.get());
      EXPECT_FALSE(first->inCall) << "round " << round;
      first->removed();
      for (auto& s : sinks) {
        if (s == first) continue;
        hub.remove(s.get());
        EXPECT_FALSE(s->inCall) << "round " << round;
        s->removed();
      }
      gone.insert(gone.end(), std::begin(sinks), std::end(sinks));
    }
  };
  churn();
  done = true;
  source.join();

  EXPECT_EQ(steady->videoCalls, published);
  EXPECT_EQ(steady->audioCalls, published);
  for (const auto& s : gone) {
    EXPECT_EQ(s->callsAfterRemoval, 0);
    EXPECT_EQ(s.use_count(), 1);
  }
  hub.remove(steady.get());
  EXPECT_TRUE(hub.empty());
}

}  // namespace
}  // namespace engine::test
