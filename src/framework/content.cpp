// Built-in content: path fallback, decompression, content types and the
// per-answer content security policy with fresh nonces.
#include "framework/content.h"
#include "framework/unicode.h"
#include "framework/url.h"

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace fw {

namespace {

// The same size is used for each slice of compressed input fed to the streaming decoder and for
// the stack buffer that output is copied out of.
constexpr std::size_t kChunk = 4096;  // decompression buffers, in and out

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Only ASCII letters are raised; every other byte, including UTF-8 bytes, passes unchanged, so the
// opener comparison never depends on the locale.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// These are the five characters HTML counts as white space; vertical tab is not among them. They
// are used both by sniff and for trimming policy parts.
bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Markup that opens an HTML document, after leading white space; each must be
// followed by a space or ">" and is compared without regard to case.
constexpr std::array<std::string_view, 17> kHtmlOpeners = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};

// The content type that the leading bytes prove, or empty.
std::string_view sniff(std::string_view b) {
  // An exact byte-prefix test: a body shorter than the signature never matches.
  auto starts = [&](std::string_view sig) { return b.size() >= sig.size() && b.substr(0, sig.size()) == sig; };
  using namespace std::string_view_literals;
  // Binary signatures are checked before markup, and the first match wins.
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  // WebP needs at least 12 bytes, with "RIFF" at offset 0 and "WEBP" at offset 8; bytes 4 to 7 are
  // not looked at.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("wOFF") || starts("wOF2")) return "application/font-woff";
  if (starts("\x00\x01\x00\x00\x00"sv)) return "application/font-sfnt";
  if (starts("\x00"
             "asm\x01\x00\x00\x00"sv))
    return "application/wasm";

  // Leading HTML white space is skipped before the markup tests, so "\n  <html>" sniffs as HTML.
  std::size_t i = 0;
  while (i < b.size() && is_html_space(b[i])) ++i;
  std::string_view rest = b.substr(i);
  for (std::string_view opener : kHtmlOpeners) {
    // At least one byte must follow the opener for the space-or-">" test, so a body that is
    // exactly "<html" is not taken for HTML.
    if (rest.size() <= opener.size()) continue;
    bool same = true;
    // Example: "<Html>" upper-cases to "<HTML" followed by ">", which gives text/html. "<bold>"
    // fails the "<B" opener because the next character is 'o'.
    for (std::size_t k = 0; k < opener.size() && same; ++k) same = ascii_upper(rest[k]) == opener[k];
    char next = rest[opener.size()];
    if (same && (next == ' ' || next == '>')) return "text/html";
  }
  // This test is case-sensitive and runs only after every opener has failed.
  if (rest.substr(0, 5) == "<?xml") return "text/xml";
  // An empty result means nothing is proven; mime_for then falls back on the extension.
  return {};
}

// The extension is everything after the last dot anywhere in the path, compared case-sensitively.
// So "style.CSS" and "v1.2/readme" both give application/octet-stream.
std::string_view by_extension(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

// A fresh nonce: the decimal text of 64 bits from the system's random source.
std::string make_nonce() {
  // A function-local static, so initialisation runs once even across threads. If sodium_init
  // fails, the exception reaches the caller and the next call tries again.
  static const bool ready = [] {
    if (sodium_init() < 0) throw std::runtime_error("no random source");
    return true;
  }();
  (void)ready;
  unsigned char bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  std::uint64_t n = 0;
  // The bytes are copied as they are; byte order does not matter because every value is equally
  // random. The decimal text has at most 20 digits.
  std::memcpy(&n, bytes, sizeof n);
  return std::to_string(n);
}

// Replaces every occurrence of `marker` in `text`, front to back, by a fresh
// nonce (or by nothing when `nonces` is null) and gives the nonces in order.
void replace_markers(std::string& text, std::string_view marker, std::vector<std::string>* nonces) {
  std::size_t at = text.find(marker);
  // With no marker present, the text is left untouched and no nonces are added.
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // The search resumes after the replaced marker, so inserted nonces are never searched. Example:
  // "a#b#" with marker "#" becomes "a", n1, "b", n2, with nonces {n1, n2}.
  for (; at != std::string::npos; at = text.find(marker, from)) {
    out.append(text, from, at - from);
    if (nonces) {
      nonces->push_back(make_nonce());
      out += nonces->back();
    }
    from = at + marker.size();
  }
  // Copies whatever follows the last marker.
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

// Percent-decoding can yield bytes that are not valid UTF-8, so the result goes through lossy_utf8
// before it is used as an asset path.
std::string percent_decode_lossy(std::string_view s) { return lossy_utf8(fw::url::percent_decode(s)); }

// Content the sniffer proves wins over the extension: "notes.txt" whose body opens with "<html>"
// is served as text/html. SVG paths skip sniffing, since an SVG body that opens with "<?xml" would
// otherwise sniff as text/xml.
std::string mime_for(std::string_view path, std::string_view body) {
  if (!ends_with(path, ".svg")) {
    std::string_view found = sniff(body);
    if (!found.empty()) return std::string(found);
  }
  return std::string(by_extension(path));
}

// Used when the plain size is unknown: input is fed in kChunk slices. Returns nullopt for corrupt
// data, for input cut short and for bytes left after the end of the stream. Throws bad_alloc when
// no decoder can be created.
std::optional<std::string> brotli_decompress(std::string_view stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) throw std::bad_alloc();
  struct Free {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliDecoderState, Free> guard(state);

  std::string out;
  out.reserve(stream.size());  // grows from the compressed size
  const auto* data = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t fed = 0;
  const std::uint8_t* next_in = data;
  std::size_t avail_in = 0;
  std::uint8_t buffer[kChunk];
  for (;;) {
    // The next slice is fed only once the decoder has used up the previous one. A 10000-byte input
    // goes in as 4096, 4096 and 1808 bytes.
    if (avail_in == 0 && fed < stream.size()) {
      next_in = data + fed;
      avail_in = std::min(kChunk, stream.size() - fed);
      fed += avail_in;
    }
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = kChunk;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Whatever the decoder wrote this round is kept before the result is judged, so
    // NEEDS_MORE_OUTPUT simply loops with a fresh buffer.
    out.append(reinterpret_cast<const char*>(buffer), kChunk - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Fails if part of the current slice, or any later slice, is left when the decoder reports
        // the end.
        if (avail_in != 0 || fed != stream.size()) return std::nullopt;  // bytes after the stream
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder wants more, but every byte has been given and used: the stream is truncated.
        if (avail_in == 0 && fed == stream.size()) return std::nullopt;  // cut short
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

// Used when the plain size is known: one call decodes straight into the final string.
std::optional<std::string> brotli_decompress(std::string_view stream, std::size_t plain_size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) throw std::bad_alloc();
  struct Free {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliDecoderState, Free> guard(state);

  // One buffer of the final size, written by the decoder in place: nothing
  // grows, nothing is copied.
  std::string out(plain_size, '\0');
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t avail_in = stream.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  std::size_t avail_out = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
  // Complete, every input byte used and the buffer exactly filled: a stream
  // that wants more room, ends early or leaves bytes over is not this file.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || avail_out != 0) return std::nullopt;
  return out;
}

// Parses the policy once into directives. The text is split on ';', each part is trimmed, words
// are split on single spaces with empty words skipped, the first word is the name and the rest are
// sources. Example: "default-src 'self';  img-src * data:" gives default-src ['self'] and img-src
// [*, data:]. Parts without words are dropped, and csp_ keeps the original text for use unchanged.
ContentResolver::ContentResolver(std::shared_ptr<const EmbeddedAssets> assets, std::string csp, bool extend_policy)
    : assets_(std::move(assets)), csp_(std::move(csp)), modify_csp_(extend_policy) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && is_html_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_html_space(s.back())) s.remove_suffix(1);
    return s;
  };
  std::string_view rest = csp_;
  for (;;) {
    auto semi = rest.find(';');
    std::string_view part = trim(rest.substr(0, semi));
    Directive d;
    while (!part.empty()) {
      auto sp = part.find(' ');
      std::string_view word = part.substr(0, sp);
      part = sp == std::string_view::npos ? std::string_view{} : part.substr(sp + 1);
      if (word.empty()) continue;
      if (d.name.empty())
        d.name = word;
      else
        d.sources.emplace_back(word);
    }
    if (!d.name.empty()) directives_.push_back(std::move(d));
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
}

// Rewrites the page's nonce placeholders and gives the policy header value
// (empty when no policy is to be sent).
std::string ContentResolver::page_policy(std::string& page, std::string_view key) const {
  // When the policy is not extended, placeholders are removed without nonces and the configured
  // text is sent as it stands. With no directives at all, no header is sent, even when extending.
  if (!modify_csp_ || directives_.empty()) {
    replace_markers(page, kScriptNoncePlaceholder, nullptr);
    replace_markers(page, kStyleNoncePlaceholder, nullptr);
    return directives_.empty() ? std::string() : csp_;
  }

  std::vector<CspHash> hashes;
  assets_->hashes(key, hashes);

  struct Addition {
    std::string_view name;
    HashKind kind;
    std::vector<std::string> nonces;
    bool wanted = false;
    bool placed = false;
  };
  // Script first, then style. Each addition goes into the first directive that has its name.
  std::array<Addition, 2> adds{{{"script-src", HashKind::Script, {}}, {"style-src", HashKind::Style, {}}}};
  std::size_t hash_chars = 0;
  for (auto& a : adds) {
    // Every placeholder gets its own nonce, even when a page has several.
    replace_markers(page, a.kind == HashKind::Script ? kScriptNoncePlaceholder : kStyleNoncePlaceholder, &a.nonces);
    bool has_hash = false;
    for (const auto& h : hashes) {
      if (h.kind != a.kind) continue;
      has_hash = true;
      // The +1 counts the separating space; the total only sizes the reservation.
      hash_chars += h.text.size() + 1;
    }
    // A directive gets additions only when the page has a nonce or a hash of its kind; a page with
    // neither leaves that directive as configured.
    a.wanted = !a.nonces.empty() || has_hash;
  }

  std::string out;
  out.reserve(csp_.size() + hash_chars + 128);
  auto write_additions = [&](Addition& a, const std::vector<std::string>& existing) {
    if (std::find(existing.begin(), existing.end(), "'self'") == existing.end()) out += " 'self'";
    for (const auto& n : a.nonces) {
      out += " 'nonce-";
      out += n;
      out += '\'';
    }
    for (const auto& h : hashes) {
      if (h.kind != a.kind) continue;
      out += ' ';
      out += h.text;
    }
    a.placed = true;
  };

  // Every directive is rebuilt in its original order, with words joined by single spaces, so odd
  // spacing in the configured text is normalised.
  for (const auto& d : directives_) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
    for (auto& a : adds)
      if (a.wanted && !a.placed && d.name == a.name) write_additions(a, d.sources);
  }
  // An addition whose directive is missing from the policy is appended as a new directive at the
  // end. For example, "default-src 'self'" with one script nonce becomes "default-src 'self';
  // script-src 'self' 'nonce-N'".
  for (auto& a : adds)
    if (a.wanted && !a.placed) {
      out += "; ";
      out += a.name;
      write_additions(a, {});
    }
  return out;
}

namespace {

// The request path of `url`: the address without query and fragment, after
// the app origin's prefix, percent-decoded, without its leading "/";
// "index.html" for the origin itself.
std::string request_path(std::string_view url) {
  // Example: origin + "/docs/guide/?q=1#top" gives the address origin + "/docs/guide/" and the
  // rest "/docs/guide/". The trailing slash is dropped, decoding gives "/docs/guide", and
  // stripping the leading slash leaves "docs/guide".
  std::string_view address = url.substr(0, url.find_first_of("?#"));
  std::string_view rest;
  // An address not under the app origin, including one whose text continues the origin without a
  // '/', leaves `rest` empty and so resolves to index.html.
  if (address.substr(0, kAppOrigin.size()) == kAppOrigin &&
      (address.size() == kAppOrigin.size() || address[kAppOrigin.size()] == '/'))
    rest = address.substr(kAppOrigin.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string p = percent_decode_lossy(rest);
  if (p.empty())
    p = "index.html";
  else if (p.front() == '/')
    p.erase(0, 1);
  return p;
}

// The keys tried for a request path, in order: the file, the page of that
// name, the folder's page, and last the app's own page.
std::array<std::string, 4> candidate_keys(const std::string& p) {
  // Example: "docs" gives "/docs", "/docs.html", "/docs/index.html" and "/index.html", so any
  // unknown path falls back to the app's page.
  return {"/" + p, "/" + p + ".html", "/" + p + "/index.html", std::string("/index.html")};
}

}  // namespace

std::optional<std::size_t> ContentResolver::plain_size(std::string_view url) const {
  // Tries the keys in the same order as answer and reports the first size the assets know.
  for (const std::string& candidate : candidate_keys(request_path(url)))
    if (auto size = assets_->plain_size(candidate)) return size;
  return std::nullopt;
}

HttpAnswer ContentResolver::answer(std::string_view url, std::string_view origin) const {
  std::string p = request_path(url);
  std::string key;
  std::optional<std::string> body;
  for (std::string& candidate : candidate_keys(p)) {
    body = assets_->get(candidate);
    if (body) {
      key = std::move(candidate);
      break;
    }
  }

  HttpAnswer a;
  // Every answer carries this header, the not-found answer included, and it echoes the given
  // origin.
  a.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  if (!body) {
    // Reached only when even "/index.html" is missing, since it is the last candidate.
    a.status = 500;
    a.headers.emplace_back("Content-Type", "text/plain");
    a.body = "asset not found: " + p;
    return a;
  }

  std::string policy;
  // Judged by the key that was found, not by the requested path, so "docs" served from
  // "/docs.html" gets nonces and a policy.
  bool page = ends_with(key, ".html");
  if (page) {
    std::string text = lossy_utf8(std::move(*body));
    policy = page_policy(text, key);
    a.body = std::move(text);
  } else {
    a.body = std::move(*body);
  }
  // The type comes from the request path and the body, not from the key. "docs" served from
  // "/docs.html" has no extension, so it is text/html only when its body sniffs as HTML, and
  // application/octet-stream otherwise.
  a.headers.emplace_back("Content-Type", mime_for(p, a.body));
  // Only pages with a non-empty policy send the header.
  if (page && !policy.empty()) a.headers.emplace_back("Content-Security-Policy", std::move(policy));
  return a;
}

}  // namespace fw
