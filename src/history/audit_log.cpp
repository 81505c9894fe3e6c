#include "history/audit_log.h"

#include <mutex>
#include <string>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/time_text.h"

namespace nimbrel {

namespace {

// Serialises appends within the process so that the time stamps of the lines
// follow their order in the file; each line is still one write() of its own.
std::mutex& audit_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<void> read_json(const JsonValue& value, AuditEntry& out) {
  RecordReader reader("AuditEntry");
  reader.field("tool", out.tool)
      .field("args", out.args)
      .field("result", out.result)
      .field("duration_ms", out.duration_ms)
      .field("approved_by", out.approved_by);
  return reader.read(value);
}

AuditEntryView view_of(const AuditEntry& entry) {
  return AuditEntryView{entry.tool, entry.args.compact(), entry.result, entry.duration_ms, entry.approved_by};
}

void append_audit_entry_record(std::string& out, const AuditEntryView& entry, bool pretty, int depth) {
  JsonContainerText record(out, '{', pretty, depth);
  record.key("tool");
  append_json_quoted(out, entry.tool);
  record.key("args");
  if (pretty) {
    append_pretty_json_text(out, entry.args, depth + 1);
  } else {
    out += entry.args;
  }
  record.key("result");
  append_json_quoted(out, entry.result);
  record.key("duration_ms");
  out += std::to_string(entry.duration_ms);
  record.key("approved_by");
  append_json_quoted(out, entry.approved_by);
  record.close();
}

std::string audit_line(const AuditEntry& entry, const std::string& ts) {
  // Keys in ascending byte order, the args in their canonical text.
  std::string out;
  JsonContainerText line(out, '{', false, 0);
  line.key("approved_by");
  append_json_quoted(out, entry.approved_by);
  line.key("args");
  out += entry.args.compact();
  line.key("duration_ms");
  out += std::to_string(entry.duration_ms);
  line.key("result");
  append_json_quoted(out, entry.result);
  line.key("tool");
  append_json_quoted(out, entry.tool);
  line.key("ts");
  append_json_quoted(out, ts);
  line.close();
  return out;
}

std::string now_rfc3339(const Clock& clock) { return format_rfc3339_utc(clock.system_now()); }

void append_audit_entry(const std::filesystem::path& data_dir, const Clock& clock, const AuditEntry& entry) {
  std::lock_guard lock(audit_mutex());
  (void)create_private_dir(data_dir);
  // append_line writes the line and its line feed in one write() on an
  // O_APPEND descriptor, so lines never interleave; failures are dropped.
  (void)append_line(data_dir / "audit.log", audit_line(entry, now_rfc3339(clock)));
}

}  // namespace nimbrel
