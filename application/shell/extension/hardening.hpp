#pragma once
// What the web-process extension and the program agree on: the module's one file, what the program
// hands it at start (a token, and whether the page's console messages go to the output), and the
// report the extension sends for each page its process makes, carrying the token and whether the
// process closed itself (no ptrace attach, no core file).

namespace quorel::shell::hardening {

inline constexpr const char* kModuleFile = "libquorel-harden.so";
inline constexpr const char* kStartType = "(sb)";   // token, console messages to the output
inline constexpr const char* kReportName = "quorel-hardened";
inline constexpr const char* kReportType = "(sb)";  // token, hardened

}  // namespace quorel::shell::hardening
