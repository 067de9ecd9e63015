// The engine's log: warnings always, detail when LUMAVEX_ENGINE_DEBUG is set (to anything but
// "0"). Every line goes to stderr prefixed with its part of the engine ("engine: ", "ndi: "),
// so a person can tell it from the program's own output and see where it came from.
//
// Text a peer or a file supplied goes through printable() before it reaches a line, and lines
// a peer can cause as often as it likes go through a Limited, so that nobody outside can forge
// lines, reach the terminal or flood the log.
//
// An engine object's lines name it ("renderer 'NDI Renderer': ..."), through its ObjectLog.
//
// Threads: any; one write per line keeps lines from different threads whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace engine {

class Log {
 public:
  explicit constexpr Log(const char* part) : part_(part) {}

  void warn(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // Whether LUMAVEX_ENGINE_DEBUG asks for detail (read once).
  static bool debugEnabled();

  // What a peer sent, made safe for a line: control characters, backslashes and bytes outside
  // printable ASCII become \xNN, and the text is cut at maxBytes.
  static std::string printable(std::string_view text, std::size_t maxBytes = 160);

  // Lets one line through per interval, from any thread, and counts the ones it held back so
  // that the next line can say how many.
  class Limited {
   public:
    explicit Limited(std::chrono::milliseconds interval) : interval_(interval) {}
    // How many lines were held back since the last one went out, when this one, at `now_ns` on
    // the engine's clock, may go out; -1 when it is to be held back.
    int admit(std::int64_t now_ns);

   private:
    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::int64_t next_ns_ = 0;                    // guarded by mutex_
    int held_ = 0;                                // guarded by mutex_
  };

 private:
  const char* part_;
};

inline constexpr Log log{"engine"};

// The log of one engine object: every line starts with the object's name, which its control
// thread changes when the object takes another device ("renderer 'Display 2'").
class ObjectLog {
 public:
  explicit ObjectLog(std::string name) : name_(std::move(name)) {}

  void rename(std::string name);
  std::string name() const;
  void warn(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  mutable std::mutex mutex_;
  std::string name_;  // guarded by mutex_
};

}  // namespace engine
