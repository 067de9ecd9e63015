#include "platform/registry/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/registry/reg_file.h"
#include "platform/registry/utf.h"

namespace registry {

namespace {

using detail::Node;

// A file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct OpenKey {
  std::string hive;                    // the file it was opened in
  std::vector<std::u16string> folded;  // its path from the root, names folded
  std::string display;                 // its path for messages
};

std::mutex g_mutex;
// Open keys by number. Guarded by g_mutex.
std::unordered_map<std::uint32_t, OpenKey> g_keys;
// The last number handed out. Guarded by g_mutex.
std::uint32_t g_lastKey = 0;
// Failures already logged, so each is logged once. Guarded by g_mutex.
std::set<std::string> g_logged;

thread_local std::string t_detail;

std::int32_t fail(std::int32_t code, std::string detail) {
  t_detail = std::move(detail);
  return code;
}

// A failure of the file itself: also logged, once per distinct message.
std::int32_t failLogged(std::int32_t code, std::string detail) {
  if (g_logged.insert(detail).second) {
    std::string line = "registry: " + detail + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return fail(code, std::move(detail));
}

std::int32_t codeOf(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_OUTOFMEMORY;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

std::int32_t failErrno(const std::string& what, const std::string& path, int error) {
  return failLogged(codeOf(error), "cannot " + what + " " + path + ": " + std::strerror(error));
}

std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file that `path` names once its symbolic links are followed, also when the last one points
// at a file that does not exist yet, which is then made there. Links within the folders on the
// way need no following: the file is renamed in the folder it is in, whatever way leads there.
std::string followLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {  // as many as the kernel follows
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) break;  // not a link, or nothing there
    target.resize(std::size_t(n));
    path = target.front() == '/' ? target : folderOf(path) + "/" + target;
  }
  return path;
}

std::string resolveHivePath() {
  if (const char* explicitPath = std::getenv("LUMAVEX_REGISTRY"); explicitPath && *explicitPath) {
    return explicitPath;
  }
  std::string config;
  // The XDG rules ignore a relative XDG_CONFIG_HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
      home = h;
    } else {
      struct passwd entry;
      struct passwd* found = nullptr;
      std::vector<char> buffer(16384);
      if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
          found->pw_dir && *found->pw_dir) {
        home = found->pw_dir;
      }
    }
    if (home.empty()) return {};
    config = home + "/.config";
  }
  return config + "/lumavex/registry.reg";
}

// Creates the missing folders above `file`, each 0700.
std::int32_t makeFolders(const std::string& file) {
  std::string folder = folderOf(file);
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return ERROR_SUCCESS;
  for (std::size_t next = 1; next <= folder.size(); ++next) {
    if (next < folder.size() && folder[next] != '/') continue;
    std::string part = folder.substr(0, next);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return failErrno("create the folder", part, errno);
    }
  }
  return ERROR_SUCCESS;
}

// A hive with its text as last written or read, from which a save copies the sections of the keys
// it did not change: a large export is then saved at the cost of one copy of its text. The room
// of the text before is kept for the next save's, as making a new one costs as much again in
// page faults.
struct Hive {
  Node root;
  std::string text;
  std::string spare;
};

// The last hive read or written, or the last file that could not be read, with the identity of
// its file then. Every call reads the hive, AccessSetting three times, and an export copied in
// can be large: a file whose device, inode, size and change times are unchanged is not read
// again, nor is a file that failed once (start-up asks for each setting in turn). Every write is
// a rename, so a new inode, and an edit in place changes the times, so a file put right is read
// again. The identity is the file's own, so a hive reached through a symbolic link is known under
// either path. Guarded by g_mutex.
struct CachedHive {
  struct stat identity {};
  std::shared_ptr<Hive> hive;         // null for a failure
  std::int32_t code = ERROR_SUCCESS;  // the failure, with its detail
  std::string detail;
};
CachedHive g_cache;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

constexpr std::chrono::milliseconds kTimeTick{20};

