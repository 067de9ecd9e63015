/* official_receive: a receiver built on an official NDI runtime, as a test peer for Lumavex's
 * sender: the 3.5.9 runtime for Windows x64 under Wine, or the 6.3 runtime for Linux natively.
 * It is what a studio's NDI software would do with our source, so it checks interop beyond our
 * own receiver.
 *
 * Built by official_runtime.sh with the cross compiler, or by official_runtime6.sh with gcc,
 * against the runtime's C headers, which are fetched into the build folder at test time and
 * never kept in the repository. The same source and the same output for both.
 *
 * One line a second of key=value pairs, and with --summary a last line of totals, for the test
 * scripts to read. Exit status: 0 after a run, 1 when the runtime cannot start, the source is
 * not found or a picture cannot be saved, 2 for a wrong command line. */
#ifdef _WIN32
#define _WIN32_WINNT 0x0602 /* GetSystemTimePreciseAsFileTime */
#include <windows.h>
#else
#define _POSIX_C_SOURCE 200809L /* clock_gettime, strdup */
#include <time.h>
#endif

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The runtime's headers declare their own deprecated API; that is theirs to warn about. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <Processing.NDI.Lib.h>
#pragma GCC diagnostic pop

static const char usage[] =
    "Usage: official_receive (--address IP:PORT | --name \"HOST (SOURCE)\" | --list SECONDS)\n"
    "                        [--seconds N] [--find-seconds N] [--save FILE.ppm] [--save-after K]\n"
    "                        [--bandwidth highest|lowest|audio-only] [--colour bgrx|uyvy]\n"
    "                        [--summary] [--no-udp-unicast]\n"
    "\n"
    "Receives an NDI source with the official runtime and prints one line a second.\n"
    "  --address IP:PORT  connect to this address without looking for the source\n"
    "  --name NAME        find the source of exactly this name, then connect\n"
    "  --list SECONDS     print the sources found within SECONDS, then stop\n"
    "  --find-seconds N   how long --name looks before giving up (default 15)\n"
    "  --seconds N        stop after N seconds of receiving (default: run until killed)\n"
    "  --save FILE.ppm    write one received picture as a binary PPM (RGB)\n"
    "  --save-after K     the picture saved is the one after the first K (default 30)\n"
    "  --bandwidth B      what the receiver asks the sender for: highest (the default), lowest\n"
    "                     (a small picture) or audio-only\n"
    "  --colour C         what the runtime hands over: bgrx (the default; it converts the\n"
    "                     picture to RGB itself) or uyvy (its decoder's YUV, which --save\n"
    "                     converts to RGB as BT.709, limited range)\n"
    "  --summary          end with one line of totals\n"
    "  --no-udp-unicast   turn the runtime's UDP unicast receiving off for this run (see\n"
    "                     disable_udp_unicast; the Windows build only)\n";

static void fail_usage(const char* why) {
  fprintf(stderr, "official_receive: %s\n\n%s", why, usage);
  exit(2);
}

#ifdef _WIN32
/* Wall clock in NDI's unit: 100 ns since the Unix epoch. FILETIME counts 100 ns from 1601. */
static int64_t now_100ns(void) {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  const int64_t since_1601 = ((int64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
  return since_1601 - 116444736000000000LL;
}

static double monotonic_seconds(void) {
  static LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return (double)counter.QuadPart / (double)frequency.QuadPart;
}

/* The runtime's receiver offers the sender a UDP port before it asks for any stream. It looks
 * for one port free on every adapter's address and on 127.0.0.1, from 6960 up, 2048 ports,
 * asking for the adapter list again for each. Under Wine a UDP socket bound to an adapter's
 * address is bound to the wildcard address on that device instead (so that it can take
 * broadcasts), which takes the port on 127.0.0.1 too: with any adapter besides loopback every
 * port fails, and only after all 2048 (14 to 25 s under Wine) does the runtime give up on UDP
 * and ask for its streams. The administrator's switch for UDP unicast receiving,
 * Software\NDI\Unicast\Receive "Mode" = 0, skips the search. The key is volatile, so the
 * shared prefix keeps no trace of it for the next run. Returns 0 or a Windows error. */
static LONG disable_udp_unicast(void) {
  HKEY key;
  LONG status = RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\NDI\\Unicast\\Receive", 0, NULL,
                                REG_OPTION_VOLATILE, KEY_SET_VALUE, NULL, &key, NULL);
  if (status != ERROR_SUCCESS) return status;
  const DWORD off = 0;
  status = RegSetValueExA(key, "Mode", 0, REG_DWORD, (const BYTE*)&off, sizeof off);
  RegCloseKey(key);
  return status;
}

static char* copy_text(const char* text) {
  return _strdup(text);
}
#else
/* Wall clock in NDI's unit: 100 ns since the Unix epoch. */
static int64_t now_100ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (int64_t)now.tv_sec * 10000000 + now.tv_nsec / 100;
}

