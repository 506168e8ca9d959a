// Writes a synthetic front-end distribution folder of the shipped shape:
// 3,323 files (2,882 scripts, 176 style sheets, 70 pages, fonts, images, one
// WebAssembly module, update manifests) of about 26.7 MB, with text that
// compresses like built script bundles and binaries that barely compress.
// The same folder comes out on every run.
//
//   make_bench_dist OUT_DIR
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// xorshift64*: fixed output on every platform.
struct Rng {
  // Must not be zero, since xorshift keeps a zero state at zero.
  std::uint64_t s;
  // Three shift-xor steps and a multiply, all on unsigned 64-bit values, so overflow wraps the
  // same way everywhere.
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
  // n must be above zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Dropping 11 bits leaves 53, and dividing by 2^53 puts the result in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// One generator for everything, so each file depends on the order of all earlier draws; adding,
// removing or reordering any call changes every later file.
Rng rng{0x6b657374'72756e65ULL};

// "ur" is listed twice, which doubles its chance of being drawn.
const std::vector<std::string> kSyllables = {"ta", "sk", "pl", "an", "ner", "cal", "en", "dar", "ro", "ut", "ine",
                                             "hab", "it", "go", "al", "me", "bud", "get", "no", "te", "jo", "ur",
                                             "co", "ur", "se", "le", "ss", "on", "sy", "nc", "st", "or", "vi", "ew"};
const std::vector<std::string> kWords = {
    "task",    "plan",  "day",    "week",   "meal",    "recipe", "budget", "bill",   "habit", "note",
    "journal", "goal",  "lesson", "course", "reminder", "family", "house", "event", "today", "morning",
    "evening", "list",  "done",   "due",    "repeat",  "share",  "member", "focus", "timer", "streak"};
const std::vector<std::string> kKeywords = {"function", "return", "const", "let", "var", "if", "else", "for",
                                            "new", "this", "typeof", "null", "void 0", "!0", "!1", "export",
                                            "import", "async", "await", "class", "extends", "switch", "case"};

// Joins 1 to 3 syllables and capitalises every one after the first, e.g. "ner" and "cal" give
// "nerCal".
std::string identifier() {
  std::string s;
  std::size_t parts = 1 + rng.below(3);
  for (std::size_t i = 0; i < parts; ++i) {
    std::string syl = kSyllables[rng.below(kSyllables.size())];
    if (i > 0) syl[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(syl[0])));
    s += syl;
  }
  return s;
}

// Names shared by the whole bundle, like a build's exports and properties.
std::vector<std::string> make_pool(std::size_t n) {
  std::vector<std::string> pool;
  for (std::size_t i = 0; i < n; ++i) pool.push_back(identifier());
  return pool;
}
// Filled during static initialisation, after rng above (same file, earlier definition), so its
// 2,500 names use up the first draws.
const std::vector<std::string> kGlobalPool = make_pool(2500);

// Minified-looking script text of exactly `size` bytes.
std::string script(std::size_t size) {
  std::vector<std::string> local;  // a module's own names
  // A module's 24 local names are picked from the global pool, so names repeat across files the
  // way shared exports do.
  for (int i = 0; i < 24; ++i) local.push_back(kGlobalPool[rng.below(kGlobalPool.size())]);
  const char* shorts = "etnrisoalcdu";
  auto name = [&]() -> std::string {
    // Names are a single letter 45% of the time, a local name 50% of the time and a global name 5%
    // of the time.
    double r = rng.unit();
    if (r < 0.45) return std::string(1, shorts[rng.below(12)]);
    if (r < 0.95) return local[rng.below(local.size())];
    return kGlobalPool[rng.below(kGlobalPool.size())];
  };
  auto literal = [&]() -> std::string {
    // Number, quoted words, keyword or template string, each with a 1 in 4 chance.
    switch (rng.below(4)) {
      case 0:
        return std::to_string(rng.below(64));
      case 1:
        return "\"" + kWords[rng.below(kWords.size())] + (rng.below(2) ? "-" + kWords[rng.below(kWords.size())] : "") + "\"";
      case 2:
        return kKeywords[rng.below(kKeywords.size())];
      default:
        return "`" + kWords[rng.below(kWords.size())] + " ${" + name() + "}`";
    }
  };
  std::string s = "import{" + name() + " as " + name() + "}from\"./chunk-" + identifier() + ".js\";";
  // Whole statements are added until size is reached, then resize cuts the last one, so the text
  // is exactly size bytes but may end mid-token.
  while (s.size() < size) {
    switch (rng.below(8)) {
      case 0:
        s += "function " + name() + "(" + name() + "," + name() + "){return " + name() + "." + name() + "(" + literal() + ")}";
        break;
      case 1:
        s += "const " + name() + "=" + name() + "(" + name() + "," + literal() + ");";
        break;
      case 2:
        s += "if(" + name() + "." + name() + "===" + literal() + "){" + name() + "=" + literal() + "}else " + name() + "();";
        break;
      case 3:
        s += name() + ".addEventListener(\"" + kWords[rng.below(kWords.size())] + "\",(" + name() + ")=>{" + name() + "(" +
             name() + ")});";
        break;
      case 4:
        s += "let " + name() + "={" + name() + ":" + literal() + "," + name() + ":" + literal() + "};";
        break;
      case 5:
        s += "for(let " + name() + "=0;" + name() + "<" + name() + ".length;" + name() + "++)" + name() + ".push(" + literal() + ");";
        break;
      case 6:
        s += "export{" + name() + " as " + name() + "};";
        break;
      default:
        s += "return " + name() + "?" + literal() + ":" + literal() + ";";
    }
  }
  s.resize(size);
  return s;
}

std::string words(std::size_t size) {
  std::string s;
  while (s.size() < size) s += kWords[rng.below(kWords.size())] + (rng.below(9) == 0 ? ". " : " ");
  s.resize(size);
  return s;
}

std::string css(std::size_t size) {
  const std::vector<std::string> props = {"color", "margin", "padding", "display", "grid-template-columns",
                                          "border-radius", "font-size", "background", "gap", "align-items"};
  std::string s;
  while (s.size() < size) {
    // Each rule is a class name followed by three random declarations.
    s += "." + identifier() + "-" + kWords[rng.below(kWords.size())] + "{";
    for (int i = 0; i < 3; ++i)
      s += props[rng.below(props.size())] + ":" + std::to_string(rng.below(48)) + (rng.below(2) ? "px;" : "rem;");
    s += "}";
  }
  s.resize(size);
  return s;
}

std::string random_bytes(std::size_t size) {
  std::string s(size, '\0');
  // Each draw fills 8 bytes, lowest byte first; the last draw is only partly used when size is not
  // a multiple of 8.
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = rng.next();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// Binary with some structure (font tables, module code): compresses a little.
std::string semi_random(std::size_t size) {
  std::string s;
  // One fixed 256-byte block is repeated about a third of the time among fresh random blocks, and
  // those repeats are what a compressor can match.
  std::string block = random_bytes(256);
  while (s.size() < size) s += rng.below(3) == 0 ? block : random_bytes(256);
  s.resize(size);
  return s;
}

std::string svg(std::size_t size) {
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\"><path d=\"M";
  while (s.size() + 16 < size) s += std::to_string(rng.below(64)) + " " + std::to_string(rng.below(64)) + "L";
  s += "0 0Z\"/></svg>";
  return s;
}

std::string page(const std::string& title, std::size_t body_size, bool data_block, bool boot, int styles,
                 bool noscript_style) {
  // The head optionally adds a JSON-LD block, an inline boot script, `styles` inline style blocks
  // and a noscript style. The body then gets paragraphs of 80 to 479 bytes until body_size is
  // passed.
  std::string s = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
                  " · Kestrune</title>\n<link rel=\"stylesheet\" href=\"/assets/index-Bc9xQ2.css\">\n";
  if (data_block)
    s += "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"Course\",\"name\":\"" + title +
         "\",\"provider\":{\"@type\":\"Organization\",\"name\":\"Kestrune\"}}</script>\n";
  if (boot)
    s += "<script>(function(){var r=document.documentElement;try{var t=JSON.parse(localStorage.getItem(\"theme\")||\"null\");"
         "if(t&&t.mode)r.dataset.theme=t.mode;if(t&&t.textSize)r.dataset.textSize=t.textSize}catch(e){}"
         "r.dataset.boot=\"ok\"})();</script>\n";
  for (int i = 0; i < styles; ++i) s += "<style>." + identifier() + "{display:block;margin:0 auto}</style>\n";
  if (noscript_style) s += "<noscript><style>#app{display:none}</style></noscript>\n";
  s += "<script type=\"module\" src=\"/assets/index-D4kq7wYs.js\"></script>\n</head>\n<body>\n<div id=\"app\"></div>\n<main>\n";
  while (s.size() < body_size) s += "<p>" + words(80 + rng.below(400)) + "</p>\n";
  s += "</main>\n</body>\n</html>\n";
  return s;
}

std::string hashed_name(const std::string& stem, const std::string& ext) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string h;
  // Eight characters drawn from 62, so names look like a build's content hashes but come from the
  // generator.
  for (int i = 0; i < 8; ++i) h += alphabet[rng.below(62)];
  return stem + "-" + h + "." + ext;
}

struct Writer {
  fs::path root;
  std::size_t files = 0, bytes = 0;
  // Creates parent folders and overwrites any existing file; a failed write throws, and main does
  // not catch it.
  void put(const std::string& key, const std::string& content) {
    fs::path p = root / key;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
    ++files;
    bytes += content.size();
  }
};

// `n` sizes spread over two decades around a typical size, scaled to `total`.
std::vector<std::size_t> spread(std::size_t n, std::size_t total, double low, double high) {
  std::vector<double> w(n);
  double sum = 0;
  // Weights are log-uniform between low and high (400 to 60,000 is a factor of 150, about two
  // decades) and are scaled so they sum to total. Each size is then floored at 64, so the real sum
  // can drift from total.
  for (auto& x : w) sum += (x = std::exp(std::log(low) + rng.unit() * (std::log(high) - std::log(low))));
  std::vector<std::size_t> out;
  for (double x : w) out.push_back(std::max<std::size_t>(64, static_cast<std::size_t>(x / sum * static_cast<double>(total))));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_bench_dist OUT_DIR\n";
    return 2;
  }
  Writer w{argv[1]};
  // Clears the folder so that no file from an earlier run is left beside this run's files.
  fs::remove_all(w.root);