bool settledBefore(const struct stat& st, std::chrono::milliseconds tick) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto ns = [](const struct timespec& t) {
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  const std::int64_t limit = ns(now) - std::int64_t(tick.count()) * 1'000'000;
  return ns(st.st_mtim) < limit && ns(st.st_ctim) < limit;
}

// What a file that is not a regular one is, for the message that refuses it.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of another kind";
}

std::int32_t notRegular(const std::string& path, mode_t mode) {
  return failLogged(ERROR_REGISTRY_IO_FAILED,
                    path + ": " + kindOf(mode) +
                        ", not a regular file; settings are kept only in a regular file (it is "
                        "left as it is)");
}

std::string tooLarge(const std::string& path) {
  return path + ": larger than " + std::to_string(kMaxFileBytes >> 20) +
         " MiB, the most a settings file may hold (the file is left as it is)";
}

// Reads and parses the hive file, or takes it from the cache; a missing file is an empty hive.
// Only a regular file of at most kMaxFileBytes is read: a pipe would wait for a writer for ever,
// a device give bytes without end. It is opened without waiting (a pipe's open waits for a
// writer) and judged by what the descriptor is, so nothing can be swapped in between.
std::int32_t readHive(const std::string& path, std::shared_ptr<Hive>* out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) return failErrno("open", path, errno);
    *out = std::make_shared<Hive>();
    return ERROR_SUCCESS;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failErrno("examine", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return failLogged(ERROR_REGISTRY_IO_FAILED, tooLarge(path));
  }
  if (sameFile(g_cache.identity, st)) {
    if (g_cache.hive) {
      *out = g_cache.hive;
      return ERROR_SUCCESS;
    }
    if (g_cache.code != ERROR_SUCCESS) return failLogged(g_cache.code, g_cache.detail);
  }
  // File times move in clock ticks of a few milliseconds: a file written within the last tick
  // could be written again, in place and at the same size, without its times changing. Such a
  // file is read again next time rather than trusted, whether it was read or refused.
  const bool settled = settledBefore(st, kTimeTick);
  const auto refuse = [&](std::int32_t code, std::string detail) {
    if (settled) g_cache = {st, nullptr, code, detail};
    return failLogged(code, std::move(detail));
  };
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return refuse(codeOf(errno), "cannot read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    // The size said may be wrong (the file grows as it is read, or the file system does not know).
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      return refuse(ERROR_REGISTRY_IO_FAILED, tooLarge(path));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  fd.reset();
  auto hive = std::make_shared<Hive>();
  detail::ParseError error;
  if (!detail::parseRegFile(bytes, hive->root, error)) {
    return refuse(ERROR_BADDB, path + ":" + std::to_string(error.line) + ": " + error.message +
                                   " (the file is left as it is)");
  }
  // The text as the registry writes it, made now so that even the first save copies it. It is
  // held to the size the file may have, or the first save would write a file that is then
  // refused.
  bytes.clear();
  bytes.shrink_to_fit();
  if (!detail::writeRegFile(hive->root, kMaxFileBytes, hive->text)) {
    return refuse(ERROR_REGISTRY_IO_FAILED, path + ": its keys would take more than " +
                                                std::to_string(kMaxFileBytes >> 20) +
                                                " MiB written out, each section spelling out its "
                                                "key's whole path (the file is left as it is)");
  }
  if (settled) g_cache = {st, hive, ERROR_SUCCESS, {}};
  *out = std::move(hive);
  return ERROR_SUCCESS;
}

