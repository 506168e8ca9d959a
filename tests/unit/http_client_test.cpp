// The HTTP client against a real loopback HTTPS server with a CA made at
// test time.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "framework/http_driver.h"
#include "framework/http_fetch.h"
#include "framework/runtime.h"
#include "support/https_server.h"
#include "support/subprocess.h"

namespace {

using testsupport::HttpsServer;
using namespace std::chrono_literals;

bool curl_in_process() {
  void* handle = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// Read while the program's static objects are made: every library it is
// linked with is loaded by then, and no test has run.
const bool g_curl_at_start = curl_in_process();

fw::http::Options trusted(const HttpsServer& s) {
  fw::http::Options o;
  o.extra_ca_file = s.ca_file();
  o.connect_timeout_s = 20;
  o.read_timeout_s = 30;
  return o;
}

// The HTTP library and the TLS libraries under it cost every start time and
// memory: they are loaded with the first request, not with the program.
TEST(HttpClient, TheLibraryIsLoadedWithTheFirstRequestNotWithTheProgram) {
  EXPECT_FALSE(g_curl_at_start);
  ASSERT_TRUE(fw::http::available());
  EXPECT_TRUE(curl_in_process());
}

TEST(HttpClient, GetsABodyWithAndWithoutLength) {
  HttpsServer s;
  s.handle("/len", HttpsServer::bytes("hello", 200, true, {{"X-One", "1"}}));
  s.handle("/nolen", HttpsServer::bytes("world!", 200, false));
  auto r = fw::http::fetch(fw::http::get(s.origin() + "/len"), trusted(s));
  ASSERT_EQ(r.outcome, fw::http::Outcome::Complete) << r.error;
  EXPECT_EQ(r.head->status, 200);
  EXPECT_EQ(r.head->content_length, 5u);
  ASSERT_NE(r.head->header("x-one"), nullptr);
  EXPECT_EQ(*r.head->header("x-one"), "1");
  EXPECT_EQ(r.body, "hello");

  r = fw::http::fetch(fw::http::get(s.origin() + "/nolen"), trusted(s));
  ASSERT_EQ(r.outcome, fw::http::Outcome::Complete) << r.error;
  EXPECT_FALSE(r.head->content_length.has_value());
  EXPECT_EQ(r.body, "world!");
}

TEST(HttpClient, SendsOnlyWhatItIsAsked) {
  HttpsServer s;
  s.handle("/p", HttpsServer::ranged("0123456789"));
  fw::http::Request req = fw::http::get(s.origin() + "/p?token=abc", {{"Range", "bytes=2-4"}});
  auto r = fw::http::fetch(req, trusted(s));
  ASSERT_EQ(r.outcome, fw::http::Outcome::Complete) << r.error;
  EXPECT_EQ(r.head->status, 206);
  EXPECT_EQ(r.body, "234");
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/p?token=abc");
  EXPECT_EQ(seen[0].header("User-Agent"), nullptr);
  EXPECT_EQ(seen[0].header("Accept-Encoding"), nullptr);
  ASSERT_NE(seen[0].header("Accept"), nullptr);
  EXPECT_EQ(*seen[0].header("Accept"), "*/*");
}

TEST(HttpClient, RefusesAServerOutsideTheTrustedRoots) {
  HttpsServer s;
  s.handle("/x", HttpsServer::bytes("x"));
  fw::http::Options o = trusted(s);
  o.extra_ca_file.clear();
  auto r = fw::http::fetch(fw::http::get(s.origin() + "/x"), o);
  EXPECT_EQ(r.outcome, fw::http::Outcome::Failed);
  EXPECT_FALSE(r.head.has_value());
  EXPECT_EQ(s.total_requests(), 0);
}

TEST(HttpClient, CapsTheBody) {
  HttpsServer s;
  s.handle("/announced", HttpsServer::truncated(101, 101));
  s.handle("/grows", HttpsServer::bytes(std::string(300000, 'a'), 200, false));
  s.handle("/fits", HttpsServer::bytes(std::string(100, 'a')));
  fw::http::Options o = trusted(s);
  o.max_body = 100;
  bool body_seen = false;
  fw::http::Callbacks cb;
  cb.on_data = [&](const char*, std::size_t) {
    body_seen = true;
    return true;
  };
  auto r = fw::http::fetch(fw::http::get(s.origin() + "/announced"), o, cb);
  EXPECT_EQ(r.outcome, fw::http::Outcome::TooLarge);
  EXPECT_FALSE(body_seen);
  r = fw::http::fetch(fw::http::get(s.origin() + "/grows"), o);
  EXPECT_EQ(r.outcome, fw::http::Outcome::TooLarge);
  EXPECT_LE(r.body.size(), 100u);
  r = fw::http::fetch(fw::http::get(s.origin() + "/fits"), o);
  EXPECT_EQ(r.outcome, fw::http::Outcome::Complete);
  EXPECT_EQ(r.body.size(), 100u);
}

TEST(HttpClient, StreamsAndStops) {
  HttpsServer s;
  s.handle("/big", HttpsServer::bytes(std::string(2 << 20, 'b')));
  s.handle("/404", HttpsServer::bytes("missing", 404));
  std::size_t got = 0;
  fw::http::Callbacks cb;
  cb.on_data = [&](const char*, std::size_t n) {
    got += n;
    return got < 100000;
  };
  auto r = fw::http::fetch(fw::http::get(s.origin() + "/big"), trusted(s), cb);
  EXPECT_EQ(r.outcome, fw::http::Outcome::Stopped);
  EXPECT_GE(got, 100000u);
  EXPECT_LT(got, 2u << 20);
  EXPECT_TRUE(r.body.empty());

  fw::http::Callbacks head_only;
  int heads = 0;
  head_only.on_head = [&](const fw::http::Head& h) {
    ++heads;
    EXPECT_EQ(h.status, 404);
    return false;
  };
  r = fw::http::fetch(fw::http::get(s.origin() + "/404"), trusted(s), head_only);
  EXPECT_EQ(r.outcome, fw::http::Outcome::Stopped);
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(r.head->status, 404);
  EXPECT_TRUE(r.body.empty());
}

TEST(HttpClient, BrokenBodyAndNoServerFail) {
  HttpsServer s;
  s.handle("/cut", HttpsServer::truncated(1000, 10));
  auto r = fw::http::fetch(fw::http::get(s.origin() + "/cut"), trusted(s));
  EXPECT_EQ(r.outcome, fw::http::Outcome::Failed);
  ASSERT_TRUE(r.head.has_value());
  std::string gone = s.origin();
  s.stop();
  r = fw::http::fetch(fw::http::get(gone + "/cut"), trusted(s));
  EXPECT_EQ(r.outcome, fw::http::Outcome::Failed);
  EXPECT_FALSE(r.head.has_value());
  EXPECT_EQ(r.error.find("127.0.0.1"), std::string::npos);
}

TEST(HttpClient, FollowsRedirectsOnlyToWebSchemesAndOnlyAsFarAsAllowed) {
  HttpsServer s;
  s.handle("/a", HttpsServer::bytes("", 302, true, {{"Location", "/b"}}));
  s.handle("/b", HttpsServer::bytes("at b"));
  s.handle("/file", HttpsServer::bytes("", 302, true, {{"Location", "file:///etc/passwd"}}));
  s.handle("/loop", HttpsServer::bytes("", 302, true, {{"Location", "/loop"}}));
  fw::http::Options o = trusted(s);
  auto r = fw::http::fetch(fw::http::get(s.origin() + "/a"), o);
  EXPECT_EQ(r.head->status, 302) << "no redirects unless asked";
  o.max_redirects = 10;
  r = fw::http::fetch(fw::http::get(s.origin() + "/a"), o);
  ASSERT_EQ(r.outcome, fw::http::Outcome::Complete);
  EXPECT_EQ(r.head->status, 200);
  EXPECT_EQ(r.body, "at b");
  r = fw::http::fetch(fw::http::get(s.origin() + "/file"), o);
  EXPECT_EQ(r.outcome, fw::http::Outcome::Failed);
  r = fw::http::fetch(fw::http::get(s.origin() + "/loop"), o);
  EXPECT_EQ(r.outcome, fw::http::Outcome::Failed);
  EXPECT_EQ(s.requests("/loop"), 11);
}

TEST(HttpClient, ReadTimeOutCountsAfreshAfterEveryPiece) {
  HttpsServer s;
  // Single bytes 1.5 s apart: longer than the 3 s limit in all, each gap shorter.
  s.handle("/slow", HttpsServer::slow("abcd", 1, 1500ms));
  s.handle("/stall", HttpsServer::slow("ab", 1, 20000ms));
  fw::http::Options o = trusted(s);
  o.read_timeout_s = 3;
  auto r = fw::http::fetch(fw::http::get(s.origin() + "/slow"), o);
  EXPECT_EQ(r.outcome, fw::http::Outcome::Complete) << r.error;
  EXPECT_EQ(r.body, "abcd");
  auto start = std::chrono::steady_clock::now();
  r = fw::http::fetch(fw::http::get(s.origin() + "/stall"), o);
  EXPECT_EQ(r.outcome, fw::http::Outcome::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(HttpClient, ATakersOwnWaitIsNoSilenceAndTheCallerCanStopAWait) {
  HttpsServer s;
  s.handle("/pieces", HttpsServer::slow("abc", 1, 100ms));
  s.handle("/stall", [](const HttpsServer::Request&, HttpsServer::Reply& r) {
    if (r.head(200, {}, 2)) r.wait_peer_gone(20s);
  });
  fw::http::Options o = trusted(s);
  o.read_timeout_s = 2;
  // A player paused longer than the read time-out, then reading on.
  fw::http::Callbacks patient;
  std::string got;
  patient.on_data = [&](const char* d, std::size_t n) {
    if (got.empty()) std::this_thread::sleep_for(3s);
    got.append(d, n);
    return true;
  };
  auto r = fw::http::fetch(fw::http::get(s.origin() + "/pieces"), o, patient);
  EXPECT_EQ(r.outcome, fw::http::Outcome::Complete) << r.error;
  EXPECT_EQ(got, "abc");

  // A reader that went away ends a wait for the server at once.
  o.read_timeout_s = 30;
  auto start = std::chrono::steady_clock::now();
  fw::http::Callbacks stop;
  stop.go_on = [&] { return std::chrono::steady_clock::now() - start < 500ms; };
  r = fw::http::fetch(fw::http::get(s.origin() + "/stall"), o, stop);
  EXPECT_EQ(r.outcome, fw::http::Outcome::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(s.wait_all_closed(3s)) << "the connection is closed";
}

TEST(HttpClient, ASessionSharesTlsSessionsAndKeepsFewHandles) {
  HttpsServer s;
  s.handle("/x", HttpsServer::bytes("x"));
  fw::http::Options o = trusted(s);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(fw::http::fetch(fw::http::get(s.origin() + "/x"), o).body, "x");
  EXPECT_EQ(s.resumed_handshakes(), 0) << "requests without a session start afresh";

  o.session = std::make_shared<fw::http::Session>();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(fw::http::fetch(fw::http::get(s.origin() + "/x"), o).body, "x");
  EXPECT_EQ(o.session->handles(), 1u) << "one handle, reused";
  EXPECT_GE(s.resumed_handshakes(), 3) << "the server closes every connection; the TLS session is resumed";

  // Eight threads at once: eight handles at most, two kept after.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) ok += fw::http::fetch(fw::http::get(s.origin() + "/x"), o).body == "x";
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_LE(o.session->idle_handles(), 2u);
}

}  // namespace

namespace {

// One driven exchange's outcome, waited for.
struct Driven {
  std::promise<fw::http::Result> done;
  std::future<fw::http::Result> got = done.get_future();
  fw::http::Hooks hooks() {
    fw::http::Hooks h;
    h.on_done = [this](fw::http::Result r) { done.set_value(std::move(r)); };
    return h;
  }
};

}  // namespace

TEST(HttpDriver, RunsAtMostItsConnectionsTheRestInOrderAndCancelsEither) {
  HttpsServer server;
  std::atomic<int> served{0};
  std::vector<int> order;
  std::mutex mu;
  server.handle("/hold", [&](const HttpsServer::Request& req, HttpsServer::Reply& r) {
    {
      std::lock_guard l(mu);
      order.push_back(std::stoi(req.target.substr(req.target.find('=') + 1)));
    }
    ++served;
    if (r.sleep(300ms)) r.head(200, {}, 0);
  });
  fw::http::Driver driver("test driver", 2);
  std::vector<std::unique_ptr<Driven>> all;
  std::vector<fw::http::Transfer> transfers;
  for (int i = 0; i < 6; ++i) {
    all.push_back(std::make_unique<Driven>());
    transfers.push_back(
        driver.start(fw::http::get(server.origin() + "/hold?n=" + std::to_string(i)), trusted(server), all[i]->hooks()));
  }
  ASSERT_TRUE(testsupport::eventually(
      [&] { return served.load() == 2 && driver.running() == 2 && driver.waiting() == 4; }, 5s));
  transfers[1].cancel();  // under way
  transfers[4].cancel();  // waiting
  std::vector<fw::http::Outcome> outcomes;
  for (auto& d : all) outcomes.push_back(d->got.get().outcome);
  using O = fw::http::Outcome;
  EXPECT_EQ(outcomes, (std::vector<O>{O::Complete, O::Stopped, O::Complete, O::Complete, O::Stopped, O::Complete}));
  std::lock_guard l(mu);
  // In the order started (two at a time reach the server in either order);
  // the cancelled waiting one never sent.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(std::set<int>(order.begin(), order.begin() + 2), (std::set<int>{0, 1}));
  EXPECT_EQ(std::set<int>(order.begin() + 2, order.begin() + 4), (std::set<int>{2, 3}));
  EXPECT_EQ(order[4], 5);
}

TEST(HttpDriver, APieceNotTakenHoldsTheExchangeWithoutCountingAsSilence) {
  // The owner takes nothing for longer than the read time-out, then takes
  // everything: the body arrives whole, and nothing timed out meanwhile.
  HttpsServer server;
  const std::string body(300'000, 'x');
  server.handle("/body", HttpsServer::bytes(body));
  fw::http::Driver driver("test driver", 1);
  auto options = trusted(server);
  options.read_timeout_s = 1;
  std::string got;
  std::atomic<bool> open{false};
  std::atomic<int> refused{0};
  Driven d;
  auto hooks = d.hooks();
  hooks.on_data = [&](const fw::http::Transfer&, const char* data, std::size_t n) {
    if (!open) {
      ++refused;
      return fw::http::Flow::Later;
    }
    got.append(data, n);
    return fw::http::Flow::Take;
  };
  auto t = driver.start(fw::http::get(server.origin() + "/body"), options, std::move(hooks));
  ASSERT_TRUE(testsupport::eventually([&] { return refused.load() > 0; }, 5s));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(refused.load(), 1) << "offered once, then held until resumed";
  open = true;
  t.resume();
  auto r = d.got.get();
  EXPECT_EQ(r.outcome, fw::http::Outcome::Complete) << r.error;
  EXPECT_EQ(got, body);
}

// The owner holds a lock of its own across start(), as a lesson media
// request does: a hook that ran inside start() would find it taken.
TEST(HttpDriver, AStartThatCannotHappenIsToldFromTheMainLoopAndTheNextStartTriesAgain) {
  HttpsServer server;
  server.handle("/ok", HttpsServer::bytes("fine"));
  fw::http::Driver driver("test driver", 2);
  bool inside_start = false;
  std::optional<bool> told_inside_start;
  std::thread::id told_on;
  fw::http::Result failed;
  fw::http::Hooks hooks;
  hooks.on_done = [&](fw::http::Result r) {
    told_inside_start = inside_start;
    told_on = std::this_thread::get_id();
    failed = std::move(r);
  };
  fw::rt::testing::fail_thread_starts(1);
  inside_start = true;
  driver.start(fw::http::get(server.origin() + "/ok"), trusted(server), std::move(hooks));
  inside_start = false;
  ASSERT_TRUE(testsupport::eventually_on_main_loop([&] { return told_inside_start.has_value(); }, 5s));
  EXPECT_FALSE(*told_inside_start);
  EXPECT_EQ(told_on, std::this_thread::get_id()) << "told on the thread of the default main context";
  EXPECT_EQ(failed.outcome, fw::http::Outcome::Failed);
  EXPECT_FALSE(failed.error.empty());

  Driven d;
  driver.start(fw::http::get(server.origin() + "/ok"), trusted(server), d.hooks());
  ASSERT_EQ(d.got.wait_for(10s), std::future_status::ready);
  auto r = d.got.get();
  EXPECT_EQ(r.outcome, fw::http::Outcome::Complete) << r.error;
  EXPECT_EQ(r.body, "fine");
}

// The hook resumes through the handle it is handed; the piece offered again
// inside that resume is answered Stop. The exchange ends there, offers
// nothing more and closes its connection, long before the server's silence
// would count.
TEST(HttpDriver, StopOnAPieceOfferedAgainEndsTheExchangeAtOnce) {
  HttpsServer server;
  std::atomic<bool> peer_gone{false};
  server.handle("/held", [&](const HttpsServer::Request&, HttpsServer::Reply& r) {
    // A write that fails also tells that the client has gone.
    if (r.head(200, {}, 1'000'000)) peer_gone = !r.write(std::string(100'000, 'x')) || r.wait_peer_gone(20s);
  });
  fw::http::Driver driver("test driver", 1);
  std::atomic<int> offers{0}, after_stop{0};
  Driven d;
  auto hooks = d.hooks();
  hooks.on_data = [&](const fw::http::Transfer& self, const char*, std::size_t) {
    int n = ++offers;
    if (n == 1) {
      self.resume();
      return fw::http::Flow::Later;
    }
    if (n > 2) ++after_stop;
    return fw::http::Flow::Stop;
  };
  auto t = driver.start(fw::http::get(server.origin() + "/held"), trusted(server), std::move(hooks));
  if (d.got.wait_for(5s) != std::future_status::ready) {
    t.cancel();  // so that no hook runs once the test has returned
    d.got.wait_for(5s);
    FAIL() << "held until the server's silence counts";
  }
  auto r = d.got.get();
  EXPECT_EQ(r.outcome, fw::http::Outcome::Stopped) << r.error;
  EXPECT_EQ(offers.load(), 2);
  EXPECT_EQ(after_stop.load(), 0);
  EXPECT_TRUE(testsupport::eventually([&] { return peer_gone.load(); }, 5s)) << "the connection stays open";
}

// An exception from a hook would cross libcurl's C callbacks and end the
// program; it ends only its own exchange, told once, with one line.
TEST(HttpDriver, AHookThatThrowsEndsOnlyItsOwnExchange) {
  HttpsServer server;
  server.handle("/slow", HttpsServer::slow(std::string(40'000, 'x'), 10'000, 400ms));
  server.handle("/ok", HttpsServer::bytes("fine"));
  fw::http::Driver driver("test driver", 2);
  const char* hooks_that_throw[] = {"on_head", "on_data", "go_on"};
  for (std::string which : hooks_that_throw) {
    SCOPED_TRACE(which);
    std::atomic<int> told{0};
    std::promise<fw::http::Result> done;
    fw::http::Hooks hooks;
    auto fail = []() -> bool { throw std::bad_alloc(); };
    if (which == "on_head") hooks.on_head = [&](const fw::http::Head&) { return fail(); };
    if (which == "on_data")
      hooks.on_data = [&](const fw::http::Transfer&, const char*, std::size_t) {
        fail();
        return fw::http::Flow::Take;
      };
    if (which == "go_on") hooks.go_on = fail;
    hooks.on_done = [&](fw::http::Result r) {
      if (++told == 1) done.set_value(std::move(r));
    };
    testing::internal::CaptureStderr();
    auto t = driver.start(fw::http::get(server.origin() + "/slow"), trusted(server), std::move(hooks));
    auto got = done.get_future();
    bool ended = got.wait_for(10s) == std::future_status::ready;
    // Whatever else is under way goes on.
    Driven other;
    auto t_other = driver.start(fw::http::get(server.origin() + "/ok"), trusted(server), other.hooks());
    bool other_ended = other.got.wait_for(10s) == std::future_status::ready;
    std::string err = testing::internal::GetCapturedStderr();
    if (!ended || !other_ended) {
      // No hook may run once this row's state is gone.
      t.cancel();
      t_other.cancel();
      got.wait_for(5s);
      other.got.wait_for(5s);
    }
    ASSERT_TRUE(ended);
    auto r = got.get();
    EXPECT_EQ(r.outcome, fw::http::Outcome::Failed);
    EXPECT_NE(r.error.find("std::bad_alloc"), std::string::npos) << r.error;
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("test driver"), std::string::npos) << err;
    ASSERT_TRUE(other_ended);
    EXPECT_EQ(other.got.get().outcome, fw::http::Outcome::Complete);
  }
}

// The owner of a stream keeps start()'s handle only after start() returns,
// while the driver's thread may offer the first piece before that. The
// handle handed to the hook is there from the first piece on: a resume
// asked through it from another thread (a reader that made room) is never
// lost, however late the owner stores its own.
TEST(HttpDriver, TheHookHasItsOwnHandleBeforeTheOwnerHasOne) {
  HttpsServer server;
  const std::string body(300'000, 'x');
  server.handle("/body", HttpsServer::bytes(body));
  fw::http::Driver driver("test driver", 1);
  std::string got;
  bool held_once = false;
  std::vector<std::thread> readers;  // joined once the exchange has ended
  Driven d;
  auto hooks = d.hooks();
  hooks.on_data = [&](const fw::http::Transfer& self, const char* data, std::size_t n) {
    if (!held_once) {
      held_once = true;
      readers.emplace_back([self] { self.resume(); });
      return fw::http::Flow::Later;
    }
    got.append(data, n);
    return fw::http::Flow::Take;
  };
  fw::http::Transfer stored;
  {
    auto late = driver.start(fw::http::get(server.origin() + "/body"), trusted(server), std::move(hooks));
    std::this_thread::sleep_for(300ms);  // the owner is slow to store it
    stored = late;
  }
  bool ended = d.got.wait_for(10s) == std::future_status::ready;
  if (!ended) {
    stored.cancel();  // so that no hook runs once the test has returned
    d.got.wait_for(5s);
  }
  for (auto& t : readers) t.join();
  ASSERT_TRUE(ended) << "the resume was lost";
  auto r = d.got.get();
  EXPECT_EQ(r.outcome, fw::http::Outcome::Complete) << r.error;
  EXPECT_EQ(got, body);
}
