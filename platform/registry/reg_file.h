// One hive in memory, and its text form: a Windows .reg export ("Windows Registry Editor Version
// 5.00"). Internal to the registry; its tests use it directly to check the format.
//
// Reading applies the file as regedit imports it, onto an empty hive, but strictly: any line that
// is not understood fails the whole file with its line number, because the registry rewrites the
// file and would otherwise drop what it skipped. Accepted: UTF-8 (BOM optional), UTF-16LE or
// UTF-16BE with BOM; LF or CRLF; blank lines; `;` comment lines and `;` comments after a value or
// a section; blanks before a line, around `=` and between hex bytes; `[-key]` and `"name"=-`
// deletions; a section repeated, or a value repeated (the last one counts); key and value names in
// any letter case (the first spelling is kept); `dword:` and `hex` in any letter case.
//
// Writing gives regedit's layout in UTF-8 with LF: the header, a blank line, then every key as a
// section in the order first seen, each followed by a blank line; the root gets a section only
// when it holds values. A REG_SZ that is plain text (one terminating null, no other null, no
// control character, valid UTF-16) is written quoted with `\\` and `\"`; any other REG_SZ as
// hex(1), so that every stored byte comes back. REG_DWORD of 4 bytes as dword:, REG_BINARY as
// hex:, every other type as hex(N): with N in hex, hex lines wrapped below 80 columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace registry::detail {

// How many levels below HKEY_CURRENT_USER a key may be: the Windows registry's limit. A deeper key
// fails the file it is in. Reading and writing do not recurse on a key's depth; a tree's own copy
// and destruction do, which this limit bounds.
constexpr std::size_t kMaxKeyDepth = 512;

struct Value {
  std::u16string name;    // as first given; empty for the key's default value
  std::u16string folded;  // foldCase(name)
  std::uint32_t type = 0;
  std::string data;  // the value's bytes
};

struct Node {
  std::u16string name;         // as first given; empty for the root
  std::u16string folded;       // foldCase(name)
  std::vector<Value> values;   // in the order first set; change them only through the calls below
  std::vector<Node> children;  // change them only through the calls below
  std::unordered_map<std::u16string, std::size_t> valueIndex;  // folded name -> index in values
  std::unordered_map<std::u16string, std::size_t> childIndex;  // folded name -> index in children
  // Where the key's own section (its [path] line, its values and the blank line after them) is
  // in the text writeRegFile last made for this tree, so that the next save copies the sections
  // of unchanged keys instead of writing them anew; npos once the key's values changed, and for
  // a key not written yet. writeRegFile keeps them; setValue and eraseValue clear them.
  mutable std::size_t textAt = std::string::npos;
  mutable std::size_t textLength = 0;

  Node* child(std::u16string_view folded);
  const Node* child(std::u16string_view folded) const;
  // Returns the child of that name, adding it with `name` as its spelling if it is missing.
  Node& childOrAdd(std::u16string_view name, std::u16string_view folded);
  Value* value(std::u16string_view folded);
  const Value* value(std::u16string_view folded) const;
  // Replaces the data of the value of that name (keeping its spelling), or adds it.
  void setValue(std::u16string_view name, std::u16string_view folded, std::uint32_t type,
                std::string data);
  // False if there was none.
  bool eraseValue(std::u16string_view folded);
  bool eraseChild(std::u16string_view folded);
};

// The key at `folded` (folded names from the root), or null.
Node* findKey(Node& root, const std::vector<std::u16string>& folded);
const Node* findKey(const Node& root, const std::vector<std::u16string>& folded);

struct ParseError {
  std::size_t line = 0;  // 1-based
  std::string message;
};

// Reads the bytes of a .reg file into `root`, which must be empty. False with `error` set if the
// file cannot be parsed; `root` then holds part of it.
bool parseRegFile(std::string_view bytes, Node& root, ParseError& error);

// Makes the file's bytes for `root` in `text`, whose content is dropped and whose room is reused.
// `previous`, when given, must be the text this function last made for this same tree: the
// sections of keys unchanged since are copied from it, which gives the same bytes as writing them
// anew at a fraction of the cost for a large hive. False, with the text unfinished, once it would
// pass `limit` bytes: every key's section spells out its whole path, so the text of a deep tree
// can be hundreds of times the size of the file that made it. The tree's record of where its
// sections are is then void: it must not be written against `previous` again.
bool writeRegFile(const Node& root, std::size_t limit, std::string& text,
                  std::string_view previous = {});

// Whether a key name can be kept in the file: 1 to 255 UTF-16 units, no control character, no `\`,
// no unpaired surrogate.
bool validKeyName(std::u16string_view name);
// Whether a value name can be kept: at most 16383 units, no control character, no unpaired
// surrogate (the empty name is the default value).
bool validValueName(std::u16string_view name);

}  // namespace registry::detail
