// One running copy per user session: the first process owns a name on the
// session bus and exports a hand-over object under it; a later launch finds
// the name taken, hands its command line and working directory to the owner
// and ends.
//
// Contract on the bus (other builds of the program rely on it):
//   bus name    <identifier>.SingleInstance
//   object path "/" + the bus name, '.' -> '/', '-' -> '_'
//   interface   org.SingleInstance.DBus
//   method      ExecuteCallback(as argv, s cwd) -> ()
//
// The owner answers calls on a thread of its own (never the main thread),
// and only from peers that run as the same Unix user.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace fw {

namespace single_instance {

inline constexpr const char* kInterface = "org.SingleInstance.DBus";
inline constexpr const char* kMethod = "ExecuteCallback";

std::string bus_name(const std::string& identifier);
std::string object_path(const std::string& bus_name);

// The session bus address, or none when it is missing or not a usable
// address (then there is no guard).
std::optional<std::string> session_bus_address();

// The working directory as text; empty when it cannot be determined.
std::string current_dir();

// Runs in the owner for each accepted hand-over, on the bus thread; the
// caller gets its reply when this returns.
using Handler = std::function<void(std::vector<std::string> argv, std::string cwd)>;

// The owner's registration: keeps the connection (and so the name) and the
// thread that answers calls until it is released or destroyed.
class Guard {
 public:
  struct Impl;
  explicit Guard(std::unique_ptr<Impl> impl);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // Gives the name up and stops the bus thread. Safe to call twice.
  void release();

 private:
  std::unique_ptr<Impl> impl_;
};

struct Claim {
  enum class Kind {
    Primary,     // this process owns the name; `guard` holds it
    HandedOver,  // another process owns it and has taken the command line
    Skipped,     // no guard (bus unreachable, name request refused)
    Failed,      // the owner exists but could not be reached; `error`
  };
  Kind kind = Kind::Skipped;
  std::unique_ptr<Guard> guard;
  std::string error;
};

// Tries to become the owner of the identifier's name on the bus at
// `address`; when another process owns it, hands `argv` and `cwd` over and
// waits for its reply. Blocks the calling thread for the bus round trips.
Claim claim(const std::string& address, const std::string& identifier, const std::vector<std::string>& argv,
            const std::string& cwd, Handler handler);

}  // namespace single_instance

// The component. A second launch ends the process (status 0) inside
// initialize(); a first instance keeps the name until cleanup().
class SingleInstance : public Plugin {
 public:
  using Callback = std::function<void(AppHandle app, std::vector<std::string> argv, std::string cwd)>;
  explicit SingleInstance(Callback callback) : callback_(std::move(callback)) {}

  std::string name() const override { return "single-instance"; }
  std::optional<std::string> initialize(AppHandle& app, const Json& settings) override;
  void cleanup() override;

 private:
  Callback callback_;
  std::unique_ptr<single_instance::Guard> guard_;
};

}  // namespace fw
