#pragma once
// The audit log of executed tool calls: `audit.log` in the data folder, one
// compact JSON object a line, keys in ascending byte order:
//   {"approved_by":…,"args":…,"duration_ms":…,"result":…,"tool":…,"ts":…}
// Lines are only ever appended; the program never reads them back.
//
// `AuditEntry` is also the record of a tool call inside the conversation
// history, where it is written with its keys in field order.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/result.h"
#include "runtime/clock.h"

namespace nimbrel {

struct AuditEntry {
  std::string tool;
  JsonText args;  // any JSON value, held as its canonical text (keys sorted; see JsonText)
  std::string result;
  std::uint64_t duration_ms = 0;
  std::string approved_by;

  bool operator==(const AuditEntry&) const = default;
};

// Strict reading: object form (all five keys required, `args` too; unknown
// keys skipped; a repeated key refused) or array form (five values in order).
Result<void> read_json(const JsonValue& value, AuditEntry& out);

// An AuditEntry's fields as views, `args` as its compact canonical text.
struct AuditEntryView {
  std::string_view tool;
  std::string_view args;
  std::string_view result;
  std::uint64_t duration_ms = 0;
  std::string_view approved_by;
};

AuditEntryView view_of(const AuditEntry& entry);

// Appends the record form, keys in field order, compact or pretty as it
// stands `depth` levels deep (json_writer.h forms).
void append_audit_entry_record(std::string& out, const AuditEntryView& entry, bool pretty, int depth);
inline void append_audit_entry_record(std::string& out, const AuditEntry& entry, bool pretty, int depth) {
  append_audit_entry_record(out, view_of(entry), pretty, depth);
}

// One line of audit.log without its line feed, stamped with `ts`.
std::string audit_line(const AuditEntry& entry, const std::string& ts);

// The clock's current UTC time as "YYYY-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff]+00:00".
std::string now_rfc3339(const Clock& clock);

// Appends the entry's line to `audit.log` in `data_dir`, creating the folder
// and the file when missing. Never fails towards the caller: a line that
// cannot be written is dropped silently. Safe to call from any thread.
void append_audit_entry(const std::filesystem::path& data_dir, const Clock& clock, const AuditEntry& entry);

}  // namespace nimbrel
