// assetgen: turns the front end's distribution folder into the program's
// asset table.
//
//   assetgen --dist DIR --out DIR --symbol NAME [--quality 0..11] [--jobs N]
//
// Writes into the output folder, each only when the whole run succeeded:
//   NAME.bin  every distinct Brotli stream, end to end
//   NAME.s    the blob as read-only data (.incbin), symbol NAME_blob
//   NAME.cpp  kestrune::config::data::NAME, an AssetData with the keys in
//             perfect-hash slots (each with its stream's place and size and
//             the file's plain size), the displacement table and the hashes
//
// Keys are walked in byte order of their paths, so the output depends only on
// the folder's contents.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/asset_lookup.h"
#include "framework/content.h"
#include "html_page.h"

namespace fs = std::filesystem;
using kestrune::config::AssetDisplacement;

namespace {

struct Options {
  fs::path dist;
  fs::path out;
  std::string symbol;
  int quality = 11;
  unsigned jobs = 0;
};

struct File {
  std::string key;
  std::string bytes;                       // final bytes (pages after the rewrite)
  bool page = false;
  std::vector<std::string> inline_hashes;  // pages only
  std::size_t stream = 0;                  // index into the distinct streams
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "assetgen: " << why << "\n"
            << "usage: assetgen --dist DIR --out DIR --symbol NAME [--quality 0..11] [--jobs N]\n";
  std::exit(2);
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--dist")
      o.dist = value();
    else if (a == "--out")
      o.out = value();
    else if (a == "--symbol")
      o.symbol = value();
    else if (a == "--quality")
      o.quality = std::stoi(value());
    else if (a == "--jobs")
      o.jobs = static_cast<unsigned>(std::stoul(value()));
    else
      usage("unknown argument " + a);
  }
  if (o.dist.empty() || o.out.empty() || o.symbol.empty()) usage("--dist, --out and --symbol are required");
  if (o.quality < 0 || o.quality > 11) usage("--quality must be 0 to 11");
  bool ident = !o.symbol.empty() && !(o.symbol[0] >= '0' && o.symbol[0] <= '9');
  for (char c : o.symbol) ident = ident && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ident) usage("--symbol must be a C identifier");
  return o;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return std::move(s).str();
}

void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// "'sha256-<standard Base64>'"
std::string hash_source(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Every regular file below `dist`, keyed "/" + relative path, in byte order.
std::vector<File> walk(const fs::path& dist) {
  if (!fs::is_directory(dist)) throw std::runtime_error(dist.string() + " is not a folder");
  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    File f;
    f.key = "/" + fs::relative(it->path(), dist).generic_string();
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  return files;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string compress(std::string_view bytes, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("compression failed");
  out.resize(size);
  return out;
}

// Places every key in a slot: buckets of keys by hash, largest first, each
// moved by the first displacement pair that puts all its keys in free slots.
struct PerfectHash {
  std::uint64_t hash_key = 0;
  std::vector<AssetDisplacement> displacements;
  std::vector<std::size_t> slot_of;  // per key
};

bool try_place(const std::vector<std::string>& keys, std::uint64_t hash_key, PerfectHash& ph) {
  const std::size_t n = keys.size();
  const std::size_t nb = kestrune::config::asset_bucket_count(n);
  std::vector<std::uint64_t> hashes(n);
  std::vector<std::vector<std::size_t>> buckets(nb);
  for (std::size_t i = 0; i < n; ++i) {
    hashes[i] = kestrune::config::asset_key_hash(keys[i], hash_key);
    buckets[kestrune::config::asset_bucket(hashes[i], nb)].push_back(i);
  }
  std::vector<std::size_t> order(nb);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  ph.hash_key = hash_key;
  ph.displacements.assign(nb, AssetDisplacement{0, 0});
  ph.slot_of.assign(n, 0);
  std::vector<bool> taken(n, false);
  std::vector<std::uint64_t> tried(n, 0);  // generation stamps for one attempt
  std::uint64_t generation = 0;
  std::vector<std::size_t> slots;
  for (std::size_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) break;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++generation;
        slots.clear();
        AssetDisplacement d{d1, d2};
        bool ok = true;
        for (std::size_t k : members) {
          std::size_t s = kestrune::config::asset_slot(hashes[k], d, n);
          if (taken[s] || tried[s] == generation) {
            ok = false;
            break;
          }
          tried[s] = generation;
          slots.push_back(s);
        }
        if (!ok) continue;
        for (std::size_t j = 0; j < members.size(); ++j) {
          taken[slots[j]] = true;
          ph.slot_of[members[j]] = slots[j];
        }
        ph.displacements[b] = d;
        placed = true;
      }
    }
    if (!placed) return false;
  }
  return true;
}

