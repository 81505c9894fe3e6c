#pragma once
// The web interface built into the program: one entry per file of the web
// build, found by exact request path through a perfect hash made when the
// program is built (tools/embed_assets.py generates the table).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel {

enum class EmbeddedEncoding { identity, brotli };

struct EmbeddedAsset {
  const char* path;       // request path, beginning with "/"
  const char* mime_type;
  EmbeddedEncoding encoding;
  const unsigned char* data;
  std::size_t stored_size;
  std::size_t content_size;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> entries;
  std::span<const std::int32_t> slots;  // power-of-two sized; -1 is empty
  std::uint32_t seed = 0;
  std::span<const unsigned char> icon_rgba;  // 32 x 32 RGBA
  std::span<const unsigned char> icon_png;

  // The entry whose path equals `path`, in constant time.
  const EmbeddedAsset* find(std::string_view path) const;
};

// The table of this build (generated source).
const EmbeddedAssetTable& embedded_assets();

// The entry's content, decompressed.
Result<std::string> asset_content(const EmbeddedAsset& asset);

// The hash the generator uses (FNV-1a 64 with a seeded offset).
std::uint64_t embedded_path_hash(std::string_view path, std::uint32_t seed);

}  // namespace nimbrel
