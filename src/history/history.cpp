#include "history/history.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/utf8.h"

namespace nimbrel {

namespace {

constexpr const char* kHistoryFile = "history.json";

// The process-wide lock around every read-change-write of history.json, so
// that answers finishing at the same time never undo each other's entries.
std::mutex& history_mutex() {
  static std::mutex mutex;
  return mutex;
}

enum class FileState { missing, readable, unreadable };

struct Loaded {
  FileState state = FileState::missing;
  std::vector<SessionEntry> entries;
};

// The end of the JSON value that starts at `at` (white space skipped first),
// found by matching brackets outside strings; npos when the text ends first.
// Only the boundaries are found here: the strict reader judges the value.
std::size_t value_end(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (depth == 0) return i;  // a scalar ended by its container
        if (--depth == 0) return i + 1;
        break;
      case ',':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        if (depth == 0) return i;
        break;
      default:
        break;
    }
  }
  return depth == 0 && !in_string ? text.size() : std::string_view::npos;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// What the entry reader can use; everything else in an entry is checked and
// dropped as it is parsed.
JsonShape session_entry_shape() {
  using K = JsonShape::Kind;
  const JsonShape text = JsonShape::of(K::text);
  const JsonShape call = JsonShape::record({{"tool", text, true},
                                            {"args", JsonShape::of(K::json_text), true},
                                            {"result", text, true},
                                            {"duration_ms", JsonShape::of(K::integer), true},
                                            {"approved_by", text, true}});
  return JsonShape::record({{"id", text, true},
                            {"timestamp", text, true},
                            {"content_type", text, true},
                            {"context_preview", text, true},
                            {"query", text, true},
                            {"response", text, true},
                            {"tool_calls", JsonShape::list(call), true}});
}

// The array is read one entry at a time, each entry's text by the strict
// reader through the entry's shape, so memory stays near the file's own size:
// a file of many small values fails at its first one that is not an entry,
// and values inside an entry that the entry cannot hold are never kept.
Result<std::vector<SessionEntry>> read_history_text(std::string_view text) {
  const JsonShape shape = session_entry_shape();
  std::vector<SessionEntry> entries;
  std::size_t at = skip_blanks(text, 0);
  if (at == text.size() || text[at] != '[') return fail("expected an array");
  at = skip_blanks(text, at + 1);
  while (at >= text.size() || text[at] != ']') {
    const std::size_t end = value_end(text, at);
    if (end == std::string_view::npos || end == at) return fail("unexpected end of the array");
    auto tree = parse_json(text.substr(at, end - at), shape);
    if (!tree) return fail(std::move(tree.error()));
    auto entry = read_as<SessionEntry>(*tree);
    if (!entry) return fail(std::move(entry.error()));
    entries.push_back(std::move(*entry));
    at = skip_blanks(text, end);
    if (at == text.size()) return fail("unexpected end of the array");
    if (text[at] == ']') break;
    if (text[at] != ',') return fail("expected a comma");
    at = skip_blanks(text, at + 1);
    if (at < text.size() && text[at] == ']') return fail("a comma before the end of the array");
  }
  if (skip_blanks(text, at + 1) != text.size()) return fail("trailing characters");
  return entries;
}

Loaded read_history_file(const std::filesystem::path& path) {
  // A file past the bound is not read at all.
  auto bytes = read_file(path, kHistoryFileLimit);
  if (!bytes) return {FileState::unreadable, {}};
  if (!*bytes) return {FileState::missing, {}};
  if (!utf8_valid(**bytes)) return {FileState::unreadable, {}};
  auto entries = read_history_text(**bytes);
  if (!entries) return {FileState::unreadable, {}};
  return {FileState::readable, std::move(*entries)};
}

// Loads the list that a change starts from. A file that exists but does not
// read is moved aside first (history.json.bad, or .bad.1 … when that name is
// taken), so the rewrite cannot destroy what it held; when even that fails,
// nothing may be written (nullopt).
std::optional<std::vector<SessionEntry>> load_for_change(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kHistoryFile;
  Loaded loaded = read_history_file(path);
  if (loaded.state != FileState::unreadable) return std::move(loaded.entries);
  auto aside = move_aside(path);
  if (!aside) {
    log_line("history", "history.json does not read and could not be moved aside ({}); it is left unchanged",
             aside.error());
    return std::nullopt;
  }
  log_line("history", "history.json does not read; it was kept as {}", aside->filename().string());
  return std::vector<SessionEntry>{};
}

// Appends the record form of an entry, keys in field order.
void append_session_entry_record(std::string& out, const SessionEntry& entry, bool pretty, int depth) {
  JsonContainerText record(out, '{', pretty, depth);
  const std::pair<const char*, const std::string*> texts[] = {{"id", &entry.id},
                                                              {"timestamp", &entry.timestamp},
                                                              {"content_type", &entry.content_type},
                                                              {"context_preview", &entry.context_preview},
                                                              {"query", &entry.query},
                                                              {"response", &entry.response}};
  for (const auto& [key, text] : texts) {
    record.key(key);
    append_json_quoted(out, *text);
  }
  record.key("tool_calls");
  JsonContainerText calls(out, '[', pretty, depth + 1);
  for (const auto& call : entry.tool_calls) {
    calls.item();
    append_audit_entry_record(out, call, pretty, depth + 2);
  }
  calls.close();
  record.close();
}

// The pretty file text of the newest entries whose text fits in `limit`
// bytes, and how many those are. Each entry is written once, straight into
// the text; an entry that would pass the limit is cut off again with all
// older ones.
struct BoundedText {
  std::string text;
  std::size_t kept = 0;
};

BoundedText bounded_history_text(const std::vector<SessionEntry>& entries, std::uintmax_t limit) {
  BoundedText out{"[", 0};
  for (const auto& entry : entries) {
    const std::size_t mark = out.text.size();
    if (out.kept > 0) out.text += ',';
    out.text += "\n  ";
    append_session_entry_record(out.text, entry, /*pretty=*/true, 1);
    if (out.text.size() + 2 > limit) {  // "\n]" still follows
      out.text.resize(mark);
      break;
    }
    ++out.kept;
  }
  out.text += out.kept > 0 ? "\n]" : "]";
  return out;
}

// Writes the list, dropping the oldest entries that do not fit under the
// read bound, so that the file always reads back.
void write_history(const std::filesystem::path& data_dir, const std::vector<SessionEntry>& entries) {
  const BoundedText bounded = bounded_history_text(entries, kHistoryFileLimit);
  if (bounded.kept < entries.size()) {
    log_line("history", "dropped the {} oldest of {} entries to keep history.json within {} bytes",
             entries.size() - bounded.kept, entries.size(), kHistoryFileLimit);
  }
  (void)write_file_atomic(data_dir / kHistoryFile, bounded.text);
}

}  // namespace

