// How a receiver says it is doing: the figures NDI receivers send back in ntk_conn_feedback,
// kept as they report them, for the sender's state and counters.
#pragma once

namespace ndi {

struct VideoFeedback {
  double minInterval_ms = 0;  // between the frames it received
  double maxInterval_ms = 0;
  double averageInterval_ms = 0;
  double deviation_ms = 0;
  bool operator==(const VideoFeedback&) const = default;
};

struct AudioFeedback {  // the receiver's own figures; it does not say their units
  double underrun = 0;
  double overrun = 0;
  double average = 0;
  double latency = 0;
  bool operator==(const AudioFeedback&) const = default;
};

}  // namespace ndi