static double monotonic_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static char* copy_text(const char* text) {
  return strdup(text);
}
#endif

static double number_argument(const char* option, const char* text) {
  char* end = NULL;
  const double value = strtod(text, &end);
  if (end == text || *end != '\0' || !(value > 0) || value > 1e6) {
    char why[200];
    snprintf(why, sizeof why, "%s wants a positive number, not \"%s\"", option, text);
    fail_usage(why);
  }
  return value;
}

static unsigned char clamp_byte(double v) {
  return v <= 0 ? 0 : v >= 255 ? 255 : (unsigned char)lround(v);
}

/* One pixel of a UYVY row as RGB: BT.709, limited range; both pixels of a pair share the pair's
 * chroma. */
static void uyvy_to_rgb(const uint8_t* row, int x, unsigned char out[3]) {
  const uint8_t* pair = row + (x / 2) * 4;
  const double y = (pair[x % 2 ? 3 : 1] - 16) * (255.0 / 219.0);
  const double cb = (pair[0] - 128) * (255.0 / 224.0), cr = (pair[2] - 128) * (255.0 / 224.0);
  out[0] = clamp_byte(y + 1.5748 * cr);
  out[1] = clamp_byte(y - 0.1873 * cb - 0.4681 * cr);
  out[2] = clamp_byte(y + 1.8556 * cb);
}

/* Writes a BGRX/BGRA, RGBX/RGBA or UYVY picture as PPM. Returns 0 or -1. */
static int save_ppm(const char* path, const NDIlib_video_frame_v2_t* frame) {
  int blue_first = 0, uyvy = 0;
  switch (frame->FourCC) {
    case NDIlib_FourCC_type_BGRX:
    case NDIlib_FourCC_type_BGRA:
      blue_first = 1;
      break;
    case NDIlib_FourCC_type_RGBX:
    case NDIlib_FourCC_type_RGBA:
      break;
    case NDIlib_FourCC_type_UYVY:
      uyvy = 1;
      break;
    default:
      fprintf(stderr, "official_receive: cannot save a picture in FourCC 0x%08x\n",
              (unsigned)frame->FourCC);
      return -1;
  }
  FILE* file = fopen(path, "wb");
  if (!file) {
    fprintf(stderr, "official_receive: cannot write %s\n", path);
    return -1;
  }
  fprintf(file, "P6\n%d %d\n255\n", frame->xres, frame->yres);
  unsigned char* row = malloc((size_t)frame->xres * 3);
  int ok = row != NULL;
  for (int y = 0; ok && y < frame->yres; ++y) {
    const uint8_t* in = frame->p_data + (ptrdiff_t)y * frame->line_stride_in_bytes;
    for (int x = 0; x < frame->xres; ++x) {
      if (uyvy) {
        uyvy_to_rgb(in, x, row + x * 3);
        continue;
      }
      row[x * 3 + 0] = in[x * 4 + (blue_first ? 2 : 0)];
      row[x * 3 + 1] = in[x * 4 + 1];
      row[x * 3 + 2] = in[x * 4 + (blue_first ? 0 : 2)];
    }
    ok = fwrite(row, 3, (size_t)frame->xres, file) == (size_t)frame->xres;
  }
  free(row);
  if (fclose(file) != 0) ok = 0;
  if (!ok) fprintf(stderr, "official_receive: writing %s failed\n", path);
  return ok ? 0 : -1;
}

/* Sources print as one line each: the name in quotes, then the address the runtime has. */
static void print_source(const char* prefix, const NDIlib_source_t* source) {
  printf("%s \"%s\" %s\n", prefix, source->p_ndi_name ? source->p_ndi_name : "",
         source->p_url_address ? source->p_url_address : "-");
  fflush(stdout);
}

