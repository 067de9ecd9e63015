/* official_send: a sender built on the official NDI 6.3 runtime for Linux, as a test peer for
 * Lumavex's receiver. It publishes a known picture and a known tone:
 *   picture  1920x1080 at 30/1, progressive, UYVY: eight vertical bars of 240 pixels, from the
 *            left white, yellow, cyan, green, magenta, red, blue, black (full-intensity
 *            colours, BT.709, limited range);
 *   sound    a 1 kHz sine of amplitude 0.25 on both channels (-15.1 dBFS RMS), 48 kHz, in
 *            blocks of 1600 samples (one a frame), planar float.
 *
 * Built by official_runtime6.sh with gcc against the runtime's C headers, which are fetched
 * into the build folder at test time and never kept in the repository.
 *
 *   official_send [--name NAME] [--seconds N]
 *
 * Runs for N seconds, or until TERM or INT. Prints one line when it starts and one of totals
 * when it stops. Exit status: 0 after a run,
 * 1 when the runtime cannot start, 2 for a wrong command line. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime */
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <Processing.NDI.Lib.h>
#pragma GCC diagnostic pop

enum { kWidth = 1920, kHeight = 1080, kRate = 30, kSampleRate = 48000, kChannels = 2 };
enum { kSamples = kSampleRate / kRate, kBars = 8 };
static const double kToneHz = 1000, kToneAmplitude = 0.25;

/* The bars' colours as RGB in [0, 1], left to right. */
static const double kBarRgb[kBars][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                         {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};

static unsigned char limited(double v) {
  return (unsigned char)lround(v);
}

/* One UYVY row of the bars; every row is the same. */
static void draw_bars(unsigned char* row) {
  for (int bar = 0; bar < kBars; ++bar) {
    const double r = kBarRgb[bar][0], g = kBarRgb[bar][1], b = kBarRgb[bar][2];
    const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const unsigned char y = limited(16 + 219 * luma);
    const unsigned char cb = limited(128 + 224 * (b - luma) / 1.8556);
    const unsigned char cr = limited(128 + 224 * (r - luma) / 1.5748);
    for (int x = bar * (kWidth / kBars); x < (bar + 1) * (kWidth / kBars); x += 2) {
      unsigned char* pair = row + x * 2;
      pair[0] = cb;
      pair[1] = y;
      pair[2] = cr;
      pair[3] = y;
    }
  }
}

static double monotonic_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static volatile sig_atomic_t stopping;
static void stop(int signal_number) {
  (void)signal_number;
  stopping = 1;
}

static void fail_usage(const char* why) {
  fprintf(stderr, "official_send: %s\nUsage: official_send [--name NAME] [--seconds N]\n", why);
  exit(2);
}

int main(int argc, char** argv) {
  const char* name = "Interop Pattern";
  double seconds = 0;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) fail_usage("every option wants a value");
    if (strcmp(argv[i], "--name") == 0) {
      name = argv[++i];
    } else if (strcmp(argv[i], "--seconds") == 0) {
      char* end = NULL;
      seconds = strtod(argv[++i], &end);
      if (*end != '\0' || !(seconds > 0)) fail_usage("--seconds wants a positive number");
    } else {
      fail_usage("unknown argument");
    }
  }

  struct sigaction on_stop;
  memset(&on_stop, 0, sizeof on_stop);
  on_stop.sa_handler = stop;
  sigaction(SIGTERM, &on_stop, NULL);
  sigaction(SIGINT, &on_stop, NULL);

  if (!NDIlib_initialize()) {
    fprintf(stderr, "official_send: NDIlib_initialize failed\n");
    return 1;
  }
  NDIlib_send_create_t create = {name, NULL, true, false};
  NDIlib_send_instance_t sender = NDIlib_send_create(&create);
  if (!sender) {
    fprintf(stderr, "official_send: NDIlib_send_create failed\n");
    NDIlib_destroy();
    return 1;
  }

  const int stride = kWidth * 2;
  unsigned char* picture = malloc((size_t)stride * kHeight);
  float* sound = malloc(sizeof(float) * kSamples * kChannels);
  if (!picture || !sound) {
    fprintf(stderr, "official_send: out of memory\n");
    return 1;
  }
  draw_bars(picture);
  for (int y = 1; y < kHeight; ++y) memcpy(picture + (size_t)y * stride, picture, stride);

  NDIlib_video_frame_v2_t video;
  memset(&video, 0, sizeof video);
  video.xres = kWidth;
  video.yres = kHeight;
  video.FourCC = NDIlib_FourCC_type_UYVY;
  video.frame_rate_N = kRate;
  video.frame_rate_D = 1;
  video.picture_aspect_ratio = (float)kWidth / kHeight;
  video.frame_format_type = NDIlib_frame_format_type_progressive;
  video.timecode = NDIlib_send_timecode_synthesize;
  video.p_data = picture;
  video.line_stride_in_bytes = stride;

  NDIlib_audio_frame_v2_t audio;
  memset(&audio, 0, sizeof audio);
  audio.sample_rate = kSampleRate;
  audio.no_channels = kChannels;
  audio.no_samples = kSamples;
  audio.timecode = NDIlib_send_timecode_synthesize;
  audio.p_data = sound;
  audio.channel_stride_in_bytes = (int)sizeof(float) * kSamples;

  printf("official_send: \"%s\" on runtime %s, %dx%d %d/1 UYVY bars, %d Hz x %d tone\n", name,
         NDIlib_version(), kWidth, kHeight, kRate, kSampleRate, kChannels);
  fflush(stdout);
  const double pi = acos(-1.0);
  long long frames = 0, sample = 0;
  int most_connections = 0;
  const double start = monotonic_seconds();
  while (!stopping && (seconds == 0 || monotonic_seconds() - start < seconds)) {
    /* The runtime clocks the pictures (clock_video), so the loop runs at the frame rate. */
    NDIlib_send_send_video_v2(sender, &video);
    for (int i = 0; i < kSamples; ++i, ++sample) {
      const float v =
          (float)(kToneAmplitude * sin(2 * pi * kToneHz * (double)sample / kSampleRate));
      for (int c = 0; c < kChannels; ++c) sound[c * kSamples + i] = v;
    }
    NDIlib_send_send_audio_v2(sender, &audio);
    ++frames;
    const int connections = NDIlib_send_get_no_connections(sender, 0);
    if (connections > most_connections) most_connections = connections;
  }
  printf("official_send: sent frames=%lld audio_blocks=%lld most_connections=%d\n", frames, frames,
         most_connections);
  fflush(stdout);
  NDIlib_send_destroy(sender);
  NDIlib_destroy();
  free(picture);
  free(sound);
  return 0;
}
