// The page's copies of the shell's two link tables. The shell checks every
// link again with its own copies; the values here must stay the same.

export const KNOWN_APP_SCHEMES = {
  about:
    "Links that open without asking: web, mail and telephone links and the links of the applications listed under schemes, which fill {schemes} in the pattern.",
  pattern: String.raw`^(((mailto|tel):[^\x00-\x20\x7f"\\-][^\x00-\x20\x7f"\\]*)|(https?://[0-9A-Za-z_][^\x00-\x20\x7f"\\]*)|(({schemes}):[^\x00-\x20\x7f"\\]+))$`,
  schemes: [
    "webcal", "webcals",
    "spotify", "music", "podcasts",
    "zoommtg", "zoomus", "msteams", "slack", "discord", "skype", "callto", "facetime", "facetime-audio",
    "sms", "whatsapp", "tg", "sgnl",
    "maps", "notion", "figma",
  ],
};

export const OTHER_APP_REFUSED = {
  schemes: [
    "about", "blob", "data", "filesystem", "javascript", "vbscript", "view-source",
    "app.kestrune", "asset", "http", "https", "ipc", "mailto", "app", "tel",
    "afp", "cifs", "dav", "davs", "file", "ftp", "ftps", "nfs", "sftp", "smb", "webdav",
    "ldap", "ldaps", "rlogin", "ssh", "telnet",
    "hcp", "help", "its", "jar", "jnlp", "jnlps", "mhtml", "microsoft-edge", "mk", "onenote", "res", "search", "search-ms", "shell",
    "x-man-page",
  ],
  prefixes: ["ms-", "vnd.ms"],
};
