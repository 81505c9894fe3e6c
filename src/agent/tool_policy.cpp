/*
 * Decides whether a proposed tool call is refused, put to the user or run. The tool name gives a
 * category, shell programs are held against a block list, the category must be enabled, and only
 * then do the arguments count. Reads are judged by the canonical location of the path, opened
 * files by their real extension, and web addresses by whether the user's own request names them.
 * Nothing is kept between calls: the answer comes from the arguments, the context and the file
 * system.
 */
#include "agent/tool_policy.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>

#include "agent/utf8_scan.h"
#include "base/text.h"
#include "base/url.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Compared with the lowercased program text, so entries must be lower case.
constexpr std::array<std::string_view, 14> kBlockedPrograms = {
    "rm", "del", "rmdir", "rd", "format", "diskpart", "mkfs", "fdisk", "reg", "regedit", "netsh", "bcdedit",
    "shutdown", "cipher"};

// Lower case and without the dot, as has_document_extension compares them. A type listed here
// opens without approval, so an addition widens what runs unasked.
constexpr std::array<std::string_view, 20> kDocumentExtensions = {
    "md",  "txt", "log", "csv", "pdf", "png",  "jpg",  "gif",  "bmp",  "mp3",
    "wav", "mp4", "mov", "mkv", "json", "jpeg", "webp", "docx", "xlsx", "pptx"};

constexpr std::string_view kUrlEdgePunctuation = "<>()[]{}'`\",;:!?.";

// Null for a missing key and for arguments that are not an object. The pointer leads into `args`
// and lives no longer than it.
const json* arg(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A value of another type counts as missing, so one value_or at the caller covers both cases.
std::optional<std::string> text_arg(const json& args, std::string_view key) {
  const json* value = arg(args, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The library counts unsigned numbers as integers too, hence the split into two branches. Missing
// values, fractions, text and numbers above the signed maximum give 0.
std::int64_t signed_arg(const json& args, std::string_view key) {
  const json* value = arg(args, key);
  if (!value) return 0;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
  }
  return 0;
}

PermissionResult needs(std::string description, std::string_view risk) {
  return PermissionNeedsApproval{std::move(description), std::string(risk)};
}

// Splits at Unicode White_Space; empty pieces are skipped.
std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    const auto c = agent_detail::decode_utf8_at(text, at, length);
    if (c && is_unicode_white_space(*c)) {
      // An ill-formed byte gives no character and so stays inside the word; a multi-byte space is
      // skipped whole through `length`.
      if (at > start) words.push_back(text.substr(start, at - start));
      start = at + length;
    }
    at += length;
  }
  if (at > start) words.push_back(text.substr(start));
  return words;
}

// Letters and all three Unicode number classes count, so a character such as "½" does not split a
// word.
bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Splits at every character that is neither alphanumeric nor '-'; empty pieces kept.
std::vector<std::string_view> split_words_keep_empty(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    const auto c = agent_detail::decode_utf8_at(text, at, length);
    if (!c || !(*c == U'-' || is_alphanumeric(*c))) {
      // Unlike split_white, an ill-formed byte separates words here. "a, b" gives "a", an empty
      // piece and "b".
      words.push_back(text.substr(start, at - start));
      start = at + length;
    }
    at += length;
  }
  words.push_back(text.substr(start));
  return words;
}

bool contains_unsafe_url_char(std::string_view url) {
  std::size_t at = 0;
  while (at < url.size()) {
    std::size_t length = 1;
    const auto c = agent_detail::decode_utf8_at(url, at, length);
    // An ill-formed byte cannot come out of a JSON text; treat it as unsafe anyway.
    if (!c) return true;
    // Covers white space, both control ranges with DEL, and the double quote.
    if (is_unicode_white_space(*c) || *c <= 0x1F || (*c >= 0x7F && *c <= 0x9F) || *c == U'"') return true;
    at += length;
  }
  return false;
}

