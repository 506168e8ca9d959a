// Timing of the content resolver over a table of the shipped scale (the
// synthetic folder of make_bench_dist, built into this program by the same
// build step as the real one), and optionally of the build step itself.
//
//   asset_bench [--iterations N] [--build-step]
#include <brotli/decode.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/asset_table.h"
#include "framework/content.h"

namespace kestrune::config::data {
// Only declared here; main reads the table through AssetTable, and the key count, script hashes
// and blob size it prints all come from this one object.
extern const AssetData bench_assets;
}

namespace {

using Clock = std::chrono::steady_clock;

// The built-in policy's shape: 13 directives.
constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' data: blob: https: lessonmedia: http://lessonmedia.localhost; "
    "style-src 'self' 'unsafe-inline' https://fonts.example.net https://js.pay.example.com; "
    "script-src 'self' 'wasm-unsafe-eval' https://js.pay.example.com; "
    "connect-src 'self' ipc: http://ipc.localhost https: wss: lessonmedia: http://lessonmedia.localhost; "
    "font-src 'self' data: https://fontfiles.example.net; "
    "media-src 'self' blob: https: lessonmedia: http://lessonmedia.localhost; frame-src https:; "
    "worker-src 'self' blob:; manifest-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'";

// All four figures are in microseconds and come from one sorted sample; median and p99 are single
// samples picked by index, not interpolated.
struct Stats {
  double min_us, median_us, p99_us, mean_us;
};

// Warms up min(iterations / 10 + 1, 50) times (for 2000 iterations, 201 is capped to 50, and for
// 100 it is 11), then times each call of f on its own with the steady clock.
template <class F>
Stats measure(int iterations, F&& f) {
  for (int i = 0; i < std::min(iterations / 10 + 1, 50); ++i) f();  // warm up
  std::vector<double> us;
  // Reserving up front keeps reallocation out of the loop, so growing the vector does not fall
  // between timed calls.
  us.reserve(static_cast<std::size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double x : us) sum += x;
  // After sorting, front() is the minimum, index size/2 the median and size*99/100 the p99; for
  // 2000 samples these are indices 1000 and 1980.
  return {us.front(), us[us.size() / 2], us[us.size() * 99 / 100], sum / static_cast<double>(us.size())};
}

// body and policy are measured once, outside the timing, and only printed beside the figures.
void report(const char* what, const Stats& s, std::size_t body, std::size_t policy) {
  std::printf("%-34s min %8.1f us  median %8.1f us  p99 %8.1f us  mean %8.1f us  (body %zu B, policy %zu chars)\n", what,
              s.min_us, s.median_us, s.p99_us, s.mean_us, body, policy);
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 2000;
  bool build_step = false;
  // "--iterations" with no value after it falls through to the usage message, as does any unknown
  // argument.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--iterations" && i + 1 < argc)
      iterations = std::atoi(argv[++i]);
    else if (a == "--build-step")
      build_step = true;
    else {
      std::fprintf(stderr, "usage: asset_bench [--iterations N] [--build-step]\n");
      return 2;
    }
  }

  // The same shared table goes to the resolver and is read directly below, so the checks and the
  // timed answers see the same data.
  auto table = std::make_shared<const kestrune::config::AssetTable>(kestrune::config::data::bench_assets);
  fw::ContentResolver resolver(table, kPolicy);

  // The table itself: every key decodes; sizes as stored and as served.
  std::size_t plain = 0, per_key = 0;
  // Any key that fails to decode ends the run with exit 1 before any timing. plain sums decoded
  // sizes, while per_key adds each key's stored stream, so a stream behind several keys is counted
  // once per key and the sum can differ from blob_size.
  for (auto key : table->keys()) {
    auto bytes = table->get(key);
    if (!bytes) {
      std::fprintf(stderr, "%.*s does not decode\n", static_cast<int>(key.size()), key.data());
      return 1;
    }
    plain += bytes->size();
    per_key += table->stream(key)->size();
  }
  std::printf("table: %zu keys, %zu script hashes, blob %zu B (streams counted per key %zu B), plain %zu B\n",
              table->size(), table->script_hashes().size(), table->data().blob_size, per_key, plain);
  // The running program's file size is printed because the table is built into it; if /proc is
  // missing, the line is skipped.
  struct stat st {};
  if (stat("/proc/self/exe", &st) == 0) std::printf("program file: %lld B\n", static_cast<long long>(st.st_size));

