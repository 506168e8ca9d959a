// Streamed answers of custom schemes: an input stream that the web view reads
// asynchronously on the main thread, fed from another thread through a
// bounded buffer. A read that finds nothing it may take is parked and
// finished by the writer's next piece (or by the pacing's confirmation), so
// the main thread never waits for a producer.
#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "framework/body_stream.h"

namespace fw::detail {

namespace {

constexpr std::size_t kBufferCap = 256 * 1024;

struct Shared {
  std::mutex mu;
  std::condition_variable space;
  std::deque<std::string> pieces;
  std::size_t front_offset = 0;
  std::size_t buffered = 0;
  bool finished = false;
  std::optional<std::string> error;
  bool reader_gone = false;
  // Pacing: bytes handed to the reader so far, how far it may go, and where
  // the next question is due. Without pacing the reader may go anywhere.
  std::optional<Pacing> pacing;
  std::uint64_t handed = 0;
  std::uint64_t allowed = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t next_question = 0;
  // A read waiting for data.
  GTask* pending = nullptr;
  void* pending_buffer = nullptr;
  std::size_t pending_count = 0;
  // A producer that found the buffer full: told once there is room again
  // or the reader has gone, and since when it has been waiting.
  std::function<void()> room;
  std::optional<std::chrono::steady_clock::time_point> full_since;
  // The last cancellable the reader read with, watched for the rest of its
  // life: the web view cancels it to stop the load, which may come between
  // two reads as well as during one.
  GCancellable* watched = nullptr;

  ~Shared() {
    if (watched) g_object_unref(watched);
  }

  std::size_t allowance() const {
    if (handed >= allowed) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(allowed - handed, std::numeric_limits<std::size_t>::max()));
  }

  // Copies buffered bytes into `out`, no further than the pacing allows
  // unless `paced` is false; the lock is held.
  std::size_t take(void* out, std::size_t count, bool paced = true) {
    std::size_t n = 0;
    auto* dst = static_cast<char*>(out);
    if (paced) count = std::min(count, allowance());
    while (n < count && !pieces.empty()) {
      std::string& front = pieces.front();
      std::size_t k = std::min(count - n, front.size() - front_offset);
      std::memcpy(dst + n, front.data() + front_offset, k);
      n += k;
      front_offset += k;
      if (front_offset == front.size()) {
        pieces.pop_front();
        front_offset = 0;
      }
    }
    buffered -= n;
    handed += n;
    space.notify_all();
    if (buffered < kBufferCap) tell_room();
    return n;
  }

  void tell_room() {
    full_since.reset();
    if (!room) return;
    auto told = std::move(room);
    room = nullptr;
    told();
  }

  // The reader will not read again: nothing it has not taken is kept, and
  // the writer is told at once.
  void drop_reader() {
    reader_gone = true;
    pieces.clear();
    front_offset = 0;
    buffered = 0;
    space.notify_all();
    tell_room();
  }
};

}  // namespace
}  // namespace fw::detail

extern "C" {

struct FwBodyStream {
  GInputStream parent;
  std::shared_ptr<fw::detail::Shared>* shared;
};
struct FwBodyStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(FwBodyStream, fw_body_stream, G_TYPE_INPUT_STREAM)

}  // extern "C"

namespace fw::detail {
namespace {

std::shared_ptr<Shared>& shared_ptr_of(GInputStream* s) { return *reinterpret_cast<FwBodyStream*>(s)->shared; }
Shared& shared_of(GInputStream* s) { return *shared_ptr_of(s); }

// Detaches the parked read; the caller finishes it after unlocking.
GTask* unpark(Shared& sh) {
  GTask* task = sh.pending;
  sh.pending = nullptr;
  sh.pending_buffer = nullptr;
  sh.pending_count = 0;
  return task;
}

// Finishes the parked read when there is something to give it: bytes it may
// take, the end, or the error. The lock is held on entry and released.
void settle(Shared& sh, std::unique_lock<std::mutex>& lock) {
  if (!sh.pending) return;
  gssize n = 0;
  std::optional<std::string> err;
  if (sh.buffered > 0) {
    if (sh.allowance() == 0) return;
    n = static_cast<gssize>(sh.take(sh.pending_buffer, sh.pending_count));
  } else if (sh.error) {
    err = sh.error;
  } else if (!sh.finished) {
    return;
  }
  GTask* task = unpark(sh);
  lock.unlock();
  if (err)
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", err->c_str());
  else
    g_task_return_int(task, n);
  g_object_unref(task);
}

// The consumer has taken every byte up to `at`.
void confirm(const std::weak_ptr<Shared>& weak, std::uint64_t at) {
  auto sh = weak.lock();
  if (!sh) return;
  std::unique_lock lock(sh->mu);
  sh->allowed = std::max(sh->allowed, at + sh->pacing->window);
  sh->space.notify_all();
  settle(*sh, lock);
}

gboolean return_cancelled(gpointer data) {
  auto* task = static_cast<GTask*>(data);
  g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the read was cancelled");
  g_object_unref(task);
  return G_SOURCE_REMOVE;
}

// A cancelled read ends the body: the web view cancels only to stop the load.
void on_cancelled(GCancellable*, gpointer data) {
  auto sh = static_cast<std::weak_ptr<Shared>*>(data)->lock();
  if (!sh) return;
  GTask* task = nullptr;
  {
    std::lock_guard lock(sh->mu);
    sh->drop_reader();
    task = unpark(*sh);
  }
  if (!task) return;
  // Finished from the task's own context, never from inside this handler.
  GSource* src = g_idle_source_new();
  g_source_set_callback(src, return_cancelled, task, nullptr);
  g_source_attach(src, g_task_get_context(task));
  g_source_unref(src);
}

// Watches the reader's cancellable from its first read on. Never called
// with the lock held: connecting to a cancelled one runs the handler.
void watch(GInputStream* stream, GCancellable* cancellable) {
  if (!cancellable) return;
  Shared& sh = shared_of(stream);
  {
    std::lock_guard lock(sh.mu);
    if (sh.watched == cancellable) return;
    if (sh.watched) g_object_unref(sh.watched);
    sh.watched = G_CANCELLABLE(g_object_ref(cancellable));
  }
  g_cancellable_connect(cancellable, G_CALLBACK(on_cancelled), new std::weak_ptr<Shared>(shared_ptr_of(stream)),
                        [](gpointer data) { delete static_cast<std::weak_ptr<Shared>*>(data); });
}

}  // namespace
}  // namespace fw::detail