std::string_view strip_edge_punctuation(std::string_view word) {
  while (!word.empty() && kUrlEdgePunctuation.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kUrlEdgePunctuation.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return word;
}

// Removes the prefix as often as it occurs. Two addresses without a host compare equal on this
// part.
std::optional<std::string> host_without_www(const Url& url) {
  const auto host = url.host_str();
  if (!host) return std::nullopt;
  std::string_view h = *host;
  while (h.starts_with("www.")) h.remove_prefix(4);
  return std::string(h);
}

// Turns "/" into an empty path, so an address typed with or without its final slash matches.
std::string path_without_trailing_slashes(const Url& url) {
  std::string path = url.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The scheme is not compared. Query and fragment must match exactly: "example.com/a" in the
// request does not cover "example.com/a?x=1".
bool same_address(const Url& a, const Url& b) {
  return host_without_www(a) == host_without_www(b) && a.port() == b.port() &&
         path_without_trailing_slashes(a) == path_without_trailing_slashes(b) && a.query() == b.query() &&
         a.fragment() == b.fragment();
}

bool url_named_in_request(const Url& url, std::string_view request) {
  for (std::string_view raw : split_white(request)) {
    const std::string_view word = strip_edge_punctuation(raw);
    // Words without a dot are never tried as addresses, which keeps ordinary prose out of the
    // parser.
    if (word.find('.') == std::string_view::npos) continue;
    const std::string candidate =
        word.find("://") != std::string_view::npos ? std::string(word) : "https://" + std::string(word);
    const auto parsed = parse_url(candidate);
    if (!parsed) continue;
    if (same_address(url, *parsed)) return true;
  }
  return false;
}

bool is_search_for_request(const Url& url, std::string_view request) {
  // Requiring a domain host also makes it sound to dereference host_str() on the next line.
  if (url.port() || url.fragment() || url.host_kind() != UrlHostKind::Domain) return false;
  std::string_view host = *url.host_str();
  if (host.starts_with("www.")) host.remove_prefix(4);
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2 || labels.size() > 3) return false;
  if (labels.back() != "com" && labels.back() != "org" && labels.back() != "net") return false;
  const std::string lowered = to_lower(request);
  // The words are views into `lowered`, which must therefore outlive them.
  const auto words = split_words_keep_empty(lowered);
  // Every label but the last must be a whole word of the request: "maps.example.com" needs both
  // "maps" and "example".
  for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
    if (std::ranges::find(words, labels[i]) == words.end()) return false;
  }
  const std::string path = url.path();
  if (path != "/" && path != "/search" && path != "/results") return false;
  const auto query = url.query();
  // Tested on the raw query, so an encoded ampersand inside the search text is still accepted.
  if (query && query->find('&') != std::string_view::npos) return false;
  const FormPairs pairs = query ? form_urldecode(*query) : FormPairs{};
  if (pairs.empty()) return true;
  if (pairs.size() != 1) return false;
  const auto& [key, value] = pairs.front();
  if (key != "q" && key != "query" && key != "search_query") return false;
  // With "Cats" in the request, both "Cats" and "cats" match, but "CATS" does not.
  return request.find(value) != std::string_view::npos || lowered.find(value) != std::string::npos;
}

bool open_url_allowed(std::string_view address, std::string_view request) {
  // Runs on the raw text before parsing, so the result does not depend on how the parser treats
  // such characters.
  if (contains_unsafe_url_char(address)) return false;
  const auto url = parse_url(address);
  if (!url) return false;
  if (url->scheme() != "http" && url->scheme() != "https") return false;
  // same_address does not compare user names or passwords, so an address carrying them has to be
  // turned away here.
  if (!url->username().empty() || !url->password().empty()) return false;
  return url_named_in_request(*url, request) || is_search_for_request(*url, request);
}

// Components for comparison: empty pieces (trailing separators) and inner "."
// pieces do not count.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (part.empty()) continue;
    // A leading "." is kept; without it the path "." would have no components and count as a
    // prefix of every path.
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

bool is_read_allowed(std::string_view path_text, const PermissionContext& context) {
  std::vector<std::string> roots = context.read_allowed_roots;
  // The profile folder is only a fallback: one configured root is enough to leave it out. With
  // neither, nothing is readable.
  if (roots.empty() && context.profile_folder) roots.push_back(*context.profile_folder);
  if (roots.empty()) return false;

  const fs::path path{std::string(path_text)};
  if (is_network_path(path_text)) {
    // Only a network root may hold a network path; the share is not touched otherwise.
    const bool has_network_root = std::ranges::any_of(roots, [&](const std::string& root) {
      // This textual match only permits the lookup; the resolved target must still lie under a
      // canonical root below.
      return is_network_path(root) && path_is_under(path, fs::path(root));
    });
    if (!has_network_root) return false;
  }
  // Links are followed before comparing, so a link inside a root that leads elsewhere is judged by
  // its destination. A missing file is judged by its nearest existing ancestor.
  const auto target = resolve_existing_path(path);
  if (!target) return false;
  for (const auto& root : roots) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(fs::path(root), ec);
    // A root that cannot be resolved is skipped and does not spoil the others.
    if (ec) continue;
    if (path_is_under(*target, canonical_root)) return true;
  }
  return false;
}

