// The settings loader over any config.json text: it always yields settings,
// the settings it yields are written and read back unchanged, and reading
// through the record's shape answers exactly as reading the full tree does.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_reader.h"
#include "settings/app_config.h"
#include "settings/data_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nimbrel::FolderLookup folders = [](nimbrel::KnownFolder) { return std::optional<std::string>("/home/u"); };
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nimbrel::AppConfig config = nimbrel::config_from_file_text(text, folders).config;
  auto again = nimbrel::deserialize_app_config(nimbrel::write_app_config_pretty(config), folders);
  if (!again || *again != config) std::abort();

  using nimbrel::AppConfig;
  auto shaped = nimbrel::deserialize_app_config(text, folders);
  auto tree = nimbrel::parse_json(text);
  auto full =
      tree ? nimbrel::read_app_config(*tree, folders) : nimbrel::Result<AppConfig>(std::unexpected(tree.error()));
  if (shaped.has_value() != full.has_value()) std::abort();
  if (shaped ? *shaped != *full : shaped.error() != full.error()) std::abort();
  return 0;
}