extern "C" {

static gssize fw_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                  GError** error) {
  auto& sh = fw::detail::shared_of(stream);
  // Only other threads read this way; the web view uses the asynchronous
  // read. Unpaced: nobody would answer the questions. A cancel wakes the
  // wait as a new piece does; connected before the lock is taken, since a
  // cancellable cancelled already runs the handler at once.
  gulong cancel_handler = 0;
  if (cancellable) {
    cancel_handler = g_cancellable_connect(
        cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) {
          auto* shared = static_cast<fw::detail::Shared*>(data);
          std::lock_guard lock(shared->mu);
          shared->space.notify_all();
        }),
        &sh, nullptr);
  }
  gssize n = -1;
  std::optional<std::string> failed;
  {
    std::unique_lock lock(sh.mu);
    sh.space.wait(lock, [&] {
      return sh.buffered > 0 || sh.finished || sh.error || sh.reader_gone ||
             (cancellable && g_cancellable_is_cancelled(cancellable));
    });
    if (sh.buffered > 0) {
      n = static_cast<gssize>(sh.take(buffer, count, false));
    } else if (sh.error) {
      failed = *sh.error;
    } else if (sh.finished) {
      n = 0;
    } else {
      sh.drop_reader();
    }
  }
  // Never with the lock held: disconnecting waits for a handler running on
  // another thread, and the handler takes the lock.
  if (cancel_handler) g_cancellable_disconnect(cancellable, cancel_handler);
  if (n >= 0) return n;
  if (failed)
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, failed->c_str());
  else
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the read was cancelled");
  return -1;
}

static void fw_body_stream_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                                      GAsyncReadyCallback callback, gpointer user_data) {
  auto& sh = fw::detail::shared_of(stream);
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  fw::detail::watch(stream, cancellable);
  if (cancellable && g_cancellable_is_cancelled(cancellable)) {
    {
      std::lock_guard lock(sh.mu);
      sh.drop_reader();
    }
    g_task_return_error_if_cancelled(task);
    g_object_unref(task);
    return;
  }
  std::unique_lock lock(sh.mu);
  // Everything handed out before this read has been passed on by the
  // reader: the question goes after it.
  std::optional<std::uint64_t> question;
  if (sh.pacing && sh.handed >= sh.next_question) {
    question = sh.handed;
    sh.next_question = sh.handed + sh.pacing->step;
  }
  auto ask = [&] {
    if (!question) return;
    std::weak_ptr<fw::detail::Shared> weak = fw::detail::shared_ptr_of(stream);
    sh.pacing->ask([weak, at = *question] { fw::detail::confirm(weak, at); });
  };
  if (count == 0 || (sh.buffered > 0 && sh.allowance() > 0)) {
    gssize n = static_cast<gssize>(sh.take(buffer, count));
    lock.unlock();
    ask();
    g_task_return_int(task, n);
  } else if (sh.buffered == 0 && sh.error) {
    std::string msg = *sh.error;
    lock.unlock();
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", msg.c_str());
  } else if (sh.buffered == 0 && sh.finished) {
    lock.unlock();
    g_task_return_int(task, 0);
  } else if (sh.reader_gone) {
    // Cancelled or closed meanwhile: nothing will come for this read.
    lock.unlock();
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the read was cancelled");
  } else {
    sh.pending = task;
    sh.pending_buffer = buffer;
    sh.pending_count = count;
    lock.unlock();
    ask();
    return;  // parked: finished by the writer, the pacing or the cancellable
  }
  g_object_unref(task);
}