/* Prints every source once, as it appears, for SECONDS. */
static int list_sources(NDIlib_find_instance_t finder, double seconds) {
  char** seen = NULL;
  uint32_t seen_count = 0;
  const double end = monotonic_seconds() + seconds;
  for (double left; (left = end - monotonic_seconds()) > 0;) {
    NDIlib_find_wait_for_sources(finder, (uint32_t)(left * 1000) + 1);
    uint32_t count = 0;
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
    for (uint32_t i = 0; i < count; ++i) {
      const char* name = sources[i].p_ndi_name ? sources[i].p_ndi_name : "";
      int known = 0;
      for (uint32_t j = 0; j < seen_count && !known; ++j) known = strcmp(seen[j], name) == 0;
      if (known) continue;
      char** grown = realloc(seen, sizeof *seen * (seen_count + 1));
      if (!grown) break;
      seen = grown;
      seen[seen_count++] = copy_text(name);
      print_source("source", &sources[i]);
    }
  }
  printf("listed=%u\n", seen_count);
  fflush(stdout);
  for (uint32_t j = 0; j < seen_count; ++j) free(seen[j]);
  free(seen);
  return 0;
}

/* Looks for NAME until it appears or SECONDS pass; copies what the runtime says into *found. */
static int find_source(NDIlib_find_instance_t finder, const char* name, double seconds,
                       char** found_name, char** found_address) {
  const double end = monotonic_seconds() + seconds;
  uint32_t printed = 0;
  for (double left; (left = end - monotonic_seconds()) > 0;) {
    NDIlib_find_wait_for_sources(finder, (uint32_t)(left * 1000) + 1);
    uint32_t count = 0;
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
    for (uint32_t i = 0; i < count; ++i) {
      if (!sources[i].p_ndi_name || strcmp(sources[i].p_ndi_name, name) != 0) continue;
      print_source("found", &sources[i]);
      *found_name = copy_text(sources[i].p_ndi_name);
      *found_address = sources[i].p_url_address ? copy_text(sources[i].p_url_address) : NULL;
      return 0;
    }
    /* What else is there helps when the name is not quite what the sender announced. */
    for (; printed < count; ++printed) print_source("seen", &sources[printed]);
  }
  fprintf(stderr, "official_receive: no source named \"%s\" within %g s\n", name, seconds);
  return -1;
}

/* What one second, and the whole run, received. */
typedef struct {
  int64_t video_frames, video_missing, audio_frames, audio_samples;
  double square_sum; /* of every audio sample, all channels */
  double delay_ms_sum, delay_ms_max;
  int64_t delay_count;
} Tally;

/* Every delay of the run, for its median and 95th percentile. */
static double* delays_ms;
static size_t delays_count, delays_room;

static void keep_delay(double delay_ms) {
  if (delays_count == delays_room) {
    const size_t room = delays_room ? 2 * delays_room : 4096;
    double* grown = realloc(delays_ms, room * sizeof *grown);
    if (!grown) return;
    delays_ms = grown;
    delays_room = room;
  }
  delays_ms[delays_count++] = delay_ms;
}

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* The sender stamps each frame with its capture time: a step of more than one frame period
 * between two frames is frames that never arrived. */
static int64_t previous_timestamp;

static void tally_video(Tally* t, const NDIlib_video_frame_v2_t* frame, int64_t now) {
  ++t->video_frames;
  if (frame->timestamp == NDIlib_recv_timestamp_undefined || frame->timestamp <= 0) return;
  if (previous_timestamp > 0 && frame->frame_rate_N > 0 && frame->frame_rate_D > 0) {
    const double period_100ns = 1e7 * frame->frame_rate_D / frame->frame_rate_N;
    const long long steps = llround((double)(frame->timestamp - previous_timestamp) / period_100ns);
    if (steps > 1) t->video_missing += steps - 1;
  }
  previous_timestamp = frame->timestamp;
  const double delay_ms = (double)(now - frame->timestamp) / 1e4;
  keep_delay(delay_ms);
  t->delay_ms_sum += delay_ms;
  if (t->delay_count == 0 || delay_ms > t->delay_ms_max) t->delay_ms_max = delay_ms;
  ++t->delay_count;
}