std::int32_t loadHive(const std::string& path, std::shared_ptr<const Node>* out) {
  std::shared_ptr<Hive> hive;
  if (std::int32_t rc = readHive(path, &hive); rc != ERROR_SUCCESS) return rc;
  *out = std::shared_ptr<const Node>(hive, &hive->root);
  return ERROR_SUCCESS;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces `path` by `bytes` so that a crash at any moment leaves the old file or the new one,
// and the new one survives a power loss once this returns.
std::int32_t writeDurably(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".tmp";
  // Left by a writer that died; we hold the lock, so no one else is writing it.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return failErrno("remove", temporary, errno);
  }
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failErrno("create", temporary, errno);
  int error = 0;
  const char* what = "write";
  if (::fchmod(fd.get(), 0600) != 0) {
    error = errno, what = "set the mode of";
  } else if (!writeAll(fd.get(), bytes)) {
    error = errno;
  } else if (::fsync(fd.get()) != 0) {
    error = errno, what = "flush";
  }
  fd.reset();
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno, what = "rename into place";
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failErrno(what, temporary, error);
  }
  // The rename is durable only once the folder is flushed.
  std::string folder = folderOf(path);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failErrno("open the folder", folder, errno);
  if (::fsync(dir.get()) != 0) return failErrno("flush the folder", folder, errno);
  return ERROR_SUCCESS;
}

// Applies `change` to the hive under the file lock, and writes the file if `change` succeeded and
// said it changed something. Caller holds g_mutex.
std::int32_t modifyHive(const std::string& hivePath,
                        const std::function<std::int32_t(Node& root, bool& changed)>& change) {
  // Rewrite the target of a symbolic link rather than replace the link by a file.
  const std::string path = followLinks(hivePath);
  // Nothing is made beside what is not a settings file (readHive refuses it under the lock too).
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return notRegular(path, st.st_mode);
  }
  if (std::int32_t rc = makeFolders(path); rc != ERROR_SUCCESS) return rc;
  std::string lockPath = path + ".lock";
  // Not followed if a link, not waited on if a pipe, and only ever a regular file: it is only
  // locked, but a device opened here could block or act on being opened.
  Fd lock(::open(lockPath.c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!lock) return failErrno("open the lock file", lockPath, errno);
  struct stat lockStat {};
  if (::fstat(lock.get(), &lockStat) != 0) {
    return failErrno("examine the lock file", lockPath, errno);
  }
  if (!S_ISREG(lockStat.st_mode)) {
    return failLogged(ERROR_REGISTRY_IO_FAILED,
                      "the lock file " + lockPath + " is " + kindOf(lockStat.st_mode) +
                          ", not a regular file; remove it so that the settings can be saved");
  }
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failErrno("lock", lockPath, errno);
  }
  std::shared_ptr<Hive> hive;
  if (std::int32_t rc = readHive(path, &hive); rc != ERROR_SUCCESS) return rc;
  // The change is made in place, in the cached hive too: copying a large one would cost more
  // than writing it. A hive changed but not written is forgotten, so the next call reads the
  // file again.
  bool changed = false;
  std::int32_t rc = change(hive->root, changed);
  if (rc == ERROR_SUCCESS && changed) {
    std::string text = std::move(hive->spare);
    if (!detail::writeRegFile(hive->root, kMaxFileBytes, text, hive->text)) {
      rc = failLogged(ERROR_REGISTRY_IO_FAILED,
                      "the change would make " + path + " larger than " +
                          std::to_string(kMaxFileBytes >> 20) +
                          " MiB, the most a settings file may hold; it is left as it was");
    } else {
      rc = writeDurably(path, text);
      hive->spare = std::move(hive->text);
      hive->text = std::move(text);
    }
  }
  if (changed) g_cache = {};
  if (rc != ERROR_SUCCESS || !changed) return rc;
  // What was just written is what the next read would parse.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) g_cache = {st, std::move(hive), ERROR_SUCCESS, {}};
  return ERROR_SUCCESS;
  // The lock goes with `lock`.
}

