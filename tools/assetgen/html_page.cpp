// Serialises a gumbo parse tree back to HTML that parses to the same tree:
// doctype with its identifiers, void elements without end tags, raw text of
// script and style left unescaped, attribute values quoted and escaped,
// comments, CDATA in foreign content, and template contents.
#include "html_page.h"

#include <gumbo.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "framework/content.h"

namespace assetgen {

namespace {

// Collects the serialised page and, in document order, the text of each non-empty script element.
struct Writer {
  std::string out;
  std::vector<std::string> scripts;
};

// Void elements are written with a start tag only. The caller applies this only in the HTML
// namespace.
bool is_void(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_BASE:
    case GUMBO_TAG_BASEFONT:
    case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_COL:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_META:
    case GUMBO_TAG_PARAM:
    case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK:
    case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

// Elements whose text the parser takes literally, so it is written literally.
bool is_raw_text(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

// Lowercases ASCII letters only; other bytes, including UTF-8 sequences, are left unchanged.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Known HTML tags use gumbo's lowercase name. SVG elements get the mixed-case SVG name when gumbo
// has one (for example, "foreignobject" becomes "foreignObject"). Unknown tags come from the
// source text: lowercased in HTML, and kept as written in SVG and MathML.
std::string tag_name(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) {
    if (el.tag_namespace == GUMBO_NAMESPACE_SVG) {
      auto written = el.original_tag;  // the tag as written in the source
      // Trims original_tag down to the bare tag name, dropping the angle brackets and attributes.
      gumbo_tag_from_original_text(&written);
      if (const char* fixed = gumbo_normalize_svg_tagname(&written)) return fixed;
    }
    return gumbo_normalized_tagname(el.tag);
  }
  auto written = el.original_tag;  // the tag as written in the source
  gumbo_tag_from_original_text(&written);
  std::string_view original(written.data ? written.data : "", written.length);
  if (el.tag_namespace == GUMBO_NAMESPACE_SVG) {
    if (const char* fixed = gumbo_normalize_svg_tagname(&written)) return fixed;
    return std::string(original);  // foreign names keep their case
  }
  if (el.tag_namespace == GUMBO_NAMESPACE_MATHML) return std::string(original);
  return lower(original);
}

// Puts back the prefix gumbo strips from namespaced foreign attributes, so href in the xlink
// namespace is written as "xlink:href". A bare xmlns attribute stays "xmlns".
std::string attribute_name(const GumboAttribute& a) {
  switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK:
      return std::string("xlink:") + a.name;
    case GUMBO_ATTR_NAMESPACE_XML:
      return std::string("xml:") + a.name;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      return std::string(a.name) == "xmlns" ? std::string("xmlns") : std::string("xmlns:") + a.name;
    case GUMBO_ATTR_NAMESPACE_NONE:
    default:
      return a.name;
  }
}

// &, < and > are always escaped. A double quote is escaped only inside attribute values, which are
// always double-quoted, so single quotes need no escaping. The two-byte UTF-8 sequence C2 A0 is
// written as &nbsp;.
void escape(std::string& out, std::string_view s, bool attribute) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (attribute)
          out += "&quot;";
        else
          out += c;
        break;
      default:
        if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {  // U+00A0
          out += "&nbsp;";
          ++i;
        } else {
          out += c;
        }
    }
  }
}

// A null text pointer reads as empty.
std::string_view text_of(const GumboNode* n) {
  const char* t = n->v.text.text;
  return t ? std::string_view(t) : std::string_view{};
}

// Declared ahead because write_children and write_element recurse through it.
void write_node(Writer& w, const GumboNode* node);

void write_children(Writer& w, const GumboVector& children) {
  for (unsigned i = 0; i < children.length; ++i) write_node(w, static_cast<const GumboNode*>(children.data[i]));
}