  // Gives the body size and the Content-Security-Policy length, or 0 if the header is absent; the
  // timed calls discard it.
  auto answer = [&](const char* url) {
    fw::HttpAnswer a = resolver.answer(url, "app://localhost");
    const std::string* csp = a.header("Content-Security-Policy");
    return std::pair<std::size_t, std::size_t>(a.body.size(), csp ? csp->size() : 0);
  };
  for (const char* url : {"app://localhost/index.html", "app://localhost/inbox?compose=1", "app://localhost/sitter",
                          "app://localhost/assets/boot-kit-T60wxCwV.js", "app://localhost/assets/index-D4kq7wYs.js"}) {
    auto [body, policy] = answer(url);
    report(url + 16, measure(iterations, [&] { answer(url); }), body, policy);
  }
  // The decoder's own speed on the largest script: the same stream into one
  // buffer made once, so that nothing but decoding is timed.
  {
    const char* big = "/assets/index-D4kq7wYs.js";
    std::string_view stream = *table->stream(big);
    // The buffer is sized once to the decoded length. decode() passes n in and out because the
    // call overwrites it with the bytes written, and success also requires that count to equal the
    // full size.
    std::string out(table->get(big)->size(), '\0');
    auto decode = [&] {
      std::size_t n = out.size();
      return BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()), &n,
                                     reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_DECODER_RESULT_SUCCESS &&
             n == out.size();
    };
    // One checked run first, so a stream that does not decode is never timed.
    if (!decode()) {
      std::fprintf(stderr, "%s does not decode\n", big);
      return 1;
    }
    Stats own = measure(iterations, decode);
    Stats served = measure(iterations, [&] { answer("app://localhost/assets/index-D4kq7wYs.js"); });
    report("decoder alone, 1.4 MB script", own, out.size(), 0);
    // Above 1, the ratio is what answering adds on top of decoding the same script.
    std::printf("1.4 MB answer / decoder alone: %.2f (median), %.2f (mean)\n", served.median_us / own.median_us,
                served.mean_us / own.mean_us);
  }

  std::vector<std::string_view> keys = table->keys();
  std::size_t k = 0;
  // Runs iterations * 50 lookups (100,000 by default), cycling through all keys with k % size. The
  // volatile store keeps each result from being dropped.
  Stats lookups = measure(iterations * 50, [&] {
    volatile bool found = table->stream(keys[k++ % keys.size()]).has_value();
    (void)found;
  });
  // Three decimals because a lookup takes well under a microsecond; p99 is not printed here.
  std::printf("%-34s min %8.3f us  median %8.3f us  mean %8.3f us\n", "lookup of a key (no decoding)", lookups.min_us,
              lookups.median_us, lookups.mean_us);

  // ASSETGEN_EXE and BENCH_DIST are build-time macros. The generator runs twice through the shell,
  // first with its default jobs and then with --jobs 1. rc is std::system's raw status.
  if (build_step) {
    namespace fs = std::filesystem;
    fs::path out = fs::temp_directory_path() / "kestrune-asset-bench";
    std::string cmd = std::string("\"") + ASSETGEN_EXE + "\" --dist \"" + BENCH_DIST + "\" --out \"" + out.string() +
                      "\" --symbol bench_assets";
    for (const char* jobs : {"", " --jobs 1"}) {
      auto t0 = Clock::now();
      int rc = std::system((cmd + jobs).c_str());
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      // An empty jobs string has '\0' as its first char, which selects the "all cores" label.
      std::printf("build step%s: %.1f s (exit %d)\n", *jobs ? " on one core" : " on all cores", s, rc);
    }
    // Removes the generated output so that repeated runs start from nothing.
    fs::remove_all(out);
  }
  return 0;
}