  // Pages: 13 at the root, the course index and 56 course pages.
  w.put("index.html", page("Kestrune", 6000, true, true, 1, true));
  w.put("sitter.html", page("Sitter", 4000, false, true, 1, false));
  // 11 root pages with random sizes, making 13 root pages with index and sitter.
  for (const char* name : {"404", "android", "consumer-health-data", "delete-account", "download", "mcp", "press",
                           "privacy", "refund", "terms", "webview-update"})
    w.put(std::string(name) + ".html", page(name, 9000 + rng.below(9000), false, false, 0, false));
  w.put("courses/index.html", page("Courses", 8000, false, false, 0, true));
  for (int i = 0; i < 56; ++i) w.put("courses/course-" + std::to_string(i) + ".html", page("Course " + std::to_string(i), 9000 + rng.below(8000), true, false, 0, false));

  // Scripts: 2,879 in /assets/ and three at the root, 20.1 MB in all; one
  // stub shared by 53 names and one chunk by 3, as a build leaves them.
  w.put("sw.js", script(14000));
  w.put("lesson-media-sw.js", script(6000));
  w.put("registerSW.js", script(180));
  std::string stub = script(310), shared = script(2200);
  for (int i = 0; i < 53; ++i) w.put("assets/" + hashed_name("empty-route", "js"), stub);
  for (int i = 0; i < 3; ++i) w.put("assets/" + hashed_name("shared", "js"), shared);
  w.put("assets/boot-kit-T60wxCwV.js", script(100 * 1024));  // the 100 kB script of the benchmark
  w.put("assets/index-D4kq7wYs.js", script(1'400'000));
  w.put("assets/vendor-charts-Hq81aZ.js", script(650'000));
  w.put("assets/vendor-editor-Pz03lm.js", script(480'000));
  // The sum of every fixed-size script above, 2,675,610 bytes, and it must be updated whenever one
  // of those sizes changes.
  std::size_t used = 14000 + 6000 + 180 + 53 * 310 + 3 * 2200 + 100 * 1024 + 1'400'000 + 650'000 + 480'000;
  // 2,879 − 53 − 3 − 4 leaves 2,819 hashed scripts to share the rest of the 20,115,000 bytes. With
  // the 3 root scripts this makes 2,882.
  for (std::size_t size : spread(2879 - 53 - 3 - 4, 20'115'000 - used, 400, 60'000))
    w.put("assets/" + hashed_name(identifier(), "js"), script(size));

  // Style sheets, images, fonts, the WebAssembly module.
  w.put("assets/index-Bc9xQ2.css", css(160'000));
  for (std::size_t size : spread(175, 1'050'000, 300, 20'000)) w.put("assets/" + hashed_name(identifier(), "css"), css(size));
  // The explicit length keeps the header's NUL bytes, which a plain C string would cut at the
  // first NUL; the ttf and wasm headers below use lengths for the same reason.
  for (int i = 0; i < 40; ++i) w.put("assets/" + hashed_name("photo", "webp"), std::string("RIFF\0\0\0\0WEBPVP8 ", 16) + random_bytes(15'000 + rng.below(40'000)));
  std::string woff = "wOFF" + random_bytes(30'000);
  w.put("assets/" + hashed_name("icons", "woff"), woff);  // the same font under two names
  w.put("assets/" + hashed_name("icons-legacy", "woff"), woff);
  for (int i = 0; i < 36; ++i) w.put("assets/" + hashed_name("font", "woff"), "wOFF" + random_bytes(10'000 + rng.below(30'000)));
  for (int i = 0; i < 2; ++i) w.put("assets/" + hashed_name("math", "woff2"), "wOF2" + random_bytes(20'000));
  for (int i = 0; i < 20; ++i) w.put("assets/" + hashed_name("font", "ttf"), std::string("\0\1\0\0\0", 5) + semi_random(20'000 + rng.below(30'000)));
  w.put("assets/" + hashed_name("recurrence", "wasm"), std::string("\0asm\1\0\0\0", 8) + semi_random(300'000));
  for (int i = 0; i < 22; ++i) w.put("fonts/" + identifier() + "-" + std::to_string(i) + ".woff2", "wOF2" + random_bytes(15'000 + rng.below(25'000)));

  // Avatars and root files.
  for (int i = 0; i < 46; ++i) w.put("avatars/avatar-" + std::to_string(i) + ".svg", svg(1500 + rng.below(3000)));
  for (const char* name : {"favicon.svg", "logo.svg", "mask-icon.svg"}) w.put(name, svg(1200));
  std::string icon = "\x89PNG\r\n\x1a\n" + random_bytes(9000);
  w.put("apple-touch-icon.png", icon);  // two names, one image
  w.put("apple-touch-icon-precomposed.png", icon);
  for (const char* name : {"icon-192.png", "icon-512.png", "og-image.png", "badge.png", "maskable.png"})
    w.put(name, "\x89PNG\r\n\x1a\n" + random_bytes(8000 + rng.below(30'000)));
  std::string robots = "User-agent: *\nAllow: /\n";
  w.put("robots.txt", robots);  // and again under another name
  w.put("robots-desktop.txt", robots);
  for (const char* name : {"humans.txt", "licenses.txt", "version.txt"}) w.put(name, words(600));
  w.put(".well-known/security.txt", "Contact: mailto:security@example.org\n");
  w.put(".well-known/assetlinks.json", "[]\n");
  w.put("site.webmanifest", "{\"name\":\"Kestrune\",\"start_url\":\"/\",\"display\":\"standalone\"}\n");
  w.put("CHANGELOG.md", "# Changes\n\n" + words(4000));
  w.put("sitemap.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset>" + words(2000) + "</urlset>\n");
  for (const char* name : {"courses.json", "features.json", "locales.json"}) w.put(name, "{\"items\":\"" + words(1500) + "\"}\n");
  for (const char* name : {"darwin-aarch64", "linux-x86_64", "windows-x86_64"})
    w.put(std::string("desktop-update/") + name + ".json",
          std::string("{\"version\":\"0.7.0\",\"notes\":\"\",\"platforms\":{\"") + name + "\":{}}}\n");

  std::printf("make_bench_dist: %zu files, %zu bytes in %s\n", w.files, w.bytes, w.root.c_str());
  // Exits 0 only if exactly 3,323 files were written, the count that all the puts above add up to.
  return w.files == 3323 ? 0 : 1;
}