// Splits a key path into names; false if a name cannot be kept.
bool splitPath(std::u16string_view path, std::vector<std::u16string>& names) {
  if (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  names.clear();
  if (path.empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(u'\\', start);
    std::u16string_view name =
        path.substr(start, end == std::u16string_view::npos ? end : end - start);
    if (!detail::validKeyName(name)) return false;
    names.emplace_back(name);
    if (end == std::u16string_view::npos) return true;
    start = end + 1;
  }
}

std::string displayPath(const std::vector<std::u16string>& names) {
  std::string text = "HKEY_CURRENT_USER";
  for (const std::u16string& name : names) {
    text += '\\';
    text += toUtf8Lossy(name);
  }
  return text;
}

// Runs an API call's body, turning exceptions (allocation failures, in practice) into codes.
template <typename Body>
std::int32_t guarded(Body&& body) noexcept {
  try {
    t_detail.clear();
    return body();
  } catch (const std::bad_alloc&) {
    return fail(ERROR_OUTOFMEMORY, "out of memory");
  } catch (const std::exception& e) {
    return fail(ERROR_REGISTRY_IO_FAILED, e.what());
  }
}

const OpenKey* findOpenKey(Key key) {
  auto it = g_keys.find(key.id);
  return it == g_keys.end() ? nullptr : &it->second;
}

std::int32_t keyDeleted(const OpenKey& open) {
  return fail(ERROR_KEY_DELETED, "the key " + open.display + " is no longer in " + open.hive);
}

}  // namespace

std::int32_t createKey(Root, std::u16string_view path, Key* out) noexcept {
  return guarded([&]() -> std::int32_t {
    if (out == nullptr) return fail(ERROR_INVALID_PARAMETER, "no place for the key");
    *out = Key{};
    std::vector<std::u16string> spelled;
    if (!splitPath(path, spelled)) {
      return fail(ERROR_INVALID_PARAMETER,
                  "the key path '" + toUtf8Lossy(path) +
                      "' has an empty name, a name longer than 255 characters, or a control "
                      "character");
    }
    if (spelled.size() > detail::kMaxKeyDepth) {
      return fail(ERROR_INVALID_PARAMETER, "the key path has " + std::to_string(spelled.size()) +
                                               " names; a key may be at most " +
                                               std::to_string(detail::kMaxKeyDepth) +
                                               " levels deep");
    }
    OpenKey open;
    open.display = displayPath(spelled);
    for (const std::u16string& name : spelled) open.folded.push_back(foldCase(name));

    std::lock_guard<std::mutex> hold(g_mutex);
    open.hive = resolveHivePath();
    if (open.hive.empty()) {
      return failLogged(ERROR_REGISTRY_IO_FAILED,
                        "no home folder for the settings file: set HOME or LUMAVEX_REGISTRY");
    }
    std::shared_ptr<const Node> root;
    if (std::int32_t rc = loadHive(open.hive, &root); rc != ERROR_SUCCESS) return rc;
    if (detail::findKey(*root, open.folded) == nullptr) {
      std::int32_t rc = modifyHive(open.hive, [&](Node& fresh, bool& changed) {
        Node* node = &fresh;
        for (std::size_t i = 0; i < spelled.size(); ++i) {
          Node* child = node->child(open.folded[i]);
          if (child == nullptr) {
            child = &node->childOrAdd(spelled[i], open.folded[i]);
            changed = true;
          }
          node = child;
        }
        return ERROR_SUCCESS;
      });
      if (rc != ERROR_SUCCESS) return rc;
    }
    do {
      ++g_lastKey;
    } while (g_lastKey == 0 || g_keys.count(g_lastKey) != 0);
    g_keys.emplace(g_lastKey, std::move(open));
    out->id = g_lastKey;
    return ERROR_SUCCESS;
  });
}

