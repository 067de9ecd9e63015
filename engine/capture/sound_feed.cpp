/*
 * Three threads meet here: run() on the block thread wakes every 10 ms on the engine's clock and
 * publishBlock() cuts 480 stereo frames from the ring, or writes silence when the ring is short;
 * onSample() on pulsesrc's streaming thread appends to that ring; maintain() on the control thread
 * starts the loopback pipeline once the sound server answers, drops it when it errors or stalls,
 * and retries at most once a second. ringMutex_ is the only lock the three share; everything else
 * crosses as atomics or stays on one thread.
 */
#include "engine/capture/sound_feed.h"

#include <gst/app/gstappsink.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/capture/sound_server.h"
#include "engine/core/log.h"
#include "engine/core/pipeline.h"

namespace engine {

namespace {
// 480 frames at 48000 Hz last exactly 10 ms, so each timestamp step equals the sound the block
// carries.
constexpr std::int64_t kBlockPeriod_ns = 10'000'000;
constexpr std::int64_t kRetryPeriod_ns = 1'000'000'000;
// A loopback that delivers nothing for this long is taken as lost and reconnected.
constexpr std::int64_t kSilentServerLimit_ns = 3'000'000'000;
// After a stall longer than this the blocks' clock starts afresh instead of flooding.
constexpr std::int64_t kStallLimit_ns = 1'000'000'000;
// How long the control thread waits for a sound server to answer before it tries again later.
constexpr auto kServerAnswerLimit = std::chrono::milliseconds(500);
}  // namespace

SoundFeed::SoundFeed(FrameHub& hub, Clock& clock, const ObjectLog& log)
    : hub_(hub), log_(log), blockThread_(clock) {
  // Built once and shared by every block; it matches the caps filter in the loopback pipeline, so
  // published blocks look the same whether they carry loopback or silence.
  caps_ = CapsRef::adopt(gst_caps_new_simple(
      "audio/x-raw", "format", G_TYPE_STRING, "F32LE", "rate", G_TYPE_INT, kSampleRate_hz,
      "channels", G_TYPE_INT, kChannels, "layout", G_TYPE_STRING, "interleaved", nullptr));
}

SoundFeed::~SoundFeed() {
  stop();
}

void SoundFeed::start() {
  // Calling start() again while the thread runs keeps it and its block clock untouched.
  if (!blockThread_.running()) blockThread_.start("lvx-src-sound", [this] { run(); });
}

void SoundFeed::stop() {
  // The block thread ends first, so no block is cut while the loopback is torn down and its ring
  // cleared.
  blockThread_.stop();
  stopLoopback();
  // With wanted_ false, maintain() does nothing until setLoopback(true) again.
  wanted_ = false;
  state_ = Loopback::Off;
}

void SoundFeed::run() {
  const Clock& clock = blockThread_.clock();
  std::int64_t next_ns = clock.now_ns();
  std::int64_t timestamp_ns = next_ns;
  for (;;) {
    next_ns += kBlockPeriod_ns;
    // Stop ends the thread; any other wake-up means the deadline came.
    if (blockThread_.waitUntil(next_ns) == Worker::Woke::Stop) return;
    // A late wake-up publishes the blocks it owes, so the stream keeps its length; after a long
    // stall the clock starts afresh instead of flooding.
    if (const std::int64_t now_ns = clock.now_ns(); now_ns - next_ns > kStallLimit_ns) {
      // Example: a wake-up 1.5 s late moves both clocks to now, so one block goes out instead of
      // 150.
      next_ns = now_ns;
      timestamp_ns = now_ns;
    }
    publishBlock(timestamp_ns);
    timestamp_ns += kBlockPeriod_ns;
    // Catch-up: with next_ns = T and a wake-up at T+25 ms, blocks go out for T, T+10 and T+20 ms,
    // and the next wait is for T+30 ms.
    while (clock.now_ns() >= next_ns + kBlockPeriod_ns) {
      next_ns += kBlockPeriod_ns;
      publishBlock(timestamp_ns);
      timestamp_ns += kBlockPeriod_ns;
    }
  }
}

void SoundFeed::publishBlock(std::int64_t timestamp_ns) {
  // 480 frames of 2 channels: 960 floats, 3840 bytes.
  constexpr std::size_t samples = std::size_t(kBlockFrames) * kChannels;
  auto buffer =
      BufferRef::adopt(gst_buffer_new_allocate(nullptr, samples * sizeof(float), nullptr));
  {
    BufferMap map(buffer.get(), GST_MAP_WRITE);
    // A failed map skips this block, yet run() still advances the timestamp, so the stream keeps
    // its timing with a gap.
    if (!map) return;
    auto* out = reinterpret_cast<float*>(map.data());
    std::lock_guard lock(ringMutex_);
    // After startup or an underrun, cutting resumes only once 30 ms (2880 samples) are buffered,
    // so a trickling source yields whole silent blocks rather than alternating sound and silence.
    if (!primed_ && ring_.size() >= kPrefill) primed_ = true;
    if (primed_ && ring_.size() >= samples) {
      std::copy_n(ring_.begin(), samples, out);
      ring_.erase(ring_.begin(), ring_.begin() + samples);
    } else {
      // Counted only when sound turns into silence, so a long outage counts once.
      if (primed_) ++underruns_;
      primed_ = false;
      std::fill_n(out, samples, 0.0f);
    }
    // Peaks cover the block as published, silence included; samples are interleaved, so i %
    // kChannels is the channel.
    peaks_.fill(0);
    for (std::size_t i = 0; i < samples; ++i)
      peaks_[i % kChannels] = std::max(peaks_[i % kChannels], std::fabs(out[i]));
  }
  AudioBlock block;
  block.buffer = std::move(buffer);
  block.caps = caps_;
  block.sampleRate_hz = kSampleRate_hz;
  block.channels = kChannels;
  block.timestamp_ns = timestamp_ns;
  ++blocks_;
  hub_.publish(block);
}

std::array<float, SoundFeed::kChannels> SoundFeed::peaks() const {
  std::lock_guard lock(ringMutex_);
  return peaks_;
}

void SoundFeed::setLoopback(bool wanted) {
  // A repeated call changes nothing, so it cannot reset the retry schedule.
  if (wanted == wanted_) return;
  wanted_ = wanted;
  if (!wanted) {
    stopLoopback();
    state_ = Loopback::Off;
  } else {
    // Zero makes the next maintain() try at once.
    nextAttempt_ns_ = 0;
  }
}

void SoundFeed::maintain() {
  if (!wanted_) return;
  const std::int64_t now_ns = blockThread_.clock().now_ns();
  if (pipeline_) {
    std::optional<std::string> error = pipelineError(pipeline_);
    std::int64_t count = samplesIn_.load();
    // Any new sample since the last pass counts as progress; lastProgress_ns_ was set when the
    // loopback connected, so the 3 s count from then.
    if (count != lastSampleCount_) {
      lastSampleCount_ = count;
      lastProgress_ns_ = now_ns;
    } else if (!error && now_ns - lastProgress_ns_ > kSilentServerLimit_ns) {
      error = "no sound arrived for 3 s";
    }
    // A pipeline with no error that still delivers sound is left alone.
    if (!error) return;
    log_.warn("loopback sound lost (%s); silence until the sound server is back", error->c_str());
    stopLoopback();
    state_ = Loopback::Unreachable;
    nextAttempt_ns_ = now_ns + kRetryPeriod_ns;
    return;
  }
  // While unreachable, nothing is tried before the retry time.
  if (now_ns < nextAttempt_ns_) return;
  std::string why;
  if (startLoopback(&why)) {
    // "Back" is logged only after an outage, not on the first connection.
    if (state_ == Loopback::Unreachable) log_.warn("loopback sound is back");
    state_ = Loopback::Running;
    lastProgress_ns_ = now_ns;
    lastSampleCount_ = samplesIn_.load();
  } else {
    ++failedAttempts_;
    // The warning goes out once per outage; failedAttempts_ counts each try.
    if (state_ != Loopback::Unreachable)
      log_.warn("no loopback sound (%s); silence until the sound server is reachable", why.c_str());
    state_ = Loopback::Unreachable;
    nextAttempt_ns_ = now_ns + kRetryPeriod_ns;
  }
}

bool SoundFeed::startLoopback(std::string* why) {
  // This blocks the control thread for at most 500 ms.
  if (!soundServerAnswers(blockThread_.clock(), kServerAnswerLimit, why)) return false;
  // @DEFAULT_MONITOR@ is the sound server's name for the monitor of whatever sink is default.
  auto pipeline = makePipeline(
      "pulsesrc name=pulse device=@DEFAULT_MONITOR@ client-name=Lumavex ! audioconvert ! "
      "audioresample ! audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
      "appsink name=out max-buffers=8 drop=true sync=false enable-last-sample=false",
      "lumavex-loopback", why);
  if (!pipeline) return false;
  // The sound server's clock paces this pipeline; blocks are timed by the feed's own clock.
  gst_pipeline_auto_clock(GST_PIPELINE(pipeline.get()));
  auto sink = child(pipeline, "out");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &SoundFeed::onSample;
  // The feed is the callback's user data, so the pipeline has to be shut down (stopLoopback)
  // before the feed goes.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, this, nullptr);
  // On failure pipeline_ stays empty, so the next due maintain() tries again.
  if (!play(pipeline, why)) return false;
  pipeline_ = std::move(pipeline);
  return true;
}

void SoundFeed::stopLoopback() {
  if (!pipeline_) return;
  shutDown(pipeline_);
  pipeline_.reset();
  std::lock_guard lock(ringMutex_);
  // Emptying the ring and clearing primed_ keeps old samples from being spliced onto a new
  // connection; blocks are silent until the prefill is reached again.
  ring_.clear();
  primed_ = false;
}

GstFlowReturn SoundFeed::onSample(GstAppSink* appsink, gpointer self) {
  auto* feed = static_cast<SoundFeed*>(self);
  auto sample = SampleRef::adopt(gst_app_sink_pull_sample(appsink));
  // A missing or unmappable sample is skipped while the stream keeps flowing.
  if (!sample) return GST_FLOW_OK;
  BufferMap map(gst_sample_get_buffer(sample.get()), GST_MAP_READ);
  if (!map) return GST_FLOW_OK;
  const auto* in = reinterpret_cast<const float*>(map.data());
  std::size_t count = map.size() / sizeof(float);
  feed->samplesIn_ += std::int64_t(count);
  std::lock_guard lock(feed->ringMutex_);
  feed->ring_.insert(feed->ring_.end(), in, in + count);
  if (feed->ring_.size() > kRingLimit) {
    // Keep the frames aligned: drop whole sample frames down to the target delay.
    std::size_t excess = feed->ring_.size() - kRingTarget;
    // Example: the ring grows to 19300 samples, past kRingLimit 19200; excess 19300 - 3840 =
    // 15460, already even, leaving 3840 samples (40 ms) and counting 7730 frames dropped.
    excess -= excess % kChannels;
    feed->ring_.erase(feed->ring_.begin(), feed->ring_.begin() + std::ptrdiff_t(excess));
    feed->samplesDropped_ += std::int64_t(excess / kChannels);
  }
  return GST_FLOW_OK;
}

}  // namespace engine
