// The exact-match lookup of the asset table: a perfect hash with one
// displacement pair per bucket. The asset build step places every key with
// these functions, and the program finds it again with them, so a lookup
// hashes the path once and compares one stored key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrune::config {

struct AssetDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// Buckets per key count: five keys per bucket on average.
constexpr std::size_t asset_bucket_count(std::size_t keys) { return keys == 0 ? 1 : (keys + 4) / 5; }

constexpr std::uint64_t asset_mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The one pass over the key.
constexpr std::uint64_t asset_key_hash(std::string_view key, std::uint64_t hash_key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ hash_key;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return asset_mix(h ^ key.size());
}

constexpr std::size_t asset_bucket(std::uint64_t hash, std::size_t buckets) {
  return static_cast<std::size_t>((hash >> 32) % buckets);
}

// The slot of a key with hash `hash` whose bucket has displacement `d`, among
// `slots` slots (d.d1 < slots, so nothing overflows).
constexpr std::size_t asset_slot(std::uint64_t hash, AssetDisplacement d, std::size_t slots) {
  std::uint64_t h2 = asset_mix(hash ^ 0x9e3779b97f4a7c15ULL);
  std::uint64_t f1 = h2 & 0xffffffffULL, f2 = h2 >> 32;
  return static_cast<std::size_t>((f1 * d.d1 + f2 + d.d2) % slots);
}

}  // namespace kestrune::config
