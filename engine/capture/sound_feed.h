// The sound half of a capture source: an unbroken stream of 10 ms blocks, 48 kHz stereo 32-bit
// float, that carries the loopback (what the default output plays, through the monitor of the
// sound server's default sink) when it is chosen and reachable, and silence otherwise. Outputs
// downstream therefore always carry sound, and a sound server that goes away and comes back
// only turns into a stretch of silence.
//
// Threads: the "lvx-src-sound" worker owns the block clock (on the engine's clock, clock.h) and
// publishes every block; the source's control thread starts and stops the loopback pipeline
// (maintain()); pulsesrc's streaming thread fills the ring the blocks are cut from.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <gst/app/gstappsink.h>

#include "engine/core/clock.h"
#include "engine/core/frames.h"
#include "engine/core/log.h"
#include "engine/core/worker.h"

namespace engine {

class SoundFeed {
 public:
  static constexpr int kSampleRate_hz = 48000;
  static constexpr int kChannels = 2;
  static constexpr int kBlockFrames = 480;  // 10 ms

  // Cuts blocks on `clock`'s time: the system's in the program, one a test steps. Logs as
  // its capture source.
  SoundFeed(FrameHub& hub, Clock& clock, const ObjectLog& log);
  ~SoundFeed();
  SoundFeed(const SoundFeed&) = delete;
  SoundFeed& operator=(const SoundFeed&) = delete;

  // Starts and stops the block clock (and with stop, the loopback).
  void start();
  void stop();

  // Control thread: whether the loopback is wanted; maintain() then connects, notices a lost
  // server and reconnects, at most once a second.
  void setLoopback(bool wanted);
  void maintain();

  enum class Loopback { Off, Running, Unreachable };
  Loopback loopbackState() const { return state_.load(); }
  // Peak level of each channel over the last block, 0..1.
  std::array<float, kChannels> peaks() const;

  std::int64_t blocksPublished() const { return blocks_.load(); }
  std::int64_t underruns() const { return underruns_.load(); }            // silence put in a gap
  std::int64_t samplesDropped() const { return samplesDropped_.load(); }  // ring overflow
  std::int64_t failedAttempts() const { return failedAttempts_.load(); }  // to reach the server

 private:
  void run();
  void publishBlock(std::int64_t timestamp_ns);
  bool startLoopback(std::string* why);
  void stopLoopback();
  static GstFlowReturn onSample(GstAppSink* appsink, gpointer self);

  FrameHub& hub_;
  const ObjectLog& log_;
  CapsRef caps_;

  Worker blockThread_;  // "lvx-src-sound"

  // The loopback's samples waiting to be cut into blocks. Bounded at kRingLimit samples; on
  // overflow the oldest go (counted), so the delay never grows past it.
  static constexpr std::size_t kRingLimit = kSampleRate_hz * kChannels / 5;      // 200 ms
  static constexpr std::size_t kRingTarget = kSampleRate_hz * kChannels / 25;    // 40 ms
  static constexpr std::size_t kPrefill = kSampleRate_hz * kChannels * 3 / 100;  // 30 ms
  mutable std::mutex ringMutex_;
  std::deque<float> ring_;                // guarded by ringMutex_
  bool primed_ = false;                   // guarded by ringMutex_: enough samples to start cutting
  std::array<float, kChannels> peaks_{};  // guarded by ringMutex_

  // Control thread only.
  bool wanted_ = false;
  ElementRef pipeline_;
  std::int64_t nextAttempt_ns_ = 0;
  std::int64_t lastSampleCount_ = 0;
  std::int64_t lastProgress_ns_ = 0;

  std::atomic<Loopback> state_{Loopback::Off};
  std::atomic<std::int64_t> samplesIn_{0};
  std::atomic<std::int64_t> blocks_{0};
  std::atomic<std::int64_t> underruns_{0};
  std::atomic<std::int64_t> samplesDropped_{0};
  std::atomic<std::int64_t> failedAttempts_{0};
};

}  // namespace engine