static gssize fw_body_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

static gboolean fw_body_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto& sh = fw::detail::shared_of(stream);
  std::lock_guard lock(sh.mu);
  sh.drop_reader();
  return TRUE;
}

static void fw_body_stream_finalize(GObject* obj) {
  auto* self = reinterpret_cast<FwBodyStream*>(obj);
  {
    auto& sh = **self->shared;
    std::lock_guard lock(sh.mu);
    sh.drop_reader();
  }
  delete self->shared;
  G_OBJECT_CLASS(fw_body_stream_parent_class)->finalize(obj);
}

static void fw_body_stream_class_init(FwBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fw_body_stream_finalize;
  GInputStreamClass* in = G_INPUT_STREAM_CLASS(klass);
  in->read_fn = fw_body_stream_read;
  in->read_async = fw_body_stream_read_async;
  in->read_finish = fw_body_stream_read_finish;
  in->close_fn = fw_body_stream_close;
}

static void fw_body_stream_init(FwBodyStream* self) {
  self->shared = new std::shared_ptr<fw::detail::Shared>(std::make_shared<fw::detail::Shared>());
}

}  // extern "C"

namespace fw::detail {
namespace {

class Writer final : public BodyWriter {
 public:
  Writer(std::shared_ptr<Shared> sh, std::chrono::milliseconds patience) : sh_(std::move(sh)), patience_(patience) {}
  ~Writer() override { fail("the body broke off"); }

  bool write(const char* data, std::size_t size) override {
    if (size == 0) return wanted();
    std::unique_lock lock(sh_->mu);
    if (sh_->finished || sh_->error || sh_->reader_gone) return false;
    bool room = sh_->space.wait_for(lock, patience_, [&] { return sh_->buffered < kBufferCap || sh_->reader_gone; });
    if (sh_->reader_gone) return false;
    if (!room) {
      // Nobody has read for too long: the reader counts as gone, and a read
      // that comes after all learns that the body broke off.
      sh_->drop_reader();
      sh_->error = "nobody read the body for too long";
      settle(*sh_, lock);
      return false;
    }
    add(data, size, lock);
    return true;
  }

  Room offer(const char* data, std::size_t size, std::function<void()> room) override {
    std::unique_lock lock(sh_->mu);
    if (sh_->finished || sh_->error || sh_->reader_gone) return Room::Gone;
    if (size == 0) return Room::Taken;
    if (sh_->buffered >= kBufferCap) {
      sh_->room = std::move(room);
      if (!sh_->full_since) sh_->full_since = std::chrono::steady_clock::now();
      return Room::Full;
    }
    sh_->full_since.reset();
    add(data, size, lock);
    return Room::Taken;
  }

  // A producer that offers without waiting learns here that nobody has read
  // for too long.
  bool wanted() const override {
    std::unique_lock lock(sh_->mu);
    if (sh_->reader_gone) return false;
    if (sh_->full_since && std::chrono::steady_clock::now() - *sh_->full_since > patience_) {
      sh_->drop_reader();
      sh_->error = "nobody read the body for too long";
      settle(*sh_, lock);
      return false;
    }
    return true;
  }

  void finish() override { end(std::nullopt); }
  void fail(const std::string& message) override { end(message); }

 private:
  // Buffers a piece and wakes whoever waits for it: a parked read, or a
  // thread in the blocking read. The lock is held on entry, and may be
  // released.
  void add(const char* data, std::size_t size, std::unique_lock<std::mutex>& lock) {
    sh_->pieces.emplace_back(data, size);
    sh_->buffered += size;
    sh_->space.notify_all();
    settle(*sh_, lock);
  }

  void end(std::optional<std::string> error) {
    std::unique_lock lock(sh_->mu);
    if (sh_->finished || sh_->error) return;
    sh_->room = nullptr;
    if (error)
      sh_->error = std::move(error);
    else
      sh_->finished = true;
    sh_->space.notify_all();
    settle(*sh_, lock);
  }

  std::shared_ptr<Shared> sh_;
  std::chrono::milliseconds patience_;
};

}  // namespace

std::pair<GInputStream*, std::shared_ptr<BodyWriter>> make_body_stream(std::optional<Pacing> pacing,
                                                                        std::chrono::milliseconds patience) {
  auto* stream = static_cast<FwBodyStream*>(g_object_new(fw_body_stream_get_type(), nullptr));
  Shared& sh = **stream->shared;
  if (pacing) {
    sh.allowed = pacing->window;
    sh.next_question = pacing->step;
    sh.pacing = std::move(pacing);
  }
  auto writer = std::make_shared<Writer>(*stream->shared, patience);
  return {G_INPUT_STREAM(stream), writer};
}

}  // namespace fw::detail
