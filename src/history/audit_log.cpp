#include "history/audit_log.h"

#include <mutex>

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
      .field_with("args", [&out](const JsonValue& v) { return read_json(v, out.args); })
      .field("result", out.result)
      .field("duration_ms", out.duration_ms)
      .field("approved_by", out.approved_by);
  return reader.read(value);
}

nlohmann::ordered_json audit_entry_record(const AuditEntry& entry) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["tool"] = entry.tool;
  record["args"] = nlohmann::ordered_json(entry.args);  // sorted keys carried over
  record["result"] = entry.result;
  record["duration_ms"] = entry.duration_ms;
  record["approved_by"] = entry.approved_by;
  return record;
}

std::string audit_line(const AuditEntry& entry, const std::string& ts) {
  // nlohmann::json keeps object keys sorted by bytes, which is the line's order.
  nlohmann::json line = nlohmann::json::object();
  line["approved_by"] = entry.approved_by;
  line["args"] = entry.args;
  line["duration_ms"] = entry.duration_ms;
  line["result"] = entry.result;
  line["tool"] = entry.tool;
  line["ts"] = ts;
  return to_json_text(line);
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
