// HTML pages of the front end as the build stores them: parsed, every
// <style> given the style-nonce placeholder, and written out again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace assetgen {

struct StoredPage {
  std::string html;                         // the serialised page
  std::vector<std::string> inline_scripts;  // text of each <script> with text, in document order
};

// Parses `source` as an HTML document and serialises it again, adding
// nonce="<style placeholder>" to each <style> element that has no nonce.
StoredPage store_page(std::string_view source);

}  // namespace assetgen