void write_element(Writer& w, const GumboNode* node) {
  const GumboElement& el = node->v.element;
  const bool html_ns = el.tag_namespace == GUMBO_NAMESPACE_HTML;
  std::string name = tag_name(el);
  w.out += '<';
  w.out += name;
  // Records whether the source already has a nonce, so a second one is not added.
  bool has_nonce = false;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    std::string attr = attribute_name(*a);
    if (attr == "nonce") has_nonce = true;
    w.out += ' ';
    w.out += attr;
    w.out += "=\"";
    // An attribute with a null value is written as an empty quoted value.
    escape(w.out, a->value ? a->value : "", true);
    w.out += '"';
  }
  // Every style sheet in the page, HTML or SVG, gets a nonce the policy lists.
  if (el.tag == GUMBO_TAG_STYLE && !has_nonce) {
    w.out += " nonce=\"";
    w.out += fw::kStyleNoncePlaceholder;
    w.out += '"';
  }
  w.out += '>';
  // A void HTML element ends here: no content and no end tag.
  if (html_ns && is_void(el.tag)) return;

  // Script text is the concatenation of its text, whitespace and CDATA children. It is recorded
  // besides being written, and an empty script is not recorded.
  if (el.tag == GUMBO_TAG_SCRIPT) {
    std::string text;
    for (unsigned i = 0; i < el.children.length; ++i) {
      const auto* c = static_cast<const GumboNode*>(el.children.data[i]);
      if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA)
        text += text_of(c);
    }
    if (!text.empty()) w.scripts.push_back(text);
  }

  // Entities in raw text are not decoded by the parser, so escaping here would change the text.
  // Any non-text child is still written as a node.
  if (html_ns && is_raw_text(el.tag)) {
    for (unsigned i = 0; i < el.children.length; ++i) {
      const auto* c = static_cast<const GumboNode*>(el.children.data[i]);
      if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA)
        w.out += text_of(c);
      else
        write_node(w, c);
    }
  } else {
    // The parser drops one newline right after these start tags.
    if (html_ns && (el.tag == GUMBO_TAG_PRE || el.tag == GUMBO_TAG_TEXTAREA || el.tag == GUMBO_TAG_LISTING) &&
        el.children.length > 0) {
      const auto* first = static_cast<const GumboNode*>(el.children.data[0]);
      if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) && text_of(first).starts_with('\n'))
        w.out += '\n';
    }
    write_children(w, el.children);
  }
  // Every element that is not an HTML void element gets an explicit end tag, including SVG and
  // MathML elements.
  w.out += "</";
  w.out += name;
  w.out += '>';
}

// Template nodes are written like elements, with their contents as children. Text is escaped,
// while CDATA and comment bodies are written unchanged.
void write_node(Writer& w, const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      write_children(w, node->v.document.children);
      break;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      write_element(w, node);
      break;
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
      escape(w.out, text_of(node), false);
      break;
    case GUMBO_NODE_CDATA:
      w.out += "<![CDATA[";
      w.out += text_of(node);
      w.out += "]]>";
      break;
    case GUMBO_NODE_COMMENT:
      w.out += "<!--";
      w.out += text_of(node);
      w.out += "-->";
      break;
  }
}

// Writes the name, then either PUBLIC with the system identifier when there is one, or SYSTEM
// alone. Nothing is written when the source had no doctype.
void write_doctype(Writer& w, const GumboDocument& doc) {
  if (!doc.has_doctype) return;
  std::string_view pub = doc.public_identifier ? doc.public_identifier : "";
  std::string_view sys = doc.system_identifier ? doc.system_identifier : "";
  w.out += "<!DOCTYPE ";
  w.out += doc.name ? doc.name : "";
  // Legacy identifiers stay: they decide the page's rendering mode.
  if (!pub.empty()) {
    w.out += " PUBLIC \"";
    w.out += pub;
    w.out += '"';
    if (!sys.empty()) {
      w.out += " \"";
      w.out += sys;
      w.out += '"';
    }
  } else if (!sys.empty()) {
    w.out += " SYSTEM \"";
    w.out += sys;
    w.out += '"';
  }
  w.out += '>';
}

}  // namespace

StoredPage store_page(std::string_view source) {
  struct Free {
    // The deleter frees gumbo's output on every path out of store_page, including the throw below.
    void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
  };
  std::unique_ptr<GumboOutput, Free> parsed(gumbo_parse_with_options(&kGumboDefaultOptions, source.data(), source.size()));
  if (!parsed) throw std::runtime_error("the page could not be parsed");
  Writer w;
  // The output is roughly the size of the source plus a few added attributes.
  w.out.reserve(source.size() + 256);
  // The doctype comes first because the document node's children do not include it.
  write_doctype(w, parsed->document->v.document);
  write_node(w, parsed->document);
  return StoredPage{std::move(w.out), std::move(w.scripts)};
}

}  // namespace assetgen
