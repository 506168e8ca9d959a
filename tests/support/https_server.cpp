/*
 * Serves HTTPS on loopback with the server certificate of the shared test CA, made once per
 * process by the openssl tool. The acceptor thread polls the listening socket and starts one serve
 * thread per connection. serve does the TLS handshake, reads the request head, records it in the
 * counters and seen_, and picks the handler by path under mu_. It then runs the handler with a
 * Reply and closes the connection. Reply ties its writes and waits to stop_ and cv_, so stop(),
 * which shuts down open sockets and wakes sleepers, makes running handlers return before it joins
 * every thread.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

// Compares byte by byte ignoring ASCII case, for header names.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Output is discarded; only a nonzero exit status counts as failure, and the command is thrown
// with the message.
void sh(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("test CA: failed: " + cmd);
}

// Unlisted codes still get a reason phrase, "Status", so the status line keeps its three parts.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

const TestCa& TestCa::shared() {
  // A function-local static is made once even with several threads; if the lambda throws, the next
  // call tries again.
  static const TestCa ca = [] {
    TestCa c;
    char tmpl[] = "/tmp/test-ca-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("test CA: no temporary folder");
    c.dir = tmpl;
    c.ca_file = c.dir + "/ca.pem";
    c.cert_file = c.dir + "/server.pem";
    c.key_file = c.dir + "/server.key";
    const std::string d = c.dir;
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=critical,CA:FALSE\n"
                                     "keyUsage=critical,digitalSignature\n"
                                     "extendedKeyUsage=serverAuth\n";
    // A self-signed EC P-256 CA valid for two days, marked as a CA that may sign certificates.
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Loopback-Test-CA"
       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
       " -keyout " + d + "/ca.key -out " + c.ca_file);
    // The server key and a signing request; the names clients check come from ext.cnf at signing,
    // not from the subject.
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " + c.key_file +
       " -out " + d + "/server.csr");
    // Signs the request with the CA key and adds the ext.cnf extensions; -CAcreateserial writes a
    // serial file beside the CA.
    sh("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + c.ca_file + " -CAkey " + d +
       "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + c.cert_file);
    return c;
  }();
  return ca;
}

// Gives the first matching header as a pointer into `headers`, valid while the Request lives; null
// when there is none.
const std::string* HttpsServer::Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

bool HttpsServer::Reply::stopping() const { return server_->stop_; }

// Writes in pieces of at most 1 MiB so the length fits SSL_write's int, and checks stop_ before
// each piece; a failed SSL_write (peer gone, socket shut down) returns false with part of the data
// sent.
bool HttpsServer::Reply::write(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    if (server_->stop_) return false;
    int n = SSL_write(ssl_, bytes.data() + off, static_cast<int>(std::min<std::size_t>(bytes.size() - off, 1 << 20)));
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool HttpsServer::Reply::head(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                              std::optional<std::uint64_t> length) {
  // Content-Length appears only when given; every answer asks for the connection to close, one
  // request per connection.
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  h += "Connection: close\r\n\r\n";
  return write(h);
}

// wait_for returns true when it saw stop_, so the result is true only when the full time passed;
// stop() notifies under mu_, so a stop that comes before the wait begins is still seen.
bool HttpsServer::Reply::sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(server_->mu_);
  return !server_->cv_.wait_for(lock, d, [this] { return server_->stop_.load(); });
}

bool HttpsServer::Reply::wait_peer_gone(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!server_->stop_ && std::chrono::steady_clock::now() < until) {
    // POLLRDHUP reports the peer's half close without reading any data; the 20 ms steps let stop_
    // and the deadline be checked again.
    pollfd p{SSL_get_fd(ssl_), POLLRDHUP, 0};
    if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
  }
  return false;
}

HttpsServer::HttpsServer() {
  // A client that goes away mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // The first server in the process makes the CA files here.
  const TestCa& ca = TestCa::shared();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, ca.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, ca.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("loopback HTTPS server: no certificate");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A backlog of 512 lets many clients connect at once before the acceptor catches up.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 512) != 0)
    throw std::runtime_error("loopback HTTPS server: bind failed");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  stop();
  SSL_CTX_free(ctx_);
}

void HttpsServer::stop() {
  {
    std::lock_guard lock(mu_);
    // exchange lets only the first call go on, so the destructor's call after an explicit stop()
    // returns at once.
    if (stop_.exchange(true)) return;
    cv_.notify_all();
    // Shutting down the open sockets makes blocked SSL reads and writes fail, so handlers return.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  // The acceptor is joined before connections_ is taken, so no thread is added after the swap.
  acceptor_.join();
  close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

// Replaces any handler for the same path; a request already past the lookup keeps the copy it
// took.
void HttpsServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[path] = std::move(handler);
}

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

int HttpsServer::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

int HttpsServer::total_requests() const {
  std::lock_guard lock(mu_);
  return total_;
}

int HttpsServer::resumed_handshakes() const {
  std::lock_guard lock(mu_);
  return resumed_;
}

std::vector<HttpsServer::Request> HttpsServer::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int HttpsServer::open_connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_fds_.size());
}

// Checks every 20 ms, so it may return up to about 20 ms after the last close.
bool HttpsServer::wait_all_closed(std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  while (open_connections() > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void HttpsServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Checking stop_ and adding the thread under mu_ pairs with stop(): a connection accepted
    // while stopping is closed rather than given a thread nobody joins.
    std::lock_guard lock(mu_);
    if (stop_) {
      close(c);
      break;
    }
    open_fds_.push_back(c);
    connections_.emplace_back([this, c] { serve(c); });
  }
}

void HttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // Runs on every way out of serve; the fd leaves open_fds_ and is closed under mu_, so stop()
  // never shuts down a number reused by a later socket.
  auto finish = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    close(fd);
  };
  // A failed handshake is not counted and gets no answer.
  if (SSL_accept(ssl) != 1) {
    finish();
    return;
  }
  if (SSL_session_reused(ssl)) {
    std::lock_guard lock(mu_);
    ++resumed_;
  }
  std::string head;
  char buf[4096];
  // Reads until the blank line, stopping once 64 KiB are held (one read may go past that); a head
  // without its end is dropped uncounted, and any body bytes are ignored.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto end = head.find("\r\n\r\n");
  if (end == std::string::npos) {
    finish();
    return;
  }
  Request req;
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10, giving method "GET", target "/a?b=1" and
  // path "/a".
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = req.target.substr(0, req.target.find('?'));
  std::size_t pos = line_end + 2;
  // Each line is split at its first colon and leading spaces are trimmed from the value; lines
  // without a colon are skipped and names keep the case sent.
  while (pos < end) {
    std::size_t e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      req.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  // The handler is copied under mu_ and run without it, so a handler may block while handle()
  // changes the map.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    ++counts_[req.path];
    ++total_;
    seen_.push_back(req);
    auto it = handlers_.find(req.path);
    if (it != handlers_.end()) handler = it->second;
  }
  Reply reply(this, ssl);
  // A path with no handler gets 404 with a zero length.
  if (handler)
    handler(req, reply);
  else
    reply.head(404, {}, 0);
  finish();
}

HttpsServer::Handler HttpsServer::bytes(std::string body, int status, bool with_length,
                                        std::vector<std::pair<std::string, std::string>> headers) {
  return [=](const Request&, Reply& r) {
    // Without a length the body ends when the connection closes; the body is sent only if the head
    // went out.
    if (r.head(status, headers, with_length ? std::optional<std::uint64_t>(body.size()) : std::nullopt)) r.write(body);
  };
}

HttpsServer::Handler HttpsServer::ranged(std::string body) {
  return [=](const Request& req, Reply& r) {
    const std::string* range = req.header("Range");
    unsigned long long a = 0, b = 0;
    // Only "bytes=a-b" with both ends is honoured; a > b, a start past the end, or forms like
    // "bytes=5-" fall back to the whole body. The end is clamped: a 10-byte body with "bytes=4-99"
    // gives "bytes 4-9/10" and 6 bytes.
    if (range && std::sscanf(range->c_str(), "bytes=%llu-%llu", &a, &b) == 2 && a <= b && a < body.size()) {
      b = std::min<unsigned long long>(b, body.size() - 1);
      std::string part = body.substr(a, b - a + 1);
      if (r.head(206, {{"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                               std::to_string(body.size())},
                       {"Content-Type", "application/x-test"}},
                 part.size()))
        r.write(part);
      return;
    }
    if (r.head(200, {{"Content-Type", "application/x-test"}}, body.size())) r.write(body);
  };
}

HttpsServer::Handler HttpsServer::status(int code) {
  return [=](const Request&, Reply& r) { r.head(code, {}, 0); };
}

HttpsServer::Handler HttpsServer::slow(std::string body, std::size_t piece, std::chrono::milliseconds pause,
                                       bool with_length) {
  return [=](const Request&, Reply& r) {
    if (!r.head(200, {}, with_length ? std::optional<std::uint64_t>(body.size()) : std::nullopt)) return;
    // The pause comes before every piece, the first too; the last piece may be shorter, and a stop
    // during a pause or a failed write ends the body early.
    for (std::size_t off = 0; off < body.size(); off += piece) {
      if (!r.sleep(pause) || !r.write(body.substr(off, piece))) return;
    }
  };
}

HttpsServer::Handler HttpsServer::truncated(std::uint64_t announced, std::uint64_t sent) {
  return [=](const Request&, Reply& r) {
    if (!r.head(200, {}, announced)) return;
    // The body is `sent` bytes of 'x' after a head announcing `announced`.
    r.write(std::string(sent, 'x'));
  };
}

HttpsServer::Handler HttpsServer::generated(std::uint64_t length,
                                            std::shared_ptr<std::atomic<std::uint64_t>> sent) {
  return [=](const Request&, Reply& r) {
    if (!r.head(200, {}, length)) return;
    // One 64 KiB buffer is reused and the last piece cut to what remains: a length of 100000 gives
    // 65536 then 34464. `sent` grows after each successful write.
    std::string piece(64 * 1024, 'g');
    for (std::uint64_t done = 0; done < length;) {
      std::uint64_t n = std::min<std::uint64_t>(piece.size(), length - done);
      if (!r.write(n == piece.size() ? piece : piece.substr(0, n))) return;
      done += n;
      if (sent) *sent += n;
    }
  };
}

void serve_fixed(HttpsServer& s, const std::string& path, int status, std::string body,
                 std::chrono::milliseconds delay) {
  // A zero delay skips the wait; a stop during the delay sends nothing at all.
  s.handle(path, [status, body = std::move(body), delay](const HttpsServer::Request&, HttpsServer::Reply& r) {
    if (delay.count() > 0 && !r.sleep(delay)) return;
    // 204 goes out with neither a content-length nor a body.
    if (status == 204) {
      r.head(204, {}, std::nullopt);
      return;
    }
    if (r.head(status, {}, body.size())) r.write(body);
  });
}

}  // namespace testsupport
