/*
 * Runs one output for a renderer. start() picks the device (an NDI sender or a display window),
 * starts the pacer only when rate control is on, and starts the conversion last. The conversion's
 * streaming threads then call onConverted() and deliverAudio(). onConverted() hands a frame to the
 * pacer while paced_ is set and otherwise delivers it at once. deliverVideo() and deliverAudio()
 * hand each frame or block to the device, count what it took, and publish everything to the
 * FrameHub. ndi_ is replaced only on the control thread under ndiMutex_, and the old sender is
 * destroyed after that lock is released.
 */
#include "engine/output/output.h"

#include <gst/audio/audio.h>
#include <gst/video/video.h>

#include <utility>

namespace engine {

// The rate is set at once, so a new sender's receivers are told the current format's rate rather
// than the handoff's 60/1 default.
std::unique_ptr<NdiHandoff> Output::makeSender() const {
  auto sender = NdiHandoff::create(settings_.ndiName, clock_);
  sender->setFrameRate(settings_.video.rateNumerator, settings_.video.rateDenominator);
  return sender;
}

Conversion::Target Output::target() const {
  Conversion::Target t;
  t.ndi = settings_.ndi;
  t.video = settings_.video;
  t.audio = settings_.audio;
  // Thinning in the conversion applies only without rate control; with rate control the pacer's
  // ticks set the cadence.
  t.thin = !settings_.rateControl;
  // A display output scales once, straight to the format's picture as the monitor shows it.
  const DisplayWindow::Size size =
      settings_.ndi ? DisplayWindow::Size{t.video.width, t.video.height} : display_.pictureSize();
  t.width = size.width;
  t.height = size.height;
  return t;
}

bool Output::start(const OutputSettings& settings, std::string* why) {
  // A restart first tears down the previous conversion, pacer, window and sender before anything
  // new is built.
  stop();
  settings_ = settings;
  if (settings.ndi) {
    // create() returns a FailedHandoff rather than null when the sender cannot start, so start()
    // still succeeds and deviceState() shows why.
    auto sender = makeSender();
    std::lock_guard lock(ndiMutex_);
    ndi_ = std::move(sender);
  } else if (!display_.open(settings.monitor, settings.displayNumber, settings.video, why)) {
    // Closes whatever was already set up, so a window that cannot open leaves nothing
    // half-started.
    stop();
    return false;
  }
  // paced_ is set before the conversion starts, so the first converted frame already goes to the
  // pacer.
  paced_ = settings.rateControl;
  if (settings.rateControl) startPacer();
  auto video = [this](const BufferRef& b, const CapsRef& c, std::int64_t t) {
    onConverted(b, c, t);
  };
  auto audio = [this](const BufferRef& b, const CapsRef& c, std::int64_t t) {
    deliverAudio(b, c, t);
  };
  // The conversion starts last because its threads deliver to the device and pacer as soon as
  // frames arrive; on failure stop() undoes the rest.
  if (!conversion_.start(target(), video, audio, why)) {
    stop();
    return false;
  }
  return true;
}

void Output::stop() {
  // The conversion stops first, so no streaming thread is delivering into the pacer, window or
  // sender while they are torn down.
  conversion_.stop();
  paced_ = false;
  pacer_.stop();
  display_.close();
  std::unique_ptr<NdiHandoff> old;
  {
    std::lock_guard lock(ndiMutex_);
    old = std::move(ndi_);
  }
  // The sender's threads are joined here, without the lock the streaming threads take.
}

void Output::startPacer() {
  pacer_.start(settings_.video.framePeriod_ns(), [this](const BufferRef& b, const CapsRef& c,
                                                        std::int64_t t) { deliverVideo(b, c, t); });
}

void Output::setFormats(const VideoFormat& video, const AudioFormat& audio) {
  // Unchanged formats return early, so repeating the same formats restarts neither the pacer's
  // schedule nor the conversion.
  if (settings_.video == video && settings_.audio == audio) return;
  settings_.video = video;
  settings_.audio = audio;
  pacer_.setPeriod(video.framePeriod_ns());
  if (!settings_.ndi) display_.fit(video);
  conversion_.apply(target());
  std::lock_guard lock(ndiMutex_);
  if (ndi_) ndi_->setFrameRate(video.rateNumerator, video.rateDenominator);
}

void Output::setRateControl(bool on) {
  if (settings_.rateControl == on) return;
  settings_.rateControl = on;
  // Turning on starts the pacer before paced_ is set; turning off clears paced_ before stopping
  // it. Either way, a frame offered during the switch is refused and delivered directly.
  if (on) {
    startPacer();
    paced_ = true;
  } else {
    paced_ = false;
    pacer_.stop();
  }
  conversion_.apply(target());
}

void Output::setNdiName(const std::string& name) {
  if (settings_.ndiName == name) return;
  settings_.ndiName = name;
  if (!settings_.ndi) return;
  // A running sender takes the new name in place: its receivers stay, and so does its port.
  // Only this thread changes ndi_, so it reads it without the lock.
  if (ndi_ && ndi_->rename(name)) return;
  // Reached when there is no sender or rename() refuses (a FailedHandoff): a new sender under the
  // new name is swapped in, and the old one is destroyed when `old` leaves scope, after the lock.
  auto renamed = makeSender();
  std::unique_ptr<NdiHandoff> old;
  {
    std::lock_guard lock(ndiMutex_);
    old = std::exchange(ndi_, std::move(renamed));
  }
}

std::string Output::deviceState() const {
  if (settings_.ndi) {
    std::lock_guard lock(ndiMutex_);
    // A null ndi_ shows as "stopped".
    return "NDI output \"" + settings_.ndiName + "\": " + (ndi_ ? ndi_->state() : "stopped");
  }
  return "display output on display " + std::to_string(settings_.displayNumber) + " (" +
         geometryText(settings_.monitor) + ")";
}

OutputCounters Output::counters() const {
  OutputCounters c;
  c.framesIn = conversion_.framesIn();
  c.framesConverted = conversion_.framesConverted();
  c.framesDelivered = delivered_.load();
  // Drops add up the conversion's losses and the pacer's replaced frames.
  c.framesDropped = conversion_.framesDropped() + pacer_.dropped();
  c.framesRepeated = pacer_.repeated();
  c.audioBlocksDelivered = audioDelivered_.load();
  std::lock_guard lock(ndiMutex_);
  c.receivers = ndi_ ? ndi_->receivers() : 0;
  return c;
}

void Output::onConverted(const BufferRef& buffer, const CapsRef& caps, std::int64_t timestamp_ns) {
  // Rate control may be switched off between the two reads: a pacer that stopped refuses the
  // frame, which then goes straight on.
  if (!(paced_ && pacer_.offer(buffer, caps))) deliverVideo(buffer, caps, timestamp_ns);
}

void Output::deliverVideo(const BufferRef& buffer, const CapsRef& caps, std::int64_t timestamp_ns) {
  GstVideoInfo info;
  // A frame without readable caps is neither delivered, counted nor published.
  if (!caps || !gst_video_info_from_caps(&info, caps.get())) return;
  VideoFrame frame{buffer, caps, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                   timestamp_ns};
  bool taken = false;
  if (settings_.ndi) {
    // Sending under ndiMutex_ keeps stop() and setNdiName() from destroying the sender during the
    // call.
    std::lock_guard lock(ndiMutex_);
    taken = ndi_ && ndi_->sendVideo(frame);
  } else {
    taken = display_.draw(frame);
  }
  if (taken) ++delivered_;
  // Published whether or not the device took it, so watchers see every delivered frame even while
  // the sender is failing.
  published_.publish(frame);
}

void Output::deliverAudio(const BufferRef& buffer, const CapsRef& caps, std::int64_t timestamp_ns) {
  GstAudioInfo info;
  if (!caps || !gst_audio_info_from_caps(&info, caps.get())) return;
  AudioBlock block{buffer, caps, GST_AUDIO_INFO_RATE(&info), GST_AUDIO_INFO_CHANNELS(&info),
                   timestamp_ns};
  {
    std::lock_guard lock(ndiMutex_);
    // Only the NDI output takes sound; a display output has no ndi_, so its blocks are only
    // published.
    if (ndi_ && ndi_->sendAudio(block)) ++audioDelivered_;
  }
  published_.publish(block);
}

}  // namespace engine