bool has_document_extension(const fs::path& canonical) {
  const std::string name = canonical.filename().string();
  const std::size_t dot = name.rfind('.');
  // A name without a dot, or with only a leading one such as ".profile", has no extension and
  // passes only as a folder.
  if (dot == std::string::npos || dot == 0) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(canonical, ec));
  }
  // Only the last extension counts: "notes.txt.exe" gives "exe" and is not a document.
  const std::string extension = to_lower(std::string_view(name).substr(dot + 1));
  return std::ranges::find(kDocumentExtensions, extension) != kDocumentExtensions.end();
}

bool is_document_path(std::string_view path_text) {
  const fs::path path{std::string(path_text)};
  // Network paths are turned away before fs::canonical, so the share is not touched.
  if (!path.is_absolute() || is_network_path(path_text)) return false;
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return false;
  // The canonical name is used, so a link called "notes.txt" is judged by the file it leads to.
  return has_document_extension(canonical);
}

// Modifiers "ctrl" and "shift" with key "s" read "ctrl + shift + s".
std::string key_chord(const json& args) {
  std::vector<std::string> parts;
  if (const json* modifiers = arg(args, "modifiers"); modifiers && modifiers->is_array()) {
    for (const auto& m : *modifiers) {
      if (m.is_string()) parts.push_back(m.get<std::string>());
    }
  }
  parts.push_back(text_arg(args, "key").value_or("unknown"));
  return fmt::format("{}", fmt::join(parts, " + "));
}

}  // namespace

// These texts are matched exactly against the enabled categories in the settings, so changing one
// switches its category off for existing settings.
std::string_view tool_category_name(ToolCategory category) {
  switch (category) {
    case ToolCategory::Screen: return "Screen";
    case ToolCategory::Clipboard: return "Clipboard";
    case ToolCategory::FileRead: return "FileRead";
    case ToolCategory::FileWrite: return "FileWrite";
    case ToolCategory::UIControl: return "UIControl";
    case ToolCategory::Shell: return "Shell";
    case ToolCategory::Browser: return "Browser";
  }
  return "Shell";
}

ToolCategory tool_kind_from_name(std::string_view tool) {
  struct Row {
    std::string_view name;
    ToolCategory category;
  };
  static constexpr Row kTable[] = {
      {"take_screenshot", ToolCategory::Screen},     {"get_active_window", ToolCategory::Screen},
      {"get_selected_text", ToolCategory::Screen},   {"get_cursor_position", ToolCategory::Screen},
      {"read_clipboard", ToolCategory::Clipboard},   {"copy_to_clipboard", ToolCategory::Clipboard},
      {"read_file", ToolCategory::FileRead},         {"list_dir", ToolCategory::FileRead},
      {"write_file", ToolCategory::FileWrite},       {"create_dir", ToolCategory::FileWrite},
      {"scroll", ToolCategory::UIControl},           {"click_at", ToolCategory::UIControl},
      {"type_text", ToolCategory::UIControl},        {"press_key", ToolCategory::UIControl},
      {"drag_mouse", ToolCategory::UIControl},       {"focus_window", ToolCategory::UIControl},
      {"insert_at_cursor", ToolCategory::UIControl}, {"run_command", ToolCategory::Shell},
      {"open_url", ToolCategory::Browser},           {"open_path", ToolCategory::Browser},
  };
  for (const auto& row : kTable) {
    if (row.name == tool) return row.category;
  }
  // Shell is the strictest outcome: a call in it is either blocked or needs approval at high risk,
  // so an unlisted tool never runs unasked.
  return ToolCategory::Shell;
}