std::int32_t queryValue(Key key, std::u16string_view name, std::uint32_t* type, void* data,
                        std::uint32_t* sizeBytes) noexcept {
  return guarded([&]() -> std::int32_t {
    std::lock_guard<std::mutex> hold(g_mutex);
    const OpenKey* open = findOpenKey(key);
    if (open == nullptr) return fail(ERROR_INVALID_HANDLE, "not an open key");
    if (data != nullptr && sizeBytes == nullptr) {
      return fail(ERROR_INVALID_PARAMETER, "a buffer without its size");
    }
    std::shared_ptr<const Node> root;
    if (std::int32_t rc = loadHive(open->hive, &root); rc != ERROR_SUCCESS) return rc;
    const Node* node = detail::findKey(*root, open->folded);
    if (node == nullptr) return keyDeleted(*open);
    const detail::Value* value = node->value(foldCase(name));
    if (value == nullptr) {
      return fail(ERROR_FILE_NOT_FOUND,
                  "no value '" + toUtf8Lossy(name) + "' under " + open->display);
    }
    auto size = static_cast<std::uint32_t>(value->data.size());
    if (type != nullptr) *type = value->type;
    if (data != nullptr) {
      if (*sizeBytes < size) {
        *sizeBytes = size;
        return fail(ERROR_MORE_DATA, "the buffer is smaller than the value '" + toUtf8Lossy(name) +
                                         "' (" + std::to_string(size) + " bytes)");
      }
      std::memcpy(data, value->data.data(), size);
    }
    if (sizeBytes != nullptr) *sizeBytes = size;
    return ERROR_SUCCESS;
  });
}

std::int32_t setValue(Key key, std::u16string_view name, std::uint32_t type, const void* data,
                      std::uint32_t sizeBytes) noexcept {
  return guarded([&]() -> std::int32_t {
    std::lock_guard<std::mutex> hold(g_mutex);
    const OpenKey* open = findOpenKey(key);
    if (open == nullptr) return fail(ERROR_INVALID_HANDLE, "not an open key");
    if (!detail::validValueName(name)) {
      return fail(ERROR_INVALID_PARAMETER,
                  "the value name '" + toUtf8Lossy(name) +
                      "' is longer than 16383 characters or holds a control character");
    }
    if (data == nullptr && sizeBytes != 0) return fail(ERROR_NOACCESS, "no data for its size");
    std::string bytes(static_cast<const char*>(data), data == nullptr ? 0 : sizeBytes);
    std::u16string folded = foldCase(name);
    // A value that stays as it is is no write, so it needs neither the lock file nor a folder we
    // may write in: start-up's saves of unchanged values must not fail in a read-only folder.
    // Anything else is settled under the lock, with the file as it is then.
    std::shared_ptr<const Node> current;
    if (loadHive(open->hive, &current) == ERROR_SUCCESS) {
      const Node* node = detail::findKey(*current, open->folded);
      const detail::Value* old = node != nullptr ? node->value(folded) : nullptr;
      if (old != nullptr && old->type == type && old->data == bytes) return ERROR_SUCCESS;
    }
    return modifyHive(open->hive, [&](Node& root, bool& changed) -> std::int32_t {
      Node* node = detail::findKey(root, open->folded);
      if (node == nullptr) return keyDeleted(*open);
      const detail::Value* old = node->value(folded);
      // Rewriting the same bytes would only cost two flushes.
      if (old != nullptr && old->type == type && old->data == bytes) return ERROR_SUCCESS;
      node->setValue(name, folded, type, bytes);
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

std::int32_t deleteValue(Key key, std::u16string_view name) noexcept {
  return guarded([&]() -> std::int32_t {
    std::lock_guard<std::mutex> hold(g_mutex);
    const OpenKey* open = findOpenKey(key);
    if (open == nullptr) return fail(ERROR_INVALID_HANDLE, "not an open key");
    std::u16string folded = foldCase(name);
    return modifyHive(open->hive, [&](Node& root, bool& changed) -> std::int32_t {
      Node* node = detail::findKey(root, open->folded);
      if (node == nullptr) return keyDeleted(*open);
      if (!node->eraseValue(folded)) {
        return fail(ERROR_FILE_NOT_FOUND,
                    "no value '" + toUtf8Lossy(name) + "' under " + open->display);
      }
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

std::int32_t closeKey(Key key) noexcept {
  return guarded([&]() -> std::int32_t {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_keys.erase(key.id) == 0) return fail(ERROR_INVALID_HANDLE, "not an open key");
    return ERROR_SUCCESS;
  });
}

std::string lastErrorDetail() {
  return t_detail;
}

std::size_t openKeyCount() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_keys.size();
}

std::string hivePath() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return resolveHivePath();
}

}  // namespace registry
