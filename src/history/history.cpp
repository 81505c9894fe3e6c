#include "history/history.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/files.h"
#include "base/json_text.h"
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

// ---- the packed history ---------------------------------------------------
//
// A history is held packed while it is worked on: every entry's texts and
// tool calls as length-prefixed bytes in one string, so that memory follows
// the file's size whatever its shape (a SessionEntry and its AuditEntry
// records take 200 bytes before their texts, many times a small entry's or
// call's size in the file). A text of kOutOfLine bytes or more is moved
// aside whole instead of copied.
//
// An entry: its calls, each [1][tool][args][result][duration][approved_by],
// then [0], then its six texts in field order. A text is a varint of
// (length << 1) and its bytes, or of (index << 1 | 1) for one moved aside
// (args to `large_args_`, every other text to `large_texts_`).

constexpr std::size_t kOutOfLine = 4096;

enum TextField : std::size_t { kId, kTimestamp, kContentType, kContextPreview, kQuery, kResponse, kTextFields };

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

std::uint64_t get_varint(std::string_view bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

class PackedHistory;

// An entry's texts and a way through its tool calls, without copying them:
// either the calls of an entry given whole, or its packed calls, decoded one
// at a time (an entry may hold hundreds of thousands).
struct EntryView {
  std::array<std::string_view, kTextFields> texts;
  const std::vector<AuditEntry>* calls = nullptr;
  const PackedHistory* packed = nullptr;
  std::size_t calls_at = 0;

  template <class F>
  void each_call(F&& f) const;
};

class PackedHistory {
 public:
  std::size_t size() const { return order_.size(); }

  // Room for `bytes` of packed entries up front: packing a file takes no more
  // than the file, and a buffer that never grows is never copied (the pages
  // not written are never touched).
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }

  // Packs an entry at the end of the list; its calls first, then its texts.
  void begin_entry() { order_.push_back(bytes_.size()); }
  void put_call(AuditEntry call) {
    bytes_ += '\1';
    put_text(std::move(call.tool));
    if (call.args.compact().size() >= kOutOfLine) {
      put_varint(bytes_, large_args_.size() << 1 | 1);
      large_args_.push_back(std::move(call.args));
    } else {
      put_varint(bytes_, call.args.compact().size() << 1);
      bytes_.append(call.args.compact());
    }
    put_text(std::move(call.result));
    put_varint(bytes_, call.duration_ms);
    put_text(std::move(call.approved_by));
  }
  void end_entry(std::array<std::string, kTextFields> texts) {
    bytes_ += '\0';
    for (auto& text : texts) put_text(std::move(text));
  }

  void add_front(SessionEntry entry) {
    begin_entry();
    for (auto& call : entry.tool_calls) put_call(std::move(call));
    end_entry({std::move(entry.id), std::move(entry.timestamp), std::move(entry.content_type),
               std::move(entry.context_preview), std::move(entry.query), std::move(entry.response)});
    std::rotate(order_.begin(), order_.end() - 1, order_.end());
  }
  void keep_first(std::size_t count) {
    if (order_.size() > count) order_.resize(count);
  }
  template <class Pred>
  void remove_if(Pred pred) {
    std::erase_if(order_, [&](std::size_t at) { return pred(view_at(at)); });
  }

  EntryView entry(std::size_t index) const { return view_at(order_[index]); }

  SessionEntry materialize(std::size_t index) const {
    const EntryView view = entry(index);
    SessionEntry out;
    std::string* fields[] = {&out.id, &out.timestamp, &out.content_type, &out.context_preview, &out.query,
                             &out.response};
    for (std::size_t i = 0; i < kTextFields; ++i) fields[i]->assign(view.texts[i]);
    view.each_call([&](const AuditEntryView& call) {
      out.tool_calls.push_back(AuditEntry{std::string(call.tool), json_detail::adopt_canonical(std::string(call.args)),
                                          std::string(call.result), call.duration_ms, std::string(call.approved_by)});
    });
    return out;
  }

  // The call that starts at `at`, moving `at` past it; nothing at the end of
  // an entry's calls.
  std::optional<AuditEntryView> next_call(std::size_t& at) const {
    if (bytes_[at++] != '\1') return std::nullopt;
    AuditEntryView call;
    call.tool = get_text(at, false);
    call.args = get_text(at, true);
    call.result = get_text(at, false);
    call.duration_ms = get_varint(bytes_, at);
    call.approved_by = get_text(at, false);
    return call;
  }

 private:
  void put_text(std::string text) {
    if (text.size() >= kOutOfLine) {
      put_varint(bytes_, large_texts_.size() << 1 | 1);
      large_texts_.push_back(std::move(text));
    } else {
      put_varint(bytes_, text.size() << 1);
      bytes_.append(text);
    }
  }
  std::string_view get_text(std::size_t& at, bool args) const {
    const std::uint64_t head = get_varint(bytes_, at);
    if ((head & 1) != 0) {
      return args ? large_args_[head >> 1].compact() : std::string_view(large_texts_[head >> 1]);
    }
    const std::string_view text = std::string_view(bytes_).substr(at, head >> 1);
    at += text.size();
    return text;
  }
  EntryView view_at(std::size_t at) const {
    EntryView view;
    view.packed = this;
    view.calls_at = at;
    while (next_call(at)) {
    }
    for (auto& text : view.texts) text = get_text(at, false);
    return view;
  }

  std::string bytes_;
  std::vector<std::size_t> order_;  // where each entry starts, newest first
  std::vector<std::string> large_texts_;
  std::vector<JsonText> large_args_;
};

