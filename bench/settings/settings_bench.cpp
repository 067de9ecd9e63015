// Reads and durable writes of settings on a hive of 1,000 values, through AccessSetting and the
// registry calls under it, then on a hive of the program's six, then on a large export (a
// regedit export copied in, as the README invites: many subkeys beside the program's key).
// Prints the median and 90th percentile time of each operation; asserts nothing. A file that has
// not changed since it was last read or written is not read again, so reads after the first
// cost little whatever its size; every write writes the whole file and flushes twice (file and
// folder). Goals for a 50 MB export (--subkeys 440000): opened in under 2 s, a save under 100 ms.
//
//   lumavex_settings_bench [--dir FOLDER] [--reads N] [--writes N] [--subkeys N]
//
// FOLDER holds the temporary hive (default: a new folder in /var/tmp, which is on disk where /tmp
// may be memory, so that the flushes cost what they cost for a real user); it is removed at the
// end.
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "settings/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kValues = 1000;

std::u16string nameOf(int i) {
  return u"Value" + settings::decimalText(i);
}

template <typename Op>
std::vector<double> timeEach(int count, Op op) {
  std::vector<double> micros;
  micros.reserve(count);
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    op(i);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return micros;
}

void report(const char* what, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("%-44s median %9.1f us   p90 %9.1f us   (%zu runs)\n", what, at(0.5), at(0.9),
              micros.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = "/var/tmp";
  int reads = 2000;
  int writes = 300;
  int subkeys = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0)
      base = argv[i + 1];
    else if (std::strcmp(argv[i], "--reads") == 0)
      reads = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--writes") == 0)
      writes = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--subkeys") == 0)
      subkeys = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string dir = base + "/lumavex-settings-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror(("cannot make a folder in " + base).c_str());
    return 1;
  }
  std::string file = dir + "/registry.reg";
  ::setenv("LUMAVEX_REGISTRY", file.c_str(), 1);

  // The hive: the program's key with 1,000 text values, written as a person would.
  {
    std::ofstream out(file, std::ios::binary);
    out << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\n";
    for (int i = 0; i < kValues; ++i) out << "\"Value" << i << "\"=\"" << i * 7 << "\"\n";
    out << "\n";
  }
  struct statfs fs;
  ::statfs(dir.c_str(), &fs);
  std::printf("hive %s, %d values, %ju bytes, filesystem type 0x%lx\n", file.c_str(), kValues,
              static_cast<std::uintmax_t>(std::filesystem::file_size(file)),
              static_cast<unsigned long>(fs.f_type));

  settings::AccessSetting(u"ler", nameOf(0), u"");  // creates the parents' sections once
  report("AccessSetting ler (value present)", timeEach(reads, [](int i) {
           settings::AccessSetting(u"ler", nameOf(i * 7919 % kValues), u"");
         }));
  report("AccessSetting ler (value missing)", timeEach(reads, [](int i) {
           settings::AccessSetting(u"ler", u"Missing" + settings::decimalText(i), u"dflt");
         }));
  registry::Key key;
  registry::createKey(registry::Root::CurrentUser, u"\\Software\\Cordalis\\LUMAVEX-2021", &key);
  report("registry::queryValue (size, on an open key)", timeEach(reads, [&](int i) {
           std::uint32_t size = 0;
           registry::queryValue(key, nameOf(i * 7919 % kValues), nullptr, nullptr, &size);
         }));
  registry::closeKey(key);
  report("AccessSetting escrever (durable, new text)", timeEach(writes, [](int i) {
           settings::AccessSetting(u"escrever", nameOf(i * 7919 % kValues),
                                   u"w" + settings::decimalText(i));
         }));
  settings::AccessSetting(u"escrever", u"Same", u"unchanged");
  report("AccessSetting escrever (same text again)", timeEach(writes, [](int) {
           settings::AccessSetting(u"escrever", u"Same", u"unchanged");
         }));

  // For scale: the program's own hive holds six values.
  std::filesystem::remove(file);
  for (const char16_t* name : {u"Monitor_Index", u"VideoFormatCH1", u"AudioFormatCH1",
                               u"Playlist1X", u"Playlist1Y", u"PlayCard"}) {
    settings::AccessSetting(u"escrever", name, u"1");
  }
  report("AccessSetting ler, hive of 6 values",
         timeEach(reads, [](int) { settings::AccessSetting(u"ler", u"PlayCard", u"0"); }));
  report("AccessSetting escrever, hive of 6 values", timeEach(writes, [](int i) {
           settings::AccessSetting(u"escrever", u"PlayCard", settings::decimalText(i));
         }));

  // A large export: `subkeys` keys of two values each beside the program's key.
  {
    std::ofstream out(file, std::ios::binary);
    out << "Windows Registry Editor Version 5.00\n\n";
    for (int i = 0; i < subkeys; ++i) {
      out << "[HKEY_CURRENT_USER\\Software\\Vendor\\Product\\Key" << i << "]\n"
          << "\"Path\"=\"C:\\\\Program Files\\\\Product\\\\" << i << "\"\n"
          << "\"Flags\"=dword:" << std::hex << i << std::dec << "\n\n";
    }
    out << "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\n\"Monitor_Index\"=\"1\"\n\n";
  }
  // On disk, as a user's export long is: otherwise the first save's flush would also write out
  // the export just made.
  ::sync();
  std::printf("large export: %d subkeys, %ju bytes\n", subkeys,
              static_cast<std::uintmax_t>(std::filesystem::file_size(file)));
  report("AccessSetting ler, large export, first (parses it)",
         timeEach(1, [](int) { settings::AccessSetting(u"ler", u"Monitor_Index", u"0"); }));
  const int few = std::max(1, std::min(reads, 20));
  report("AccessSetting ler, large export",
         timeEach(few, [](int) { settings::AccessSetting(u"ler", u"Monitor_Index", u"0"); }));
  report("AccessSetting escrever, large export, first click",
         timeEach(1, [](int) { settings::AccessSetting(u"escrever", u"Monitor_Index", u"0"); }));
  report("AccessSetting escrever, large export (a click)", timeEach(few, [](int i) {
           settings::AccessSetting(u"escrever", u"Monitor_Index", settings::decimalText(i % 2));
         }));

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
