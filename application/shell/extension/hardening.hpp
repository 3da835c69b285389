#pragma once
// What the web-process extension and the program agree on: the module's one file, what the program
// hands it at start (a token, and whether the page's console messages go to the output), and the
// report the extension sends for each page its process makes, carrying the token, whether the
// process closed itself (no ptrace attach, no core file) and the file names of every object the
// process has mapped from the extension's own folder (WebKit loads each module it finds there).

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::shell::hardening {

inline constexpr const char* kModuleFile = "libquorel-harden.so";
inline constexpr const char* kStartType = "(sb)";     // token, console messages to the output
inline constexpr const char* kReportName = "quorel-hardened";
inline constexpr const char* kReportType = "(sbas)";  // token, hardened, objects from the folder

// From the text of /proc/self/maps: the file names of the objects mapped from the folder of the
// object that covers `own` (the extension itself), that one included, each once, in map order.
// Nothing when no mapped file covers `own`.
inline std::vector<std::string> folder_objects(std::string_view maps, std::uintptr_t own) {
  struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string_view path;
  };
  std::vector<Mapping> files;
  while (!maps.empty()) {
    const std::size_t cut = maps.find('\n');
    std::string_view line = maps.substr(0, cut);
    maps = cut == std::string_view::npos ? std::string_view() : maps.substr(cut + 1);
    // "start-end perms offset dev inode   path": a file's path is the rest of the line from its '/'.
    const std::size_t dash = line.find('-');
    const std::size_t space = line.find(' ');
    const std::size_t slash = line.find('/');
    if (dash == std::string_view::npos || space == std::string_view::npos || slash == std::string_view::npos ||
        dash > space || slash < space)
      continue;
    Mapping m;
    if (std::from_chars(line.data(), line.data() + dash, m.start, 16).ec != std::errc() ||
        std::from_chars(line.data() + dash + 1, line.data() + space, m.end, 16).ec != std::errc())
      continue;
    m.path = line.substr(slash);
    // A file removed or replaced since it was mapped is still the object the process runs.
    if (constexpr std::string_view gone = " (deleted)"; m.path.ends_with(gone)) m.path.remove_suffix(gone.size());
    files.push_back(m);
  }
  const auto mine = std::ranges::find_if(files, [own](const Mapping& m) { return m.start <= own && own < m.end; });
  if (mine == files.end()) return {};
  const std::string_view folder = mine->path.substr(0, mine->path.rfind('/') + 1);
  std::vector<std::string> names;
  for (const Mapping& m : files) {
    if (!m.path.starts_with(folder)) continue;
    const std::string_view name = m.path.substr(folder.size());
    if (name.empty() || name.find('/') != std::string_view::npos) continue;  // deeper down is not loaded from here
    if (std::ranges::find(names, name) == names.end()) names.emplace_back(name);
  }
  return names;
}

}  // namespace quorel::shell::hardening