Result<void> read_json(const JsonValue& value, SessionEntry& out) {
  RecordReader reader("SessionEntry");
  reader.field("id", out.id)
      .field("timestamp", out.timestamp)
      .field("content_type", out.content_type)
      .field("context_preview", out.context_preview)
      .field("query", out.query)
      .field("response", out.response)
      .field("tool_calls", out.tool_calls);
  return reader.read(value);
}

std::string history_file_text(const std::vector<SessionEntry>& entries) {
  return bounded_history_text(entries, UINTMAX_MAX).text;
}

std::string history_list_text(const std::vector<SessionEntry>& entries) {
  // Room for the whole text up front (unless strings need escapes), so that
  // a long list is never copied while it grows.
  std::size_t size = 2;
  for (const auto& entry : entries) {
    size += 128 + entry.id.size() + entry.timestamp.size() + entry.content_type.size() +
            entry.context_preview.size() + entry.query.size() + entry.response.size();
    for (const auto& call : entry.tool_calls) {
      size += 80 + call.tool.size() + call.args.compact().size() + call.result.size() + call.approved_by.size();
    }
  }
  std::string out;
  out.reserve(size);
  JsonContainerText list(out, '[', /*pretty=*/false, 0);
  for (const auto& entry : entries) {
    list.item();
    append_session_entry_record(out, entry, /*pretty=*/false, 1);
  }
  list.close();
  return out;
}

std::vector<SessionEntry> load_history(const std::filesystem::path& data_dir) {
  return read_history_file(data_dir / kHistoryFile).entries;
}

void add_history_entry(const std::filesystem::path& data_dir, SessionEntry entry, std::uint64_t max) {
  std::lock_guard lock(history_mutex());
  auto entries = load_for_change(data_dir);
  if (!entries) return;
  entries->insert(entries->begin(), std::move(entry));
  if (entries->size() > max) entries->resize(static_cast<std::size_t>(max));
  (void)create_private_dir(data_dir);
  write_history(data_dir, *entries);
}

void delete_history_entry(const std::filesystem::path& data_dir, std::string_view id) {
  std::lock_guard lock(history_mutex());
  auto entries = load_for_change(data_dir);
  if (!entries) return;
  std::erase_if(*entries, [id](const SessionEntry& entry) { return entry.id == id; });
  // write_file_atomic needs the folder to exist, so a missing one stays missing.
  write_history(data_dir, *entries);
}

void clear_history_file(const std::filesystem::path& data_dir) {
  std::lock_guard lock(history_mutex());
  (void)write_file_atomic(data_dir / kHistoryFile, "[]");
}

}  // namespace nimbrel
