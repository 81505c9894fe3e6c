/*
 * Finds an entry by hashing its path to one slot and checking a single candidate, then returns the
 * stored bytes as they are or Brotli-decompressed.
 */
#include "appcontext/embedded_assets.h"

#include <brotli/decode.h>

namespace nimbrel {

std::uint64_t embedded_path_hash(std::string_view path, std::uint32_t seed) {
  std::uint64_t h = 0xCBF29CE484222325ull ^ seed;
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view path) const {
  if (slots.empty()) return nullptr;
  // The mask stands in for a modulo and relies on the power-of-two size: with 8 slots it keeps the
  // lowest three bits.
  const auto slot = embedded_path_hash(path, seed) & (slots.size() - 1);
  const auto index = slots[slot];
  if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return nullptr;
  const auto& entry = entries[static_cast<std::size_t>(index)];
  // An unknown path can land on an occupied slot, so the comparison decides.
  return path == entry.path ? &entry : nullptr;
}

Result<std::string> asset_content(const EmbeddedAsset& asset) {
  if (asset.encoding == EmbeddedEncoding::identity) {
    return std::string(reinterpret_cast<const char*>(asset.data), asset.stored_size);
  }
  std::string out(asset.content_size, '\0');
  std::size_t size = out.size();
  const auto status = BrotliDecoderDecompress(asset.stored_size, asset.data, &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // size went in as the buffer's capacity and comes back as the bytes written; shorter output is
  // also refused.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.content_size) {
    return fail(std::string("The embedded file ") + asset.path + " could not be unpacked.");
  }
  return out;
}

}  // namespace nimbrel
