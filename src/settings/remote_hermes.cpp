/*
 * Converts the remote host's record between its struct and JSON, taking missing members from a
 * default record.
 */
#include "settings/remote_hermes.h"

namespace nimbrel {

RemoteHermes default_remote_hermes() { return RemoteHermes{}; }

Result<void> read_json(const JsonValue& value, RemoteHermes& out) {
  const RemoteHermes defaults = default_remote_hermes();
  // Filled apart from `out`, which is assigned only once the whole read has succeeded, so a failed
  // read leaves the caller's record as it was.
  RemoteHermes record;
  RecordReader reader("RemoteHermes");
  reader.field("host", record.host, defaults.host)
      .field("port", record.port, defaults.port)
      .field("user", record.user, defaults.user)
      .field("key_path", record.key_path, defaults.key_path)
      .field("command", record.command, defaults.command)
      .field("folder", record.folder, defaults.folder);
  if (auto r = reader.read(value); !r) return r;
  out = std::move(record);
  return {};
}

nlohmann::ordered_json remote_hermes_to_json(const RemoteHermes& remote) {
  // ordered_json keeps insertion order, so these assignments fix the written member order.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["host"] = remote.host;
  j["port"] = remote.port;
  j["user"] = remote.user;
  j["key_path"] = remote.key_path;
  j["command"] = remote.command;
  j["folder"] = remote.folder;
  return j;
}

}  // namespace nimbrel