static void tally_audio(Tally* t, const NDIlib_audio_frame_v2_t* frame) {
  ++t->audio_frames;
  /* Planar float: each channel's samples together, channel_stride_in_bytes apart. */
  for (int c = 0; c < frame->no_channels; ++c) {
    const float* samples = (const float*)((const uint8_t*)frame->p_data +
                                          (ptrdiff_t)c * frame->channel_stride_in_bytes);
    for (int i = 0; i < frame->no_samples; ++i) t->square_sum += (double)samples[i] * samples[i];
  }
  t->audio_samples += (int64_t)frame->no_samples * frame->no_channels;
}

static void print_level(const Tally* t) {
  if (t->audio_samples == 0) {
    printf(" level_dbfs=none");
    return;
  }
  const double rms = sqrt(t->square_sum / (double)t->audio_samples);
  if (rms > 0) {
    printf(" level_dbfs=%.1f", 20 * log10(rms));
  } else {
    printf(" level_dbfs=silence");
  }
}

static void print_delay(const Tally* t) {
  if (t->delay_count == 0) {
    printf(" delay_ms=none delay_max_ms=none");
  } else {
    printf(" delay_ms=%.1f delay_max_ms=%.1f", t->delay_ms_sum / (double)t->delay_count,
           t->delay_ms_max);
  }
}

static void add_tally(Tally* into, const Tally* t) {
  into->video_frames += t->video_frames;
  into->video_missing += t->video_missing;
  into->audio_frames += t->audio_frames;
  into->audio_samples += t->audio_samples;
  into->square_sum += t->square_sum;
  into->delay_ms_sum += t->delay_ms_sum;
  if (t->delay_count && (into->delay_count == 0 || t->delay_ms_max > into->delay_ms_max)) {
    into->delay_ms_max = t->delay_ms_max;
  }
  into->delay_count += t->delay_count;
}

