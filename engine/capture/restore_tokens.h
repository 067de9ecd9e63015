// The screen-cast portal's restore tokens, kept so that a monitor the person once chose to share
// is shared again without asking: one token per monitor index ("Primário" 0, "Secundário" 1),
// in a file of their own, $XDG_STATE_HOME/lumavex/screencast-tokens (by default
// ~/.local/state/lumavex/), never in the settings. A token is a permission the person gave, so
// the file is private (0600, folder 0700), and each change replaces it whole (written beside it,
// flushed, renamed over it) under a lock, so that a crash or a second copy of the program never
// leaves half a file or loses the other's token.
//
// Threads: any, one call at a time per object (the capture source's control thread). Calls block
// on the file system; the file is a few lines long.
#pragma once

#include <string>

namespace engine {

class RestoreTokens {
 public:
  // $XDG_STATE_HOME/lumavex/screencast-tokens, with ~/.local/state when XDG_STATE_HOME is not
  // an absolute path; "" when there is no home folder either.
  static std::string defaultPath();

  explicit RestoreTokens(std::string path = defaultPath()) : path_(std::move(path)) {}

  // The token kept for monitor `index`, or "" (none, or no readable file). Lines that are not an
  // index and a UUID, as the portal makes its tokens, are ignored.
  std::string get(int index) const;
  // Keeps `token` for `index` ("" forgets it). False with a sentence naming the file in `why`
  // when the file cannot be written; the old file is then left as it was.
  bool put(int index, const std::string& token, std::string* why);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace engine
