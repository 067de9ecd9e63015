/*
 * Keeps one restore token per monitor index in a text file of "index token" lines below a header.
 * get() reads and parses the whole file on every call, so it always sees what another copy of the
 * program wrote. put() first makes any missing folders, then takes an exclusive lock on a ".lock"
 * file beside the tokens. Still under that lock, it reloads the file, changes one entry and writes
 * the whole map out again through replaceFile. The object itself holds only the path; all shared
 * state lives in the file.
 */
#include "engine/capture/restore_tokens.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>

#include "engine/core/unique_fd.h"

namespace engine {

namespace {

constexpr const char* kHeader =
    "# Lumavex: screen-cast portal restore tokens, one per monitor index\n";

// The portal's tokens are UUIDs in their text form (8-4-4-4-12 hexadecimal digits); it refuses
// anything else, so anything else in the file is not worth sending.
bool isUuid(std::string_view text) {
  // 36 characters are 32 hex digits plus four dashes, which sit at offsets 8, 13, 18 and 23.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

using Tokens = std::map<int, std::string>;

Tokens parse(const std::string& text) {
  Tokens tokens;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int index = -1;
    std::string token, rest;
    // A line must hold exactly two fields, so "1 <uuid> extra" fails because `fields >> rest`
    // succeeds. Negative indices are skipped, and a later line with the same index overwrites an
    // earlier one.
    if (fields >> index >> token && !(fields >> rest) && index >= 0 && isUuid(token))
      tokens[index] = token;
  }
  return tokens;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, std::size_t(n));
    // Reading stops once more than 1 MiB (1 << 20 bytes) has been read, and whatever was read so
    // far is still parsed.
    if (text.size() > 1 << 20) break;  // not ours: tokens are a few lines
  }
  return text;
}

Tokens load(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A missing or unreadable file gives an empty map, so get() returns "" and put() starts from no
  // tokens.
  return file.get() < 0 ? Tokens{} : parse(readAll(file.get()));
}

std::string failure(const char* what, const std::string& path, int error) {
  return std::string("cannot ") + what + " " + path + ": " + std::strerror(error);
}

// Writes `text` to a new file beside `path` and renames it over `path`, flushing both the file
// and the folder, so that the old tokens or the new ones survive any crash.
bool replaceFile(const std::string& path, const std::string& text, std::string* why) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  std::string temporary = path + ".XXXXXX";
  // mkostemp rewrites the XXXXXX in `temporary` in place, so rename and unlink below use the real
  // name.
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));  // created 0600
  if (file.get() < 0) {
    *why = failure("create a file beside", path, errno);
    return false;
  }
  std::size_t done = 0;
  int error = 0;
  while (done < text.size() && error == 0) {
    ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    // On EINTR, `error` stays 0 and nothing is added to `done`, so the same write is tried again.
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += std::size_t(n);
  }
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    *why = failure("write", path, error);
    return false;
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The folder's fsync result is ignored, because the rename has already taken effect.
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

}  // namespace

std::string RestoreTokens::defaultPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  // A relative XDG_STATE_HOME is ignored, and the home-folder fallback is used instead.
  if (state && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    std::string folder = home && home[0] == '/' ? home : "";
    if (folder.empty()) {
      if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        folder = entry->pw_dir;
    }
    if (folder.empty()) return {};
    base = folder + "/.local/state";
  }
  return base + "/lumavex/screencast-tokens";
}

std::string RestoreTokens::get(int index) const {
  if (path_.empty()) return {};
  Tokens tokens = load(path_);
  auto found = tokens.find(index);
  return found == tokens.end() ? std::string() : found->second;
}

bool RestoreTokens::put(int index, const std::string& token, std::string* why) {
  if (path_.empty()) {
    *why = "no folder for the screen-cast tokens (neither XDG_STATE_HOME nor a home folder)";
    return false;
  }
  if (!token.empty() && !isUuid(token)) {
    *why = "the portal's restore token is not a UUID";
    return false;
  }
  // Each folder we make is private; ones that exist keep their modes.
  std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    // Folders are created one path component at a time from the root, for example "/home", then
    // "/home/u", and so on; EEXIST at any step is not an error.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = failure("create the folder", made.string(), errno);
      return false;
    }
  }
  const std::string lockPath = path_ + ".lock";
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    *why = failure("open", lockPath, errno);
    return false;
  }
  // The lock is held until `lock` closes on return, so two calls to put() cannot interleave their
  // load and replace steps.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      *why = failure("lock", lockPath, errno);
      return false;
    }
  }
  Tokens tokens = load(path_);
  auto found = tokens.find(index);
  // Forgetting a token that is absent, or storing the token already kept, returns true and leaves
  // the file untouched.
  if (token.empty() ? found == tokens.end() : found != tokens.end() && found->second == token)
    return true;  // nothing changes
  if (token.empty())
    tokens.erase(found);
  else
    tokens[index] = token;
  std::string text = kHeader;
  // std::map iterates in key order, so lines are written in ascending index order.
  for (const auto& [i, t] : tokens) text += std::to_string(i) + " " + t + "\n";
  return replaceFile(path_, text, why);
}

}  // namespace engine