template <class F>
void EntryView::each_call(F&& f) const {
  if (calls != nullptr) {
    for (const auto& call : *calls) f(view_of(call));
    return;
  }
  if (packed == nullptr) return;
  std::size_t at = calls_at;
  while (auto call = packed->next_call(at)) f(*call);
}

struct Loaded {
  FileState state = FileState::missing;
  PackedHistory entries;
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

// A record field reader that takes a string out of the tree instead of
// copying it: the trees read here are the reader's own and are dropped after.
std::function<Result<void>(const JsonValue&)> take_text(std::string& dest) {
  return [&dest](const JsonValue& value) -> Result<void> {
    if (!value.is_string()) return fail(json_invalid_type(value, "a string"));
    dest = std::move(const_cast<JsonValue&>(value).string);
    return {};
  };
}

// A tool call by the rules of AuditEntry's reader, its texts taken out of the tree.
Result<AuditEntry> take_audit_entry(JsonValue& value) {
  AuditEntry out;
  RecordReader reader("AuditEntry");
  reader.field_with("tool", take_text(out.tool))
      .field("args", out.args)
      .field_with("result", take_text(out.result))
      .field("duration_ms", out.duration_ms)
      .field_with("approved_by", take_text(out.approved_by));
  if (auto r = reader.read(value); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// What the entry reader can use; everything else in an entry is checked and
// dropped as it is parsed. The tool calls go to `sink` one at a time.
JsonShape session_entry_shape(std::function<Result<void>(JsonValue&)> sink) {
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
                            {"tool_calls", JsonShape::list_into(call, std::move(sink)), true}});
}

// The array is read one entry at a time, each entry's text by the strict
// reader through the entry's shape, and each tool call is packed as soon as
// it is read, so memory stays near the file's own size: a file of many small
// values fails at its first one that is not an entry, and values inside an
// entry that the entry cannot hold are never kept.
Result<PackedHistory> read_packed_history(std::string_view text) {
  PackedHistory packed;
  packed.reserve(text.size());
  std::optional<std::string> call_failure;
  const JsonShape shape = session_entry_shape([&](JsonValue& value) -> Result<void> {
    auto call = take_audit_entry(value);
    if (!call) {
      if (!call_failure) call_failure = call.error();
      return fail(std::move(call.error()));
    }
    packed.put_call(std::move(*call));
    return {};
  });
  std::size_t at = skip_blanks(text, 0);
  if (at == text.size() || text[at] != '[') return fail("expected an array");
  at = skip_blanks(text, at + 1);
  while (at >= text.size() || text[at] != ']') {
    const std::size_t end = value_end(text, at);
    if (end == std::string_view::npos || end == at) return fail("unexpected end of the array");
    packed.begin_entry();
    auto tree = parse_json(text.substr(at, end - at), shape);
    if (!tree) return fail(std::move(tree.error()));
    if (call_failure) return fail(std::move(*call_failure));
    std::array<std::string, kTextFields> texts;
    RecordReader reader("SessionEntry");
    reader.field_with("id", take_text(texts[kId]))
        .field_with("timestamp", take_text(texts[kTimestamp]))
        .field_with("content_type", take_text(texts[kContentType]))
        .field_with("context_preview", take_text(texts[kContextPreview]))
        .field_with("query", take_text(texts[kQuery]))
        .field_with("response", take_text(texts[kResponse]))
        .field_with("tool_calls", [](const JsonValue& value) -> Result<void> {
          // Its elements went to the sink; only its kind is left to judge.
          if (!value.is_array()) return fail(json_invalid_type(value, "a sequence"));
          return {};
        });
    if (auto r = reader.read(*tree); !r) return fail(std::move(r.error()));
    packed.end_entry(std::move(texts));
    at = skip_blanks(text, end);
    if (at == text.size()) return fail("unexpected end of the array");
    if (text[at] == ']') break;
    if (text[at] != ',') return fail("expected a comma");
    at = skip_blanks(text, at + 1);
    if (at < text.size() && text[at] == ']') return fail("a comma before the end of the array");
  }
  if (skip_blanks(text, at + 1) != text.size()) return fail("trailing characters");
  return packed;
}

Loaded read_history_file(const std::filesystem::path& path) {
  // A file past the bound is not read at all, nor one that is not a regular
  // file (a pipe would never end, a device never stop).
  auto bytes = read_file(path, kHistoryFileLimit);
  if (!bytes) {
    if (bytes.error() == kNotRegularFile) {
      log_line("history", "{} is not a regular file; it is not read and the history shows as empty",
               path.string());
    }
    return {FileState::unreadable, {}};
  }
  if (!*bytes) return {FileState::missing, {}};
  if (!utf8_valid(**bytes)) return {FileState::unreadable, {}};
  auto entries = read_packed_history(**bytes);
  if (!entries) return {FileState::unreadable, {}};
  return {FileState::readable, std::move(*entries)};
}

// Loads the list that a change starts from. A file that exists but does not
// read is moved aside first (history.json.bad, or .bad.1 … when that name is
// taken), so the rewrite cannot destroy what it held; when even that fails,
// nothing may be written (nullopt).
std::optional<PackedHistory> load_for_change(const std::filesystem::path& data_dir) {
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
  return PackedHistory{};
}

// Appends the record form of an entry, keys in field order.
void append_session_entry_record(std::string& out, const EntryView& entry, bool pretty, int depth) {
  static constexpr const char* kKeys[] = {"id", "timestamp", "content_type", "context_preview", "query", "response"};
  JsonContainerText record(out, '{', pretty, depth);
  for (std::size_t i = 0; i < kTextFields; ++i) {
    record.key(kKeys[i]);
    append_json_quoted(out, entry.texts[i]);
  }
  record.key("tool_calls");
  JsonContainerText calls(out, '[', pretty, depth + 1);
  entry.each_call([&](const AuditEntryView& call) {
    calls.item();
    append_audit_entry_record(out, call, pretty, depth + 2);
  });
  calls.close();
  record.close();
}

EntryView view_of(const SessionEntry& entry) {
  EntryView view;
  view.texts = {entry.id, entry.timestamp, entry.content_type, entry.context_preview, entry.query, entry.response};
  view.calls = &entry.tool_calls;
  return view;
}

// The newest entry may take at most this much of the file, so that one large
// answer never pushes every other entry out.
constexpr std::uintmax_t kNewestEntryLimit = kHistoryFileLimit / 4;

// What the history keeps of an answer too long for it: its first bytes and
// this note, which shows where the stored answer is opened.
std::string shortened_note(std::size_t kept, std::size_t total) {
  return fmt::format("\n\n[This answer was too long for the history: only its first {} of {} bytes are kept.]",
                     kept, total);
}

// The newest entry, written pretty at the top of the file. When its text
// passes kNewestEntryLimit, its answer is cut (on a character boundary) and
// noted; when even an empty answer would not fit, it is left out (false).
// One log line says which.
bool append_newest_entry(std::string& out, const EntryView& entry) {
  const std::size_t mark = out.size();
  append_session_entry_record(out, entry, /*pretty=*/true, 1);
  const std::size_t whole = out.size() - mark;
  if (whole <= kNewestEntryLimit) return true;
  out.resize(mark);
  const std::string_view response = entry.texts[kResponse];
  // The entry without its answer, and the room its answer may take.
  EntryView bare = entry;
  bare.texts[kResponse] = {};
  append_session_entry_record(out, bare, /*pretty=*/true, 1);
  const std::size_t fixed = out.size() - mark;
  out.resize(mark);
  const std::string longest_note = shortened_note(response.size(), response.size());
  std::string quoted_note;
  append_json_quoted(quoted_note, longest_note);
  if (fixed + quoted_note.size() > kNewestEntryLimit) {
    log_line("history", "the newest entry ({} bytes) does not fit in history.json even without its answer; it was "
             "left out", whole);
    return false;
  }
  // Escapes only lengthen a text: start from the room in bytes and shrink
  // until the quoted answer fits.
  const std::size_t room = kNewestEntryLimit - fixed - quoted_note.size();
  std::size_t cut = std::min(response.size(), room);
  std::string quoted;
  while (true) {
    while (cut > 0 && cut < response.size() && (static_cast<unsigned char>(response[cut]) & 0xC0) == 0x80) --cut;
    quoted.clear();
    append_json_quoted(quoted, response.substr(0, cut));
    if (quoted.size() <= room + 2) break;  // the two quotes are counted in `fixed`
    // Shrink in proportion to how much the escapes added; strictly smaller
    // each time, so this ends.
    cut = static_cast<std::size_t>(static_cast<double>(cut) * static_cast<double>(room) /
                                   static_cast<double>(quoted.size() - 2));
  }
  quoted.clear();
  const std::string shortened = std::string(response.substr(0, cut)) + shortened_note(cut, response.size());
  bare.texts[kResponse] = shortened;
  append_session_entry_record(out, bare, /*pretty=*/true, 1);
  log_line("history", "the newest answer ({} bytes) was cut to its first {} bytes to keep history.json within {} "
           "bytes", response.size(), cut, kHistoryFileLimit);
  return true;
}

// The pretty file text of the newest entries whose text fits in `limit`
// bytes, and how many of the list those are. Each entry is written once,
// straight into the text; an entry that would pass the limit is cut off again
// with all older ones. With `shorten_newest`, the first entry is kept within
// kNewestEntryLimit (append_newest_entry).
struct BoundedText {
  std::string text;
  std::size_t kept = 0;
  bool newest_left_out = false;
};

template <class Entries>
BoundedText bounded_history_text(const Entries& entries, std::size_t count, std::uintmax_t limit,
                                 bool shorten_newest) {
  BoundedText out{"[", 0, false};
  std::size_t written = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const EntryView entry = entries(i);
    const std::size_t mark = out.text.size();
    if (written > 0) out.text += ',';
    out.text += "\n  ";
    if (i == 0 && shorten_newest) {
      if (!append_newest_entry(out.text, entry)) {
        out.text.resize(mark);
        out.newest_left_out = true;
        ++out.kept;
        continue;
      }
    } else {
      append_session_entry_record(out.text, entry, /*pretty=*/true, 1);
    }
    if (out.text.size() + 2 > limit) {  // "\n]" still follows
      out.text.resize(mark);
      break;
    }
    ++written;
    ++out.kept;
  }
  out.text += written > 0 ? "\n]" : "]";
  return out;
}