PerfectHash place_keys(const std::vector<std::string>& keys) {
  PerfectHash ph;
  std::uint64_t hash_key = 0x4b657374'72756e65ULL;  // fixed start: same folder, same table
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (try_place(keys, hash_key, ph)) return ph;
    hash_key = kestrune::config::asset_mix(hash_key + 1);
  }
  throw std::runtime_error("could not build the key lookup");
}

// A C++ string literal of any bytes.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string generate_cpp(const Options& o, const std::vector<File>& files, const std::vector<std::string>& script_hashes,
                         const PerfectHash& ph, const std::vector<std::uint64_t>& stream_offsets,
                         const std::vector<std::size_t>& stream_sizes, std::size_t blob_size) {
  std::ostringstream c;
  c << "// Generated by assetgen from " << o.dist.generic_string() << ". Do not edit.\n"
    << "#include \"config/asset_table.h\"\n\n"
    << "extern \"C\" const unsigned char " << o.symbol << "_blob[];\n\n"
    << "namespace kestrune::config::data {\n\nnamespace {\n\n"
    << "using fw::CspHash;\nusing fw::HashKind;\n\n";

  if (!script_hashes.empty()) {
    c << "constexpr CspHash kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) c << "    {HashKind::Script, " << literal(h) << "},\n";
    c << "};\n\n";
  }
  std::vector<std::uint32_t> page_first(files.size(), 0);
  std::size_t page_total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    page_first[i] = static_cast<std::uint32_t>(page_total);
    page_total += files[i].inline_hashes.size();
  }
  if (page_total > 0) {
    c << "constexpr CspHash kPageHashes[] = {\n";
    for (const auto& f : files)
      for (const auto& h : f.inline_hashes) c << "    {HashKind::Script, " << literal(h) << "},  // " << f.key << "\n";
    c << "};\n\n";
  }

  std::vector<const File*> by_slot(files.size(), nullptr);
  std::vector<std::size_t> index_of_slot(files.size(), 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    by_slot[ph.slot_of[i]] = &files[i];
    index_of_slot[ph.slot_of[i]] = i;
  }
  if (!files.empty()) {
    c << "constexpr AssetEntry kEntries[] = {\n";
    for (std::size_t s = 0; s < by_slot.size(); ++s) {
      const File& f = *by_slot[s];
      c << "    {" << literal(f.key) << ", " << stream_offsets[f.stream] << "u, " << stream_sizes[f.stream] << "u, "
        << f.bytes.size() << "u, " << page_first[index_of_slot[s]] << "u, " << f.inline_hashes.size() << "u, " << (f.page ? "true" : "false")
        << "},\n";
    }
    c << "};\n\n";
    c << "constexpr AssetDisplacement kDisplacements[] = {\n";
    for (const auto& d : ph.displacements) c << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
    c << "};\n\n";
  }
  c << "}  // namespace\n\n"
    << "extern const AssetData " << o.symbol << ";\n"
    << "constinit const AssetData " << o.symbol << "{\n"
    << "    " << ph.hash_key << "ull,\n"
    << "    " << (files.empty() ? "{}" : "kEntries") << ",\n"
    << "    " << (files.empty() ? "{}" : "kDisplacements") << ",\n"
    << "    " << (script_hashes.empty() ? "{}" : "kScriptHashes") << ",\n"
    << "    " << (page_total == 0 ? "{}" : "kPageHashes") << ",\n"
    << "    " << o.symbol << "_blob,\n"
    << "    " << blob_size << "u,\n"
    << "};\n\n"
    << "}  // namespace kestrune::config::data\n";
  return c.str();
}

