// The two link tables as built into the program. The page holds copies of
// the same values (web/assets/links/tables.js).
#include "links/links.h"

namespace kestrune::links {

namespace known {
// known::read takes only "pattern" and "schemes" from this text, and expand puts the schemes,
// joined with '|', into each {schemes}, so the third alternative becomes
// (webcal|webcals|...|figma):.
std::string_view table_text() {
  // In a raw literal only JSON's escapes apply, once: "\\x00" reaches RE2 as \x00, and "\\\\" as
  // an escaped backslash.
  return R"json({
  "about": "Links that open without asking: web, mail and telephone links and the links of the applications listed under schemes, which fill {schemes} in the pattern. Scheme entries join the pattern unescaped: keep them to lower-case letters, digits and '-'.",
  "pattern": "^(((mailto|tel):[^\\x00-\\x20\\x7f\"\\\\-][^\\x00-\\x20\\x7f\"\\\\]*)|(https?://[0-9A-Za-z_][^\\x00-\\x20\\x7f\"\\\\]*)|(({schemes}):[^\\x00-\\x20\\x7f\"\\\\]+))$",
  "schemes": [
    "webcal", "webcals",
    "spotify", "music", "podcasts",
    "zoommtg", "zoomus", "msteams", "slack", "discord", "skype", "callto", "facetime", "facetime-audio",
    "sms", "whatsapp", "tg", "sgnl",
    "maps", "notion", "figma"
  ]
}
)json";
}
}  // namespace known

namespace refused {
// The first call to other_app_scheme that passes the text and shape checks reads this text; a
// faulty text throws std::runtime_error there.
std::string_view table_text() {
  // Schemes are compared after lower-casing, so entries must be lower case; schemes must match
  // whole, and prefixes match the start, e.g. "ms-settings" falls to "ms-".
  return R"json({
  "schemes": [
    "about", "blob", "data", "filesystem", "javascript", "vbscript", "view-source",
    "app.kestrune", "asset", "http", "https", "ipc", "mailto", "app", "tel",
    "afp", "cifs", "dav", "davs", "file", "ftp", "ftps", "nfs", "sftp", "smb", "webdav",
    "ldap", "ldaps", "rlogin", "ssh", "telnet",
    "hcp", "help", "its", "jar", "jnlp", "jnlps", "mhtml", "microsoft-edge", "mk", "onenote", "res", "search", "search-ms", "shell",
    "x-man-page"
  ],
  "prefixes": ["ms-", "vnd.ms"]
}
)json";
}
}  // namespace refused

}  // namespace kestrune::links