// Writes the list, dropping the oldest entries that do not fit under the
// read bound, so that the file always reads back.
void write_history(const std::filesystem::path& data_dir, const PackedHistory& entries, bool shorten_newest) {
  const BoundedText bounded = bounded_history_text([&](std::size_t i) { return entries.entry(i); }, entries.size(),
                                                   kHistoryFileLimit, shorten_newest);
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
  return bounded_history_text([&](std::size_t i) { return view_of(entries[i]); }, entries.size(), UINTMAX_MAX,
                              /*shorten_newest=*/false)
      .text;
}

namespace {

template <class Entries>
std::string list_text(const Entries& entries, std::size_t count) {
  // Room for the whole text up front (unless strings need escapes), so that
  // a long list is never copied while it grows.
  std::size_t size = 2;
  for (std::size_t i = 0; i < count; ++i) {
    const EntryView entry = entries(i);
    size += 128;
    for (const auto& text : entry.texts) size += text.size();
    entry.each_call([&](const AuditEntryView& call) {
      size += 80 + call.tool.size() + call.args.size() + call.result.size() + call.approved_by.size();
    });
  }
  std::string out;
  out.reserve(size);
  JsonContainerText list(out, '[', /*pretty=*/false, 0);
  for (std::size_t i = 0; i < count; ++i) {
    list.item();
    append_session_entry_record(out, entries(i), /*pretty=*/false, 1);
  }
  list.close();
  return out;
}

}  // namespace