int main(int argc, char** argv) {
  const char* address = NULL;
  const char* name = NULL;
  const char* save_path = NULL;
  double list_seconds = 0, seconds = 0, find_seconds = 15;
  long save_after = 30;
  int summary = 0, udp_unicast = 1;
  NDIlib_recv_bandwidth_e bandwidth = NDIlib_recv_bandwidth_highest;
  NDIlib_recv_color_format_e colour = NDIlib_recv_color_format_BGRX_BGRA;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
      fputs(usage, stdout);
      return 0;
    }
    if (strcmp(arg, "--summary") == 0) {
      summary = 1;
      continue;
    }
    if (strcmp(arg, "--no-udp-unicast") == 0) {
      udp_unicast = 0;
      continue;
    }
    if (i + 1 >= argc) {
      if (arg[0] != '-') fail_usage("unexpected argument");
      char why[200];
      snprintf(why, sizeof why, "%s wants a value", arg);
      fail_usage(why);
    }
    const char* value = argv[++i];
    if (strcmp(arg, "--address") == 0) {
      address = value;
    } else if (strcmp(arg, "--name") == 0) {
      name = value;
    } else if (strcmp(arg, "--list") == 0) {
      list_seconds = number_argument(arg, value);
    } else if (strcmp(arg, "--seconds") == 0) {
      seconds = number_argument(arg, value);
    } else if (strcmp(arg, "--find-seconds") == 0) {
      find_seconds = number_argument(arg, value);
    } else if (strcmp(arg, "--save") == 0) {
      save_path = value;
    } else if (strcmp(arg, "--save-after") == 0) {
      save_after = (long)number_argument(arg, value);
    } else if (strcmp(arg, "--bandwidth") == 0) {
      if (strcmp(value, "highest") == 0) {
        bandwidth = NDIlib_recv_bandwidth_highest;
      } else if (strcmp(value, "lowest") == 0) {
        bandwidth = NDIlib_recv_bandwidth_lowest;
      } else if (strcmp(value, "audio-only") == 0) {
        bandwidth = NDIlib_recv_bandwidth_audio_only;
      } else {
        fail_usage("--bandwidth wants highest, lowest or audio-only");
      }
    } else if (strcmp(arg, "--colour") == 0) {
      if (strcmp(value, "bgrx") == 0) {
        colour = NDIlib_recv_color_format_BGRX_BGRA;
      } else if (strcmp(value, "uyvy") == 0) {
        colour = NDIlib_recv_color_format_UYVY_BGRA;
      } else {
        fail_usage("--colour wants bgrx or uyvy");
      }
    } else {
      char why[200];
      snprintf(why, sizeof why, "unknown argument %s", arg);
      fail_usage(why);
    }
  }
  if ((address != NULL) + (name != NULL) + (list_seconds > 0) != 1) {
    fail_usage("give one of --address, --name and --list");
  }
  if (address && !strchr(address, ':')) fail_usage("--address wants IP:PORT");

  if (!NDIlib_is_supported_CPU()) {
    fprintf(stderr, "official_receive: the NDI runtime says this CPU is not supported\n");
    return 1;
  }
  if (!udp_unicast) {
#ifdef _WIN32
    const LONG status = disable_udp_unicast();
    if (status != ERROR_SUCCESS) {
      fprintf(stderr, "official_receive: cannot turn UDP unicast receiving off (error %ld)\n",
              (long)status);
      return 1;
    }
#else
    fail_usage("--no-udp-unicast is for the Windows build only");
#endif
  }
  if (!NDIlib_initialize()) {
    fprintf(stderr, "official_receive: NDIlib_initialize failed\n");
    return 1;
  }
  printf("runtime %s\n", NDIlib_version());
  fflush(stdout);

  char* source_name = NULL;
  char* source_address = NULL;
  if (list_seconds > 0 || name) {
    NDIlib_find_create_t find_settings = {true, NULL, NULL};
    NDIlib_find_instance_t finder = NDIlib_find_create_v2(&find_settings);
    if (!finder) {
      fprintf(stderr, "official_receive: NDIlib_find_create_v2 failed\n");
      NDIlib_destroy();
      return 1;
    }
    int status = list_seconds > 0
                     ? list_sources(finder, list_seconds)
                     : find_source(finder, name, find_seconds, &source_name, &source_address);
    NDIlib_find_destroy(finder);
    if (list_seconds > 0 || status != 0) {
      NDIlib_destroy();
      return status == 0 ? 0 : 1;
    }
  } else {
    /* The runtime connects by address alone; the name is only what it reports. */
    source_name = copy_text(address);
    source_address = copy_text(address);
  }

  NDIlib_recv_create_v3_t settings;
  memset(&settings, 0, sizeof settings);
  settings.source_to_connect_to.p_ndi_name = source_name;
  settings.source_to_connect_to.p_url_address = source_address;
  settings.color_format = colour;
  settings.bandwidth = bandwidth;
  settings.allow_video_fields = false;
  settings.p_ndi_name = "Lumavex Interop";
  NDIlib_recv_instance_t receiver = NDIlib_recv_create_v3(&settings);
  if (!receiver) {
    fprintf(stderr, "official_receive: NDIlib_recv_create_v3 failed\n");
    NDIlib_destroy();
    return 1;
  }

  Tally second = {0}, total = {0};
  int width = 0, height = 0, rate_n = 0, rate_d = 0, sample_rate = 0, channels = 0;
  int connections = 0, ever_connected = 0, reconnects = 0, status = 0, saved = 0;
  long seconds_printed = 0, seconds_unconnected_after_first = 0, min_connections = -1;
  int64_t perf_video = 0, perf_dropped_video = 0, perf_audio = 0, perf_dropped_audio = 0;
  double first_video = 0, last_video = 0, first_connected = -1;
  const double start = monotonic_seconds();
  double next_line = start + 1;
  for (;;) {
    NDIlib_video_frame_v2_t video;
    NDIlib_audio_frame_v2_t audio;
    NDIlib_metadata_frame_t metadata;
    const NDIlib_frame_type_e type =
        NDIlib_recv_capture_v2(receiver, &video, &audio, &metadata, 50);
    const int64_t now = now_100ns();
    if (type == NDIlib_frame_type_video) {
      last_video = monotonic_seconds();
      if (total.video_frames + second.video_frames == 0) first_video = last_video;
      tally_video(&second, &video, now);
      width = video.xres;
      height = video.yres;
      rate_n = video.frame_rate_N;
      rate_d = video.frame_rate_D;
      if (save_path && !saved && total.video_frames + second.video_frames > save_after) {
        if (save_ppm(save_path, &video) == 0) {
          saved = 1;
          printf("saved %s frame=%lld\n", save_path,
                 (long long)(total.video_frames + second.video_frames));
          fflush(stdout);
        } else {
          status = 1;
          save_path = NULL;
        }
      }
      NDIlib_recv_free_video_v2(receiver, &video);
    } else if (type == NDIlib_frame_type_audio) {
      tally_audio(&second, &audio);
      sample_rate = audio.sample_rate;
      channels = audio.no_channels;
      NDIlib_recv_free_audio_v2(receiver, &audio);
    } else if (type == NDIlib_frame_type_metadata) {
      NDIlib_recv_free_metadata(receiver, &metadata);
    }

    /* A connection that falls to none after it was up is a reconnect, whether or not the
     * runtime manages to come back. */
    const int now_connections = NDIlib_recv_get_no_connections(receiver);
    if (now_connections > 0 && !ever_connected) {
      ever_connected = 1;
      first_connected = monotonic_seconds() - start;
    }
    if (connections > 0 && now_connections == 0) ++reconnects;
    connections = now_connections;
    if (ever_connected && (min_connections < 0 || now_connections < min_connections)) {
      min_connections = now_connections;
    }

    const double t = monotonic_seconds();
    if (t < next_line) continue;
    next_line += 1;
    ++seconds_printed;
    if (ever_connected && connections == 0) ++seconds_unconnected_after_first;
    NDIlib_recv_performance_t perf_total, perf_dropped;
    NDIlib_recv_get_performance(receiver, &perf_total, &perf_dropped);
    perf_video = perf_total.video_frames;
    perf_dropped_video = perf_dropped.video_frames;
    perf_audio = perf_total.audio_frames;
    perf_dropped_audio = perf_dropped.audio_frames;
    add_tally(&total, &second);
    printf(
        "t=%ld connections=%d video=%lld video_total=%lld missing=%lld size=%dx%d rate=%d/%d "
        "audio=%lld sample_rate=%d channels=%d",
        seconds_printed, connections, (long long)second.video_frames, (long long)total.video_frames,
        (long long)second.video_missing, width, height, rate_n, rate_d,
        (long long)second.audio_frames, sample_rate, channels);
    print_level(&second);
    print_delay(&second);
    printf(" runtime_video=%lld runtime_dropped_video=%lld reconnects=%d\n", (long long)perf_video,
           (long long)perf_dropped_video, reconnects);
    fflush(stdout);
    memset(&second, 0, sizeof second);
    if (seconds > 0 && t - start >= seconds) break;
  }

  if (summary) {
    /* The rate between the first frame and the last, so the wait to connect does not count. */
    const double fps = total.video_frames > 1 && last_video > first_video
                           ? (double)(total.video_frames - 1) / (last_video - first_video)
                           : 0.0;
    printf(
        "summary seconds=%ld connected=%d connect_s=%.1f unconnected_seconds=%ld "
        "min_connections=%ld video_frames=%lld video_missing=%lld fps=%.2f size=%dx%d width=%d "
        "height=%d rate=%d/%d audio_frames=%lld sample_rate=%d channels=%d",
        seconds_printed, ever_connected, first_connected, seconds_unconnected_after_first,
        min_connections < 0 ? 0 : min_connections, (long long)total.video_frames,
        (long long)total.video_missing, fps, width, height, width, height, rate_n, rate_d,
        (long long)total.audio_frames, sample_rate, channels);
    print_level(&total);
    print_delay(&total);
    if (delays_count > 0) {
      qsort(delays_ms, delays_count, sizeof *delays_ms, compare_doubles);
      printf(" delay_median_ms=%.1f delay_p95_ms=%.1f", delays_ms[delays_count / 2],
             delays_ms[delays_count * 95 / 100]);
    } else {
      printf(" delay_median_ms=none delay_p95_ms=none");
    }
    printf(
        " runtime_video=%lld runtime_dropped_video=%lld runtime_audio=%lld "
        "runtime_dropped_audio=%lld reconnects=%d saved=%d\n",
        (long long)perf_video, (long long)perf_dropped_video, (long long)perf_audio,
        (long long)perf_dropped_audio, reconnects, saved);
    fflush(stdout);
  }
  NDIlib_recv_destroy(receiver);
  NDIlib_destroy();
  free(source_name);
  free(source_address);
  return status;
}