bool is_network_path(std::string_view path) {
  return path.size() >= 2 && ((path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/'));
}

// Whole components are compared, so "/data/application" is not under "/data/app". The comparison
// is case-sensitive and follows no links; `root` must not be empty, since an empty one would match
// every path.
bool path_is_under(const fs::path& path, const fs::path& root) {
  const auto p = components(path);
  const auto r = components(root);
  // std::equal reads as many elements from `p` as `r` holds, so a shorter path must leave first.
  if (r.size() > p.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin(),
                    [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); });
}

// If only "/data" exists, "/data/new/a.txt" fails twice and the third round returns the canonical
// "/data".
std::optional<fs::path> resolve_existing_path(const fs::path& path) {
  fs::path current = path;
  // Each round drops one component, so the walk ends after at most as many
  // rounds as the path has components.
  for (;;) {
    std::error_code ec;
    fs::path canonical = fs::canonical(current, ec);
    if (!ec) return canonical;
    if (ec != std::errc::no_such_file_or_directory) return std::nullopt;
    // Reached only when the path does not exist as a whole. Dropping components by text around a
    // ".." could end at the wrong ancestor, whereas an existing path with ".." was already
    // resolved above.
    for (const auto& part : current) {
      if (part == "..") return std::nullopt;
    }
    if (!current.has_relative_path()) return std::nullopt;  // a root, or empty
    fs::path parent = current.parent_path();
    if (parent == current) return std::nullopt;
    // A bare relative name such as "new.txt" has an empty parent; its real ancestor is the current
    // folder.
    if (parent.empty()) {
      const fs::path here = fs::current_path(ec);
      if (ec) return std::nullopt;
      fs::path canonical_here = fs::canonical(here, ec);
      if (ec) return std::nullopt;
      return canonical_here;
    }
    current = std::move(parent);
  }
}

std::string text_preview(const json& args) {
  const std::string text = text_arg(args, "text").value_or("...");
  // Cut by characters; an ill-formed byte counts as one character.
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < 60 && at < text.size(); ++taken) {
    std::size_t length = 1;
    agent_detail::decode_utf8_at(text, at, length);
    at += length;
  }
  // `at` stands on a character boundary, so the cut never splits one. Sixty three-byte characters
  // keep 180 bytes.
  return text.substr(0, at);
}

PermissionResult check_tool_permission(std::string_view tool, const json& args, const PermissionContext& context) {
  const ToolCategory category = tool_kind_from_name(tool);

  // Comes before the category test, so a listed program is reported as blocked even when Shell is
  // disabled.
  if (category == ToolCategory::Shell) {
    if (const auto program = text_arg(args, "program")) {
      const std::string lowered = to_lower(*program);
      for (std::string_view blocked : kBlockedPrograms) {
        // The space test keeps longer names apart: "format c:" matches "format", "formatter" does
        // not.
        if (lowered == blocked || (lowered.starts_with(blocked) && lowered.size() > blocked.size() &&
                                   lowered[blocked.size()] == ' ')) {
          return PermissionBlocked{fmt::format("Program '{}' is blocked for safety.", *program)};
        }
      }
    }
  }

  const std::string_view category_name = tool_category_name(category);
  if (std::ranges::find(context.allowed_tool_categories, category_name) == context.allowed_tool_categories.end()) {
    return PermissionBlocked{fmt::format("Tool category '{}' is not enabled in settings.", category_name)};
  }

  // Shell, FileWrite and FileRead are settled inside this switch; Screen, Clipboard, UIControl and
  // Browser go on below.
  switch (category) {
    case ToolCategory::Shell:
      return needs(fmt::format("Run command: {}", text_arg(args, "program").value_or("unknown")), "high");
    case ToolCategory::FileWrite:
      return needs(fmt::format("Write to file: {}", text_arg(args, "path").value_or("unknown")), "medium");
    case ToolCategory::FileRead:
      if (const auto path = text_arg(args, "path"); path && !is_read_allowed(*path, context)) {
        return PermissionBlocked{fmt::format("'{}' is outside the folders Nimbrel may read.", *path)};
      }
      return PermissionAllowed{};
    default:
      break;
  }

  if (tool == "open_path") {
    const std::string path = text_arg(args, "path").value_or("");
    // A missing path becomes empty text, which is not absolute, so the call asks.
    if (!is_document_path(path)) return needs(fmt::format("Open (this may run a program): {}", path), "high");
    return PermissionAllowed{};
  }
  if (tool == "open_url") {
    const std::string url = text_arg(args, "url").value_or("");
    if (!open_url_allowed(url, context.request_text)) return needs(fmt::format("Open web address: {}", url), "medium");
    return PermissionAllowed{};
  }

  // Typing, key presses and insertion ask whatever the setting says; the other UI actions ask only
  // when it is on.
  if (category == ToolCategory::UIControl) {
    if (tool == "type_text") return needs(fmt::format("Type text: \"{}\"", text_preview(args)), "medium");
    if (tool == "press_key") return needs(fmt::format("Press: {}", key_chord(args)), "medium");
    if (tool == "insert_at_cursor") return needs(fmt::format("Insert text: \"{}\"", text_preview(args)), "medium");
    if (context.always_ask_before_ui_control) {
      if (tool == "click_at") {
        return needs(fmt::format("Click at ({}, {})", signed_arg(args, "x"), signed_arg(args, "y")), "low");
      }
      return needs(fmt::format("UI action: {}", tool), "low");
    }
  }
  // Reached by Screen and Clipboard tools, and by clicks, scrolling, dragging and window focus
  // when the setting is off.
  return PermissionAllowed{};
}

}  // namespace nimbrel
