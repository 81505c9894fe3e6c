#pragma once
// The SSH target of the remote Hermes host, held in the settings as `remote`.
//
// JSON form: an object {host, port, user, key_path, command, folder}, always
// written with all six members in this order; read with every member optional
// (a missing one takes its `default_remote_hermes` value), unknown keys
// skipped, a repeated key refused. A positional array of up to six values in
// member order is read as well.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/result.h"

namespace nimbrel {

struct RemoteHermes {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::string key_path;
  std::string command = "hermes";
  std::string folder;

  friend bool operator==(const RemoteHermes&, const RemoteHermes&) = default;
};

RemoteHermes default_remote_hermes();

// Strict reader (object or positional form).
Result<void> read_json(const JsonValue& value, RemoteHermes& out);

// The record as an object with its members in member order.
nlohmann::ordered_json remote_hermes_to_json(const RemoteHermes& remote);

}  // namespace nimbrel
