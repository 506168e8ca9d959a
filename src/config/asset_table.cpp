/*
 * Serves lookups on the generated asset table. `find` hashes the key once with the table's own
 * hash key, takes its bucket's displacement pair, computes one slot and compares the one key
 * stored there. `stream`, `get`, `plain_size`, `page_hashes` and `hashes` all go through `find`,
 * so a key missing from the table gives none everywhere. Stored bytes are compressed: `stream`
 * hands them out as a view, while `get` decompresses them.
 */
#include "config/asset_table.h"

namespace kestrune::config {

namespace data {
// Generated from the front end's distribution folder by the build.
extern const AssetData web_assets;
}  // namespace data

const AssetEntry* AssetTable::find(std::string_view key) const {
  const auto& entries = data_.entries;
  // With no entries there is no slot to compute (the slot count would be zero), so every key
  // misses.
  if (entries.empty()) return nullptr;
  std::uint64_t h = asset_key_hash(key, data_.hash_key);
  AssetDisplacement d = data_.displacements[asset_bucket(h, data_.displacements.size())];
  const AssetEntry& e = entries[asset_slot(h, d, entries.size())];
  // Every key lands on some slot, including keys that were never placed, so this comparison is
  // what turns those into a miss.
  return e.key == key ? &e : nullptr;
}

std::optional<std::string_view> AssetTable::stream(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  // Points into the table's blob instead of copying it, and the bytes are still compressed.
  return std::string_view(reinterpret_cast<const char*>(data_.blob) + e->offset, e->size);
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  std::string_view s(reinterpret_cast<const char*>(data_.blob) + e->offset, e->size);
  // The stored plain size tells decompression how many bytes to expect.
  return fw::brotli_decompress(s, e->plain_size);
}

std::optional<std::size_t> AssetTable::plain_size(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  return e->plain_size;
}

std::optional<std::span<const fw::CspHash>> AssetTable::page_hashes(std::string_view key) const {
  const AssetEntry* e = find(key);
  // Only page entries carry hashes of their own; any other asset gives none, just as a missing key
  // does.
  if (!e || !e->page) return std::nullopt;
  return data_.page_hashes.subspan(e->page_first, e->page_count);
}

void AssetTable::hashes(std::string_view key, std::vector<fw::CspHash>& out) const {
  auto page = page_hashes(key);
  // Appends without clearing `out`: the hashes shared by every page first, then the page's own.
  out.reserve(out.size() + data_.script_hashes.size() + (page ? page->size() : 0));
  out.insert(out.end(), data_.script_hashes.begin(), data_.script_hashes.end());
  if (page) out.insert(out.end(), page->begin(), page->end());
}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> out;
  out.reserve(data_.entries.size());
  for (const auto& e : data_.entries) out.push_back(e.key);
  return out;
}

std::shared_ptr<const fw::EmbeddedAssets> asset_table() {
  return std::make_shared<const AssetTable>(data::web_assets);
}

}  // namespace kestrune::config