std::string generate_asm(const Options& o, const fs::path& blob) {
  std::string path;
  for (char ch : fs::absolute(blob).string()) {
    if (ch == '"' || ch == '\\') path += '\\';
    path += ch;
  }
  const std::string& s = o.symbol;
  std::ostringstream a;
  a << "# Generated by assetgen. Do not edit.\n"
    << "\t.section .rodata." << s << ",\"a\",@progbits\n"
    << "\t.balign 16\n"
    << "\t.globl " << s << "_blob\n"
    << "\t.type " << s << "_blob, @object\n"
    << s << "_blob:\n"
    << "\t.incbin \"" << path << "\"\n"
    << "\t.byte 0\n"  // keeps the symbol inside the section when the blob is empty
    << "\t.size " << s << "_blob, . - " << s << "_blob\n"
    << "\t.section .note.GNU-stack,\"\",@progbits\n";
  return a.str();
}

int run(const Options& o) {
  auto started = std::chrono::steady_clock::now();
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");

  std::vector<File> files = walk(o.dist);
  std::vector<std::string> script_hashes;
  std::size_t plain_total = 0;
  for (File& f : files) {
    std::string bytes = read_all(o.dist / fs::path(f.key.substr(1)));
    // The resolver replaces these markers wherever they stand in a page.
    for (std::string_view marker : {fw::kStyleNoncePlaceholder, fw::kScriptNoncePlaceholder})
      if (bytes.find(marker) != std::string::npos)
        throw std::runtime_error(f.key + " contains the reserved text " + std::string(marker));
    if (ends_with(f.key, ".js")) script_hashes.push_back(hash_source(bytes));
    if (ends_with(f.key, ".html")) {
      assetgen::StoredPage page = assetgen::store_page(bytes);
      f.page = true;
      for (const auto& s : page.inline_scripts) f.inline_hashes.push_back(hash_source(s));
      bytes = std::move(page.html);
    }
    // The table records each file's plain size in 32 bits.
    if (bytes.size() > 0xffffffffULL) throw std::runtime_error(f.key + " is larger than 4 GiB");
    plain_total += bytes.size();
    f.bytes = std::move(bytes);
  }

  // Identical files share one stream.
  std::unordered_map<std::string_view, std::size_t> distinct;
  std::vector<const std::string*> plain;
  for (File& f : files) {
    auto [it, fresh] = distinct.emplace(f.bytes, plain.size());
    if (fresh) plain.push_back(&f.bytes);
    f.stream = it->second;
  }

  std::vector<std::string> streams(plain.size());
  std::vector<std::size_t> order(plain.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return plain[a]->size() > plain[b]->size(); });
  unsigned jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < jobs; ++j)
    workers.emplace_back([&] {
      try {
        for (std::size_t i; (i = next++) < order.size() && !failed;) streams[order[i]] = compress(*plain[order[i]], o.quality);
      } catch (...) {
        failed = true;
      }
    });
  for (auto& t : workers) t.join();
  if (failed) throw std::runtime_error("compression failed");

  std::string blob;
  std::vector<std::uint64_t> offsets(streams.size());
  std::vector<std::size_t> sizes(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    offsets[i] = blob.size();
    sizes[i] = streams[i].size();
    blob += streams[i];
  }
  if (blob.size() > 0xffffffffULL) throw std::runtime_error("the content is larger than 4 GiB");

  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const File& f : files) keys.push_back(f.key);
  PerfectHash ph = place_keys(keys);

  fs::create_directories(o.out);
  const fs::path bin = o.out / (o.symbol + ".bin");
  const fs::path s = o.out / (o.symbol + ".s");
  const fs::path cpp = o.out / (o.symbol + ".cpp");
  // Written beside, then renamed, so a failed run leaves no half outputs.
  write_all(bin.string() + ".tmp", blob);
  write_all(s.string() + ".tmp", generate_asm(o, bin));
  write_all(cpp.string() + ".tmp", generate_cpp(o, files, script_hashes, ph, offsets, sizes, blob.size()));
  for (const auto& p : {bin, s, cpp}) fs::rename(p.string() + ".tmp", p);

  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::size_t pages = std::count_if(files.begin(), files.end(), [](const File& f) { return f.page; });
  std::printf("assetgen: %zu files (%zu scripts, %zu pages), %zu streams, %zu bytes plain, %zu bytes stored, %.2f s\n",
              files.size(), script_hashes.size(), pages, streams.size(), plain_total, blob.size(), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_args(argc, argv);
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::cerr << "assetgen: " << e.what() << "\n";
    return 1;
  }
}
