// The current user's registry, kept in one text file: a stand-in for the five Win32 registry
// calls the settings store makes (RegCreateKeyExW, RegQueryValueExW, RegSetValueExW,
// RegDeleteValueW, RegCloseKey), with their semantics and their error codes, so that code written
// against the Windows registry keeps its behaviour here.
//
// Where it lives: `$LUMAVEX_REGISTRY` if set (a full file path), else
// `$XDG_CONFIG_HOME/lumavex/registry.reg`, with XDG_CONFIG_HOME defaulting to `~/.config`. The
// path is resolved at every createKey, so tests point it at a temporary folder.
//
// The file is a Windows .reg export ("Windows Registry Editor Version 5.00"), written as UTF-8
// with LF line ends; UTF-8 (with or without BOM), UTF-16LE with BOM and UTF-16BE with BOM are
// read, so a file exported by regedit on Windows can be dropped in. A person may edit it; comments
// and layout are not kept when the program next writes it. Keys with no values are written as
// empty sections, so a key that was opened stays in the file.
//
// Durability and sharing between processes: every change takes an exclusive flock on
// `<file>.lock` (a separate file, so the rename below cannot defeat it), reads the file afresh,
// applies the change, writes `<file>.tmp`, fsyncs it, renames it over the file and fsyncs the
// folder. A crash leaves the old file or the new one, never a mix, and two processes never lose
// each other's values. Reads take no lock: the rename makes every file they open complete. The
// file is mode 0600; folders the registry creates are 0700. A symbolic link at the path is
// followed, and its target rewritten.
//
// Only a regular file (or a symbolic link to one) of at most kMaxFileBytes is read. A named pipe,
// a device, a folder or a larger file is refused without waiting or reading: every call fails
// with ERROR_REGISTRY_IO_FAILED. A file that cannot be parsed (a key more than 512 levels deep
// included) is never rewritten: every call fails with ERROR_BADDB, and lastErrorDetail() names the
// file and line. Either way the failure
// is logged to stderr once, prefixed "registry: ", and a file that failed is not read again
// until it changes. The lock file must be a regular file too.
//
// Threading: any thread may call; calls are serialised by an internal mutex. Nothing is held
// between calls except the open keys' paths, so each call sees what the file holds at that moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace registry {

// Windows' own error codes, with the meaning each has here.
constexpr std::int32_t ERROR_SUCCESS = 0;
constexpr std::int32_t ERROR_FILE_NOT_FOUND = 2;  // no value of that name
constexpr std::int32_t ERROR_ACCESS_DENIED = 5;   // the file or its folder refuses us
constexpr std::int32_t ERROR_INVALID_HANDLE = 6;  // not an open key (never opened, or closed)
constexpr std::int32_t ERROR_OUTOFMEMORY = 14;
constexpr std::int32_t ERROR_INVALID_PARAMETER = 87;  // a name the file cannot hold (see below)
constexpr std::int32_t ERROR_MORE_DATA = 234;  // the buffer is too small; size holds the need
constexpr std::int32_t ERROR_NOACCESS = 998;   // data is null but the size is not 0
constexpr std::int32_t ERROR_BADDB = 1009;     // the file cannot be parsed
constexpr std::int32_t ERROR_REGISTRY_IO_FAILED = 1016;  // any other failure to read or write
constexpr std::int32_t ERROR_KEY_DELETED = 1018;         // the open key was removed from the file

enum class Root { CurrentUser };

// The largest settings file that is read, and so written. Far above any real one (a regedit
// export of 50 MB takes about 1.5 s to read), low enough that reading cannot exhaust the machine.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{256} << 20;

// Windows' value type numbers. Any other number can be stored too; it is kept as hex(N).
enum ValueType : std::uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_DWORD_LITTLE_ENDIAN = 4,
  REG_DWORD_BIG_ENDIAN = 5,
  REG_LINK = 6,
  REG_MULTI_SZ = 7,
  REG_RESOURCE_LIST = 8,
  REG_FULL_RESOURCE_DESCRIPTOR = 9,
  REG_RESOURCE_REQUIREMENTS_LIST = 10,
  REG_QWORD = 11,
  REG_QWORD_LITTLE_ENDIAN = 11,
};

// An open key. A default-constructed Key is no key: every call on it fails with
// ERROR_INVALID_HANDLE, closeKey included, which makes closing after a failed open harmless.
// Closing twice is refused the same way (numbers are not handed out again until 2^32 keys have
// been opened).
struct Key {
  std::uint32_t id = 0;
  friend bool operator==(Key, Key) = default;
};

// Opens the key at `path` under `root`, creating it and every missing key above it, and writes
// the created keys to the file. Path: key names separated by `\`; one leading `\` (the root) and
// one trailing `\` are ignored; the empty path is the root itself. Names are compared ignoring
// case and kept as first given. A name may not be empty, longer than 255 characters, hold a
// control character (below U+0020) or an unpaired surrogate, and a path may hold at most 512
// names, as deep as the Windows registry goes: ERROR_INVALID_PARAMETER.
// On failure *out is set to no key.
std::int32_t createKey(Root root, std::u16string_view path, Key* out) noexcept;

// RegQueryValueExW. The empty name is the key's default value. `type` may be null. With `data`
// null, sets *type and *sizeBytes and succeeds. With `data` set, `sizeBytes` must be too: if
// *sizeBytes is smaller than the value, returns ERROR_MORE_DATA with *sizeBytes set to the size
// needed and *type set, and leaves `data` alone; else copies the data and sets *sizeBytes to its
// size. No terminating null is added: text values hold the one they were written with.
std::int32_t queryValue(Key key, std::u16string_view name, std::uint32_t* type, void* data,
                        std::uint32_t* sizeBytes) noexcept;

// RegSetValueExW: stores `sizeBytes` bytes of `data` as a value of type `type`, replacing a value
// of that name of any type (the name keeps the case it was first given). Text values must carry
// their terminating null themselves, as on Windows. Durable when it returns ERROR_SUCCESS.
// Value names may not be longer than 16383 characters, hold a control character or an unpaired
// surrogate: ERROR_INVALID_PARAMETER.
std::int32_t setValue(Key key, std::u16string_view name, std::uint32_t type, const void* data,
                      std::uint32_t sizeBytes) noexcept;

// RegDeleteValueW. ERROR_FILE_NOT_FOUND when there is no value of that name.
std::int32_t deleteValue(Key key, std::u16string_view name) noexcept;

// RegCloseKey. Nothing is flushed: every change was written when it was made.
std::int32_t closeKey(Key key) noexcept;

// Why the last call on this thread failed, in words for a log (file and line for a parse
// failure); empty after a call that succeeded.
std::string lastErrorDetail();

// How many keys are open in this process (for tests that check every key is closed).
std::size_t openKeyCount();

// The hive file the next createKey would use, resolved from the environment as described above;
// empty if there is no home folder to put it in.
std::string hivePath();

}  // namespace registry
