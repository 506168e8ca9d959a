// The built-in content resolver against a small in-memory table of real
// Brotli streams: path fallback, content types, and the per-answer policy.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <set>

#include "framework/content.h"

namespace {

using fw::CspHash;
using fw::HashKind;

// Compresses at quality 5 with the default window into a real Brotli stream. The buffer starts at
// the encoder's worst-case bound plus 16 spare bytes, the encoder writes the used length back
// through size, and the string is then cut to that length. A failed encode marks the test failed
// but does not stop it.
std::string compress(std::string_view plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A table as the build step makes it: streams by key, hashes by page.
class MemoryAssets : public fw::EmbeddedAssets {
 public:
  // Records the plain length before the key is moved into the stream map; after the move the key's
  // contents are unspecified, so these two lines cannot swap.
  void add(std::string key, std::string_view plain) {
    sizes_[key] = plain.size();
    streams_[std::move(key)] = compress(plain);
  }
  // Stores bytes that are not a valid stream, and leaves sizes_ alone, so a key first stored with
  // add keeps its earlier plain size. The resolver tests expect such an entry to count as absent.
  void add_broken(std::string key) { streams_[std::move(key)] = "\x1b\xff not a brotli stream"; }
  // Sources returned for every key, ahead of that key's own page hashes.
  std::vector<CspHash> script_hashes;
  // Extra sources per page key; a key mapped to an empty vector gets only script_hashes.
  std::map<std::string, std::vector<CspHash>> page_hashes;
  // Off by default, so plain_size gives nullopt for every key until a test turns it on.
  bool sizes_known = false;  // as a built table, which records them

  // Decodes afresh on each call and uses exact key matching. A missing key gives nullopt; a broken
  // stream gives whatever brotli_decompress returns, which BrotliStreams shows is nullopt for
  // damaged input.
  std::optional<std::string> get(std::string_view key) const override {
    auto it = streams_.find(std::string(key));
    if (it == streams_.end()) return std::nullopt;
    return fw::brotli_decompress(it->second);
  }
  // Appends without clearing out: the shared hashes come first, then the page's own.
  // PagePolicyAddsHashesAndFreshNonces expects exactly that order in script-src.
  void hashes(std::string_view key, std::vector<CspHash>& out) const override {
    out.insert(out.end(), script_hashes.begin(), script_hashes.end());
    auto it = page_hashes.find(std::string(key));
    if (it != page_hashes.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  // Looks up by string_view through the transparent comparator. It reports nothing when
  // sizes_known is false or the key was never added.
  std::optional<std::size_t> plain_size(std::string_view key) const override {
    auto it = sizes_.find(key);
    if (!sizes_known || it == sizes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // std::less<> lets find take a string_view directly; get and hashes still build a std::string to
  // search.
  std::map<std::string, std::string, std::less<>> streams_;
  std::map<std::string, std::size_t, std::less<>> sizes_;
};

// Copies of the markers that the resolver replaces with nonces; pages built with them show where
// nonces must appear.
const std::string kStyle(fw::kStyleNoncePlaceholder);
const std::string kScript(fw::kScriptNoncePlaceholder);

// Two style placeholders, one inside noscript, so the answer's policy should list two style
// nonces.
const std::string kIndex = "<!DOCTYPE html><html><head><style nonce=\"" + kStyle +
                           "\">a{}</style><noscript><style nonce=\"" + kStyle +
                           "\">b{}</style></noscript></head><body>index page</body></html>";

// script-src and style-src are both configured, and directives are joined by "; " so that
// parse_policy can split them.
constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline' https://fonts.example; "
    "script-src 'self' 'wasm-unsafe-eval' https://pay.example; object-src 'none'; form-action 'self'";

// 53-character hash sources, as the build step writes them.
std::string hash_text(char fill) { return "'sha256-" + std::string(43, fill) + "='"; }

// Builds a fresh table on each call. The hash texts are static, so they outlive every table
// returned here.
std::shared_ptr<MemoryAssets> fixture_table() {
  static const std::string h1 = hash_text('A'), h2 = hash_text('B'), h3 = hash_text('C'), p1 = hash_text('p'),
                           p2 = hash_text('q');
  auto t = std::make_shared<MemoryAssets>();
  t->add("/index.html", kIndex);
  t->add("/download.html", "<!DOCTYPE html><p>download page</p>");
  // A single style placeholder, inside noscript, which PolicyPerPage counts as one nonce.
  t->add("/courses/index.html", "<!doctype html><html><noscript><style nonce=\"" + kStyle + "\"></style></noscript>courses</html>");
  t->add("/notes/index.html", "<!DOCTYPE html><p>notes index</p>");
  // "/notes.html" is unreadable while "/notes/index.html" decodes, so "/notes" must be served from
  // the directory index.
  t->add_broken("/notes.html");
  t->add_broken("/assets/broken.js");
  t->add("/assets/app.js", "export const app = 1; // app script");
  t->add("/my file.txt", "plain words");
  t->add("/icon.svg", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"></svg>");
  t->add("/feed.xml", "<?xml version=\"1.0\"?><feed></feed>");
  // Built with an explicit length because the bytes contain NULs; the char-pointer constructor
  // alone would stop at the first NUL.
  t->add("/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  t->add("/font.woff2", std::string("wOF2\0\1\0\0 font bytes", 19));
  t->add("/data.json", "{\"ok\":true}");
  // Present but empty. It must answer with an empty body rather than fall back to the entry page.
  t->add("/empty.txt", "");
  // Three hashes that every page gets. The index page adds two, giving 5 hash sources on "/" and 3
  // elsewhere in PolicyPerPage.
  t->script_hashes = {{HashKind::Script, h1}, {HashKind::Script, h2}, {HashKind::Script, h3}};
  t->page_hashes["/index.html"] = {{HashKind::Script, p1}, {HashKind::Script, p2}};
  t->page_hashes["/download.html"] = {};
  t->page_hashes["/courses/index.html"] = {};
  t->page_hashes["/notes/index.html"] = {};
  return t;
}

// Puts fw::kAppOrigin in front so the path is read as one on the app origin. The test expects an
// address on any other origin to get the entry page.
std::string url(std::string_view path) { return std::string(fw::kAppOrigin) + std::string(path); }

using Policy = std::map<std::string, std::vector<std::string>>;

// Splits on "; " and then on single spaces, keying each directive by its first word. It relies on
// the emitted header being normalised, since doubled spaces would give empty words. Example: "a b;
// c" gives {a: [b], c: []}. A repeated directive fails the test, and the later copy wins.
Policy parse_policy(const std::string& header) {
  Policy p;
  std::size_t start = 0;
  for (;;) {
    auto end = header.find("; ", start);
    std::string part = header.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::vector<std::string> words;
    std::size_t ws = 0;
    for (;;) {
      auto sp = part.find(' ', ws);
      words.push_back(part.substr(ws, sp == std::string::npos ? std::string::npos : sp - ws));
      if (sp == std::string::npos) break;
      ws = sp + 1;
    }
    // words always holds at least one entry, because the inner loop pushes before it tests for the
    // end; an empty part is therefore keyed by the empty string.
    EXPECT_FALSE(p.count(words[0])) << "directive twice: " << words[0];
    p[words[0]] = std::vector<std::string>(words.begin() + 1, words.end());
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return p;
}

// Returns every nonce attribute value in body order, empty values included; the modification-off
// case relies on that.
std::vector<std::string> page_nonces(const std::string& body) {
  std::vector<std::string> out;
  std::regex attr("nonce=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), attr); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// Drops the 7-character "'nonce-" prefix and the closing quote, so "'nonce-123'" yields "123".
std::vector<std::string> nonce_sources(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources)
    if (s.starts_with("'nonce-")) out.push_back(s.substr(7, s.size() - 8));
  return out;
}

// Counts 'sha256-' sources and requires each to be 53 characters: an 8-character prefix, 43
// characters, "=" and the closing quote, as hash_text builds them.
std::size_t hash_sources(const std::vector<std::string>& sources) {
  std::size_t n = 0;
  for (const auto& s : sources)
    if (s.starts_with("'sha256-")) {
      EXPECT_EQ(s.size(), 53u) << s;
      ++n;
    }
  return n;
}

// For each case the test expects status 200, a fragment of the right file, its content type, and a
// policy header only on HTML answers. Across the cases, queries and fragments are dropped and
// percent escapes are decoded before lookup. "/x" can be served by "/x.html" or "/x/index.html",
// and anything not found or undecodable gets the entry page.
TEST(ContentResolver, FindsFilesByFallbackOrder) {
  fw::ContentResolver r(fixture_table(), kPolicy);
  struct Case {
    std::string path;     // appended to the app origin
    std::string body;     // a text the answer's body contains
    std::string type;
    bool policy;
  };
  const std::vector<Case> cases = {
      {"", "index page", "text/html", true},
      {"/", "index page", "text/html", true},
      {"/inbox?compose=1", "index page", "text/html", true},
      {"/calendar/2024/05", "index page", "text/html", true},
      {"/courses", "courses", "text/html", true},
      {"/courses/", "courses", "text/html", true},
      {"/download", "download page", "text/html", true},
      {"/download.html#top", "download page", "text/html", true},
      {"/assets/app.js", "app script", "text/javascript", false},
      {"/assets/app.js?v=2#x", "app script", "text/javascript", false},
      {"/assets/missing.js", "index page", "text/html", true},
      {"/assets/broken.js", "index page", "text/html", true},  // undecodable counts as absent
      {"/notes", "notes index", "text/html", true},             // "/notes.html" is undecodable
      {"/my%20file.txt", "plain words", "text/plain", false},
      {"/my file.txt", "plain words", "text/plain", false},
      {"/%61ssets/app.js", "app script", "text/javascript", false},
      {"/icon.svg", "<svg", "image/svg+xml", false},
      {"/feed.xml", "<feed>", "text/xml", false},
      {"/logo.png", "IHDR", "image/png", false},
      {"/font.woff2", "font bytes", "application/font-woff", false},
      {"/data.json", "\"ok\"", "application/json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The second argument is the requesting origin; the test expects it echoed in
    // Access-Control-Allow-Origin.
    fw::HttpAnswer a = r.answer(url(c.path), "app://localhost");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
    ASSERT_NE(a.header("Content-Type"), nullptr);
    EXPECT_EQ(*a.header("Content-Type"), c.type);
    EXPECT_EQ(a.header("Content-Security-Policy") != nullptr, c.policy);
    ASSERT_NE(a.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*a.header("Access-Control-Allow-Origin"), "app://localhost");
  }

  // An address off the app origin has no path: the entry page.
  EXPECT_NE(r.answer("https://example.com/assets/app.js", "app://localhost").body.find("index page"), std::string::npos);
  // An empty file is present, not missing.
  fw::HttpAnswer empty = r.answer(url("/empty.txt"), "app://localhost");
  EXPECT_EQ(empty.body, "");
  // The type comes from the .txt extension, since an empty body matches no signature.
  EXPECT_EQ(*empty.header("Content-Type"), "text/plain");
}

// The size that decides whether a file is decoded at once or on a worker is
// the size of the file the answer sends, found by the same fallback.
TEST(ContentResolver, PlainSizeIsThatOfTheFileTheAnswerSends) {
  // With sizes known, the table answers without decoding. The resolver must follow the same
  // fallback as answer, so a missing asset reports the entry page's length.
  auto table = fixture_table();
  table->sizes_known = true;
  fw::ContentResolver r(table, kPolicy);
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", kIndex.size()},
      {"/inbox?compose=1", kIndex.size()},
      {"/assets/missing.js", kIndex.size()},
      {"/courses/", r.assets().get("/courses/index.html")->size()},
      {"/download", std::string("<!DOCTYPE html><p>download page</p>").size()},
      {"/assets/app.js?v=2#x", std::string("export const app = 1; // app script").size()},
      {"/my%20file.txt", std::string("plain words").size()},
      {"/empty.txt", 0},
  };
  for (const auto& [path, size] : cases) {
    SCOPED_TRACE(path);
    // plain_size returns an optional; this comparison passes only if it holds exactly this value.
    EXPECT_EQ(r.plain_size(url(path)), size);
  }
  EXPECT_EQ(r.plain_size("https://example.com/assets/app.js"), kIndex.size());

  // Assets that cannot tell without decoding give no size.
  fw::ContentResolver unknown(fixture_table(), kPolicy);
  // This table keeps sizes_known false, so the resolver is expected to report nullopt rather than
  // decode the asset to measure it.
  EXPECT_EQ(unknown.plain_size(url("/assets/app.js")), std::nullopt);
}

// With the entry page unreadable, every path that would fall back to it answers 500 with plain
// text. The body names the requested path with escapes decoded and with its leading and trailing
// slashes dropped; the root and the empty path name index.html. No policy header is sent.
TEST(ContentResolver, MissingEntryPageIsAnError) {
  auto t = fixture_table();
  // Overwrites the readable index stream; its recorded size stays, but decoding now yields nothing
  // usable.
  t->add_broken("/index.html");  // present but undecodable
  fw::ContentResolver broken(t, kPolicy);
  // A table with no entries at all.
  auto none = std::make_shared<MemoryAssets>();
  fw::ContentResolver empty(none, kPolicy);
  struct Case {
    const fw::ContentResolver* r;
    std::string path;
    std::string body;
  };
  for (const Case& c : {Case{&broken, "/inbox?compose=1", "asset not found: inbox"},
                        Case{&broken, "/", "asset not found: index.html"},
                        Case{&empty, "", "asset not found: index.html"},
                        Case{&empty, "/a%20b/", "asset not found: a b"}}) {
    SCOPED_TRACE(c.path);
    fw::HttpAnswer a = c.r->answer(url(c.path), "app://localhost");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(*a.header("Content-Type"), "text/plain");
    EXPECT_EQ(a.header("Content-Security-Policy"), nullptr);
  }
  // The rest of the table still answers.
  EXPECT_EQ(broken.answer(url("/download"), "app://localhost").status, 200);
}

// Three rounds on one resolver, so nonces are checked for uniqueness across answers as well as
// within one.
TEST(ContentResolver, PagePolicyAddsHashesAndFreshNonces) {
  fw::ContentResolver r(fixture_table(), kPolicy);
  const Policy configured = parse_policy(kPolicy);

  // Gathers nonces from all rounds; a repeat fails the insert below.
  std::set<std::string> seen;
  for (int round = 0; round < 3; ++round) {
    fw::HttpAnswer a = r.answer(url("/index.html"), "app://localhost");
    const std::string* header = a.header("Content-Security-Policy");
    ASSERT_NE(header, nullptr);
    Policy p = parse_policy(*header);

    // Untouched directives keep their sources; the two changed ones start with theirs.
    EXPECT_EQ(p.size(), configured.size());
    for (const auto& [name, sources] : configured) {
      ASSERT_TRUE(p.count(name)) << name;
      ASSERT_GE(p[name].size(), sources.size());
      // The configured sources must be a prefix of the emitted ones, so additions are only
      // appended.
      EXPECT_TRUE(std::equal(sources.begin(), sources.end(), p[name].begin())) << name;
      if (name != "script-src" && name != "style-src") {
        EXPECT_EQ(p[name], sources) << name;
      }
    }

    // script-src: the table's three hashes then the page's two, in order, nothing else.
    std::vector<std::string> script_added(p["script-src"].begin() + 3, p["script-src"].end());
    EXPECT_EQ(script_added, (std::vector<std::string>{hash_text('A'), hash_text('B'), hash_text('C'), hash_text('p'),
                                                      hash_text('q')}));

    // style-src: one nonce per placeholder, matching the page's attributes in order.
    std::vector<std::string> attrs = page_nonces(a.body);
    std::vector<std::string> listed = nonce_sources(p["style-src"]);
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs, listed);
    // Three configured style sources plus two nonces; style-src gets no hashes, because this
    // table's hashes are all of the Script kind.
    EXPECT_EQ(p["style-src"].size(), configured.at("style-src").size() + 2);
    for (const auto& n : attrs) {
      // Decimal, 1 to 20 digits, and it must parse as unsigned long long, whose largest value has
      // 20 decimal digits.
      EXPECT_TRUE(std::regex_match(n, std::regex("[0-9]{1,20}"))) << n;
      EXPECT_NO_THROW((void)std::stoull(n)) << n;
      EXPECT_TRUE(seen.insert(n).second) << "nonce used twice: " << n;
    }
    EXPECT_EQ(a.body.find(kStyle), std::string::npos);
    // Every placeholder has been replaced, leaving no marker text behind.
    EXPECT_EQ(a.body.find("__FW_"), std::string::npos);
  }
}

// Per page, hash sources equal the table's 3 plus the page's own, and style nonces equal the
// placeholders on the page. "/" gives 5 and 2, "/download" gives 3 and 0, and "/courses/" gives 3
// and 1.
TEST(ContentResolver, PolicyPerPage) {
  fw::ContentResolver r(fixture_table(), kPolicy);
  // The count of hash sources follows the table and the page; every page lists all script hashes.
  struct Case {
    std::string path;
    std::size_t hashes;
    std::size_t style_nonces;
  };
  for (const Case& c : {Case{"/", 5, 2}, Case{"/download", 3, 0}, Case{"/courses/", 3, 1}}) {
    SCOPED_TRACE(c.path);
    fw::HttpAnswer a = r.answer(url(c.path), "app://localhost");
    Policy p = parse_policy(*a.header("Content-Security-Policy"));
    EXPECT_EQ(hash_sources(p["script-src"]), c.hashes);
    EXPECT_EQ(nonce_sources(p["style-src"]).size(), c.style_nonces);
    EXPECT_EQ(page_nonces(a.body), nonce_sources(p["style-src"]));
  }
}

// Missing script-src and style-src are created starting with 'self'. Next come the nonces of that
// kind in page order, then hashes of that kind. The loose spacing and the empty ";;" directive
// must come out normalised.
TEST(ContentResolver, PolicyDirectivesCreatedAndSelfAdded) {
  auto t = std::make_shared<MemoryAssets>();
  t->add("/index.html", "<script nonce=\"" + kScript + "\">1</script><style nonce=\"" + kStyle + "\"></style><script nonce=\"" +
                            kScript + "\">2</script>");
  static const std::string hash_a = hash_text('A'), hash_s = hash_text('S');  // the table's texts outlive it
  // A Style-kind hash is expected in style-src, not script-src.
  t->script_hashes = {{HashKind::Script, hash_a}, {HashKind::Style, hash_s}};

  // No script-src or style-src at all, extra spaces and an empty directive.
  fw::ContentResolver r(t, "  default-src  'none' ;; img-src https: ");
  fw::HttpAnswer a = r.answer(url("/"), "app://localhost");
  Policy p = parse_policy(*a.header("Content-Security-Policy"));
  EXPECT_EQ(p["default-src"], std::vector<std::string>{"'none'"});
  EXPECT_EQ(p["img-src"], std::vector<std::string>{"https:"});
  std::vector<std::string> nonces = page_nonces(a.body);
  // Each placeholder gets its own nonce, even when two share a kind.
  ASSERT_EQ(nonces.size(), 3u);  // script, style, script in page order
  EXPECT_EQ(p["script-src"], (std::vector<std::string>{"'self'", "'nonce-" + nonces[0] + "'", "'nonce-" + nonces[2] + "'",
                                                       hash_text('A')}));
  EXPECT_EQ(p["style-src"], (std::vector<std::string>{"'self'", "'nonce-" + nonces[1] + "'", hash_text('S')}));

  // 'self' is added where missing, not repeated where present.
  fw::ContentResolver r2(t, "script-src https://pay.example; style-src 'unsafe-inline' 'self'");
  Policy p2 = parse_policy(*r2.answer(url("/"), "x").header("Content-Security-Policy"));
  // 'self' is appended after the configured sources rather than put in front of them.
  EXPECT_EQ(p2["script-src"][0], "https://pay.example");
  EXPECT_EQ(p2["script-src"][1], "'self'");
  EXPECT_EQ(std::count(p2["style-src"].begin(), p2["style-src"].end(), "'self'"), 1);
}

TEST(ContentResolver, NothingToAddLeavesPolicyAsConfigured) {
  auto t = std::make_shared<MemoryAssets>();
  t->add("/index.html", "<!DOCTYPE html><p>plain</p>");
  fw::ContentResolver r(t, kPolicy);
  // With no placeholders and no hashes, the header must equal kPolicy byte for byte, with no
  // reformatting.
  EXPECT_EQ(*r.answer(url("/"), "o").header("Content-Security-Policy"), kPolicy);

  // Modification off: the policy as configured, the markers gone without nonces.
  auto t2 = fixture_table();
  // The third argument turns policy changes off. The page keeps its nonce attributes, but their
  // values come out empty.
  fw::ContentResolver off(t2, kPolicy, false);
  fw::HttpAnswer a = off.answer(url("/"), "o");
  EXPECT_EQ(*a.header("Content-Security-Policy"), kPolicy);
  EXPECT_EQ(page_nonces(a.body), (std::vector<std::string>{"", ""}));

  // No policy configured: none is sent, and none is made up from the hashes.
  fw::ContentResolver none(t2, "");
  // An empty policy sends no header, yet the markers are still removed from the body.
  fw::HttpAnswer b = none.answer(url("/"), "o");
  EXPECT_EQ(b.header("Content-Security-Policy"), nullptr);
  EXPECT_EQ(b.body.find("__FW_"), std::string::npos);
}

// Only the HTML page is repaired: the lone 0xFF becomes the three bytes of U+FFFD and the valid é
// stays. Other files are passed through byte for byte.
TEST(ContentResolver, PageTextWithInvalidUtf8IsRepaired) {
  auto t = std::make_shared<MemoryAssets>();
  t->add("/index.html", "<!DOCTYPE html><p>caf\xC3\xA9 \xFF end</p>");
  t->add("/raw.bin", "\xFF\xFE");
  fw::ContentResolver r(t, kPolicy);
  EXPECT_EQ(r.answer(url("/"), "o").body, "<!DOCTYPE html><p>caf\xC3\xA9 \xEF\xBF\xBD end</p>");
  EXPECT_EQ(r.answer(url("/raw.bin"), "o").body, "\xFF\xFE");  // other files stay bytes
}

TEST(ContentTypes, SignatureThenExtension) {
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases = {
      // HTML openers, after white space, any case, ended by a space or ">".
      {"route", "<!DOCTYPE html><p>", "text/html"},
      {"page.txt", " \n\t<!doctype HTML>", "text/html"},
      {"x.js", "<HTML lang=en>", "text/html"},
      {"x.js", "<p>para", "text/html"},
      {"x.js", "<pre>not an opener", "text/javascript"},
      {"x.md", "<!-- note -->", "text/html"},
      {"x.js", "<script", "text/javascript"},  // nothing after the name
      {"a.xml", "<?xml version=\"1.0\"?>", "text/xml"},
      {"icon.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
      {"icon.svg", "<!DOCTYPE html>", "image/svg+xml"},
      {"icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
      {"x.bin", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"x.bin", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"x.woff", "wOFF\0\1", "application/font-woff"},
      {"x.woff2", "wOF2\0\1", "application/font-woff"},
      {"x.ttf", std::string("\0\1\0\0\0\x10", 6), "application/font-sfnt"},
      {"x.wasm", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"x.wasm", std::string("\0asm\2\0\0\0", 8), "application/octet-stream"},
      // By extension.
      {"a.css", "body{}", "text/css"},
      {"a.less", "", "text/css"},
      {"a.sass", "", "text/css"},
      {"a.styl", "", "text/css"},
      {"a.csv", "a,b", "text/csv"},
      {"a.html", "plain", "text/html"},
      {"a.ico", "", "image/vnd.microsoft.icon"},
      {"a.js", "export {}", "text/javascript"},
      {"a.mjs", "", "text/javascript"},
      {"a.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.mp4", "", "video/mp4"},
      {"a.rtf", "", "application/rtf"},
      {"a.txt", "words", "text/plain"},
      {"a.bin", "", "application/octet-stream"},
      {"site.webmanifest", "{}", "application/octet-stream"},
      {"README.md", "# title", "application/octet-stream"},
      {"courses", "no type", "application/octet-stream"},
      {"dir.v2/file", "", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::mime_for(c.path, c.body), c.type) << c.path << " / " << c.body;
}

// Malformed escapes such as "%4" or "%zz" stay literal. Each invalid UTF-8 piece becomes U+FFFD: a
// truncated "%E2%82" gives one, overlong "%C0%80" two, the surrogate "%ED%A0%80" three, and
// "%F4%90%80%80", above U+10FFFF, four.
TEST(ContentHelpers, PercentDecodeLossy) {
  struct Case {
    std::string in, out;
  };
  // The UTF-8 bytes of U+FFFD.
  const std::string bad = "\xEF\xBF\xBD";
  for (const Case& c : {Case{"a%20b", "a b"}, Case{"%2Fx%2f", "/x/"}, Case{"caf%C3%A9", "caf\xC3\xA9"},
                        Case{"100%", "100%"}, Case{"%4", "%4"}, Case{"%zz%41", "%zzA"}, Case{"%FF", bad},
                        Case{"%E2%82", bad}, Case{"%E2%82x", bad + "x"}, Case{"%C0%80", bad + bad},
                        Case{"%ED%A0%80", bad + bad + bad}, Case{"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
                        Case{"%F4%90%80%80", bad + bad + bad + bad}, Case{"", ""}})
    EXPECT_EQ(fw::percent_decode_lossy(c.in), c.out) << c.in;
}

// The fixed seed 7 makes the roughly 100,000 characters of random words the same on every run.
TEST(ContentHelpers, BrotliStreams) {
  // Larger than the 4 KiB buffers on both sides, and not trivially compressible.
  std::mt19937 rng(7);
  std::string plain;
  while (plain.size() < 100'000) plain += "word" + std::to_string(rng() % 5000) + (rng() % 7 ? " " : "\n");
  std::string stream = compress(plain);
  // Requires a stream over 8192 bytes, twice the 4 KiB buffer size.
  ASSERT_GT(stream.size(), 8192u);
  EXPECT_EQ(fw::brotli_decompress(stream), plain);
  EXPECT_EQ(fw::brotli_decompress(compress("")), "");

  // Truncation, trailing bytes and empty input are each expected to give nullopt; an empty input
  // is not even the stream that compress("") produces.
  EXPECT_EQ(fw::brotli_decompress(stream.substr(0, stream.size() / 2)), std::nullopt);   // cut short
  EXPECT_EQ(fw::brotli_decompress(stream.substr(0, stream.size() - 1)), std::nullopt);
  EXPECT_EQ(fw::brotli_decompress(stream + "tail"), std::nullopt);                     // bytes after the end
  EXPECT_EQ(fw::brotli_decompress(""), std::nullopt);
  std::string flipped = stream;
  // One flipped byte may still decode, so the test only requires that the result differs from the
  // plain text.
  flipped[flipped.size() / 3] ^= 0x5a;
  auto out = fw::brotli_decompress(flipped);
  EXPECT_TRUE(!out || *out != plain);

  // With the plain size known: exactly that size or nothing.
  EXPECT_EQ(fw::brotli_decompress(stream, plain.size()), plain);
  EXPECT_EQ(fw::brotli_decompress(compress(""), 0), "");
  EXPECT_EQ(fw::brotli_decompress(stream, plain.size() - 1), std::nullopt);  // decodes to more
  EXPECT_EQ(fw::brotli_decompress(stream, plain.size() + 1), std::nullopt);  // decodes to less
  EXPECT_EQ(fw::brotli_decompress(stream, 0), std::nullopt);
  EXPECT_EQ(fw::brotli_decompress(compress(""), 1), std::nullopt);
  EXPECT_EQ(fw::brotli_decompress(stream.substr(0, stream.size() - 1), plain.size()), std::nullopt);
  EXPECT_EQ(fw::brotli_decompress(stream + "tail", plain.size()), std::nullopt);
  // Empty input is rejected even with an expected size of 0.
  EXPECT_EQ(fw::brotli_decompress("", 0), std::nullopt);
  out = fw::brotli_decompress(flipped, plain.size());
  EXPECT_TRUE(!out || *out != plain);
}

}  // namespace
