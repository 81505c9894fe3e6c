#pragma once
// Diagnostics: plain lines on standard error that begin with a bracketed area
// tag, e.g. log_line("account", "refresh failed: {}", why) -> "[account] refresh failed: ...".
// Never pass a token, key, password or authorization header.
#include <cstdio>
#include <string_view>

#include <fmt/core.h>

namespace nimbrel {

void write_log_line(std::string_view area, std::string_view text);

template <class... Args>
void log_line(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
  write_log_line(area, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace nimbrel