std::string history_list_text(const std::vector<SessionEntry>& entries) {
  return list_text([&](std::size_t i) { return view_of(entries[i]); }, entries.size());
}

std::string history_answer_text(const std::filesystem::path& data_dir) {
  const PackedHistory entries = read_history_file(data_dir / kHistoryFile).entries;
  return list_text([&](std::size_t i) { return entries.entry(i); }, entries.size());
}

Result<std::vector<SessionEntry>> read_history_text(std::string_view text) {
  auto packed = read_packed_history(text);
  if (!packed) return std::unexpected(std::move(packed.error()));
  std::vector<SessionEntry> out;
  out.reserve(packed->size());
  for (std::size_t i = 0; i < packed->size(); ++i) out.push_back(packed->materialize(i));
  return out;
}

std::vector<SessionEntry> load_history(const std::filesystem::path& data_dir) {
  const PackedHistory packed = read_history_file(data_dir / kHistoryFile).entries;
  std::vector<SessionEntry> out;
  out.reserve(packed.size());
  for (std::size_t i = 0; i < packed.size(); ++i) out.push_back(packed.materialize(i));
  return out;
}

void add_history_entry(const std::filesystem::path& data_dir, SessionEntry entry, std::uint64_t max) {
  std::lock_guard lock(history_mutex());
  auto entries = load_for_change(data_dir);
  if (!entries) return;
  entries->add_front(std::move(entry));
  entries->keep_first(static_cast<std::size_t>(std::min<std::uint64_t>(max, entries->size())));
  (void)create_private_dir(data_dir);
  write_history(data_dir, *entries, /*shorten_newest=*/max > 0);
}

void delete_history_entry(const std::filesystem::path& data_dir, std::string_view id) {
  std::lock_guard lock(history_mutex());
  auto entries = load_for_change(data_dir);
  if (!entries) return;
  entries->remove_if([id](const EntryView& entry) { return entry.texts[kId] == id; });
  // write_file_atomic needs the folder to exist, so a missing one stays missing.
  write_history(data_dir, *entries, /*shorten_newest=*/false);
}

void clear_history_file(const std::filesystem::path& data_dir) {
  std::lock_guard lock(history_mutex());
  (void)write_file_atomic(data_dir / kHistoryFile, "[]");
}

}  // namespace nimbrel
