// A loopback HTTPS server for tests, with a CA and a server certificate
// made at test time by the openssl tool. Handlers are registered per path
// (the part of the address before any '?'); each request runs on a thread
// of its own, so a slow answer holds up nobody else. The server counts the
// requests per path, answers 404 for paths without a handler, and closes
// every connection after one answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace testsupport {

// A CA and a certificate for "127.0.0.1" and "localhost" signed by it, made
// once per process in a temporary folder.
struct TestCa {
  std::string dir;
  std::string ca_file;    // the CA certificate (PEM): what clients trust
  std::string cert_file;  // the server's certificate (PEM)
  std::string key_file;   // the server's key (PEM)
  static const TestCa& shared();
};

class HttpsServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // before any '?'
    std::vector<std::pair<std::string, std::string>> headers;
    const std::string* header(const std::string& name) const;  // any case
  };

  // Writes one answer on the connection. All calls block and report false
  // once the peer has gone or the server is stopping.
  class Reply {
   public:
    // Sends the status line and headers; with `length` a content-length,
    // without one the body ends when the connection closes.
    bool head(int status, const std::vector<std::pair<std::string, std::string>>& headers,
              std::optional<std::uint64_t> length);
    bool write(const std::string& bytes);
    // Waits, ending early (false) when the server stops.
    bool sleep(std::chrono::milliseconds d);
    // Waits without writing until the peer closes the connection (true) or
    // `d` passes or the server stops (false).
    bool wait_peer_gone(std::chrono::milliseconds d);
    bool stopping() const;

   private:
    friend class HttpsServer;
    Reply(HttpsServer* s, SSL* ssl) : server_(s), ssl_(ssl) {}
    HttpsServer* server_;
    SSL* ssl_;
  };

  using Handler = std::function<void(const Request&, Reply&)>;

  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void handle(const std::string& path, Handler handler);
  // "https://127.0.0.1:<port>"
  std::string origin() const;
  int port() const { return port_; }
  const std::string& ca_file() const { return TestCa::shared().ca_file; }
  // Requests that reached a path (handled or not) and in all.
  int requests(const std::string& path) const;
  int total_requests() const;
  // Connections whose TLS handshake resumed an earlier session.
  int resumed_handshakes() const;
  // Every request seen so far, in order of arrival.
  std::vector<Request> seen() const;
  // Connections accepted and not yet closed by the server; the server
  // closes one when its handler returns (a handler writing to a peer that
  // went away returns at its next write).
  int open_connections() const;
  // Waits until no connection is open; false when `limit` passes first.
  bool wait_all_closed(std::chrono::milliseconds limit) const;
  // Stops listening and ends all connections; later connections are refused.
  void stop();

  // Ready-made handlers.
  // `body` with `status`, a content-length unless `with_length` is false,
  // and the extra headers given.
  static Handler bytes(std::string body, int status = 200, bool with_length = true,
                       std::vector<std::pair<std::string, std::string>> headers = {});
  // One range of `body` (206 with content-range) when the request has a
  // "bytes=a-b" Range header, else the whole body (200).
  static Handler ranged(std::string body);
  // A status with an empty body.
  static Handler status(int code);
  // `body` in pieces of `piece` bytes with `pause` before each piece.
  static Handler slow(std::string body, std::size_t piece, std::chrono::milliseconds pause, bool with_length = true);
  // Announces `announced` bytes, then sends `sent` bytes and closes (a body
  // that breaks off when sent < announced).
  static Handler truncated(std::uint64_t announced, std::uint64_t sent);
  // Announces `length` bytes and makes them up while writing, in pieces of
  // 64 KiB, until they are all sent or the peer goes; `sent` counts the
  // bytes written so far.
  static Handler generated(std::uint64_t length, std::shared_ptr<std::atomic<std::uint64_t>> sent = nullptr);

 private:
  void accept_loop();
  void serve(int fd);

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> counts_;
  std::vector<Request> seen_;
  int total_ = 0;
  int resumed_ = 0;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
};

// Answers `path` with `status` and `body` (204 with no body), after `delay`
// when one is given.
void serve_fixed(HttpsServer& s, const std::string& path, int status, std::string body,
                 std::chrono::milliseconds delay = {});

}  // namespace testsupport
