// Streamed answers of custom schemes: an input stream that the web view reads
// asynchronously on the main thread, fed from another thread through a
// bounded buffer. A read that finds the buffer empty is parked and finished
// by the writer's next piece, so the main thread never waits for a producer.
#include <gio/gio.h>

#include <condition_variable>
#include <deque>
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
  // A read waiting for data.
  GTask* pending = nullptr;
  void* pending_buffer = nullptr;
  std::size_t pending_count = 0;
  GCancellable* pending_cancellable = nullptr;
  gulong pending_handler = 0;

  // Copies buffered bytes into `out`; the lock is held.
  std::size_t take(void* out, std::size_t count) {
    std::size_t n = 0;
    auto* dst = static_cast<char*>(out);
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
    space.notify_all();
    return n;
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

Shared& shared_of(GInputStream* s) { return **reinterpret_cast<FwBodyStream*>(s)->shared; }

// Detaches the parked read; the caller finishes it after unlocking.
struct Parked {
  GTask* task = nullptr;
  GCancellable* cancellable = nullptr;
  gulong handler = 0;
};
Parked unpark(Shared& sh) {
  Parked p{sh.pending, sh.pending_cancellable, sh.pending_handler};
  sh.pending = nullptr;
  sh.pending_buffer = nullptr;
  sh.pending_count = 0;
  sh.pending_cancellable = nullptr;
  sh.pending_handler = 0;
  return p;
}

void release(Parked& p) {
  if (p.cancellable) {
    if (p.handler) g_cancellable_disconnect(p.cancellable, p.handler);
    g_object_unref(p.cancellable);
  }
  g_object_unref(p.task);
}

gboolean return_cancelled(gpointer data) {
  auto* task = static_cast<GTask*>(data);
  g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the read was cancelled");
  g_object_unref(task);
  return G_SOURCE_REMOVE;
}

void on_cancelled(GCancellable* cancellable, gpointer data) {
  Shared& sh = shared_of(G_INPUT_STREAM(data));
  GTask* task = nullptr;
  {
    std::lock_guard lock(sh.mu);
    if (!sh.pending || sh.pending_cancellable != cancellable) return;
    task = sh.pending;
    g_object_unref(sh.pending_cancellable);
    sh.pending = nullptr;
    sh.pending_cancellable = nullptr;
    sh.pending_handler = 0;  // stays connected until the cancellable goes; never disconnected from inside
  }
  // Finished from the task's own context, never from inside this handler.
  GSource* src = g_idle_source_new();
  g_source_set_callback(src, return_cancelled, task, nullptr);
  g_source_attach(src, g_task_get_context(task));
  g_source_unref(src);
}

}  // namespace
}  // namespace fw::detail

extern "C" {

static gssize fw_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                  GError** error) {
  auto& sh = fw::detail::shared_of(stream);
  std::unique_lock lock(sh.mu);
  // Only other threads read this way; the web view uses the asynchronous read.
  sh.space.wait(lock, [&] {
    return sh.buffered > 0 || sh.finished || sh.error || (cancellable && g_cancellable_is_cancelled(cancellable));
  });
  if (sh.buffered > 0) return static_cast<gssize>(sh.take(buffer, count));
  if (sh.error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, sh.error->c_str());
    return -1;
  }
  if (sh.finished) return 0;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the read was cancelled");
  return -1;
}

static void fw_body_stream_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                                      GAsyncReadyCallback callback, gpointer user_data) {
  auto& sh = fw::detail::shared_of(stream);
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  if (g_task_return_error_if_cancelled(task)) {
    g_object_unref(task);
    return;
  }
  std::unique_lock lock(sh.mu);
  if (sh.buffered > 0 || count == 0) {
    gssize n = static_cast<gssize>(sh.take(buffer, count));
    lock.unlock();
    g_task_return_int(task, n);
  } else if (sh.error) {
    std::string msg = *sh.error;
    lock.unlock();
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", msg.c_str());
  } else if (sh.finished) {
    lock.unlock();
    g_task_return_int(task, 0);
  } else {
    sh.pending = task;
    sh.pending_buffer = buffer;
    sh.pending_count = count;
    if (cancellable) {
      sh.pending_cancellable = G_CANCELLABLE(g_object_ref(cancellable));
      lock.unlock();
      gulong id = g_cancellable_connect(cancellable, G_CALLBACK(fw::detail::on_cancelled), g_object_ref(stream),
                                        g_object_unref);
      lock.lock();
      if (sh.pending == task) sh.pending_handler = id;
    }
    return;  // parked: finished by the writer or the cancellable
  }
  g_object_unref(task);
}

static gssize fw_body_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

static gboolean fw_body_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto& sh = fw::detail::shared_of(stream);
  std::lock_guard lock(sh.mu);
  sh.reader_gone = true;
  sh.pieces.clear();
  sh.buffered = 0;
  sh.space.notify_all();
  return TRUE;
}

static void fw_body_stream_finalize(GObject* obj) {
  auto* self = reinterpret_cast<FwBodyStream*>(obj);
  {
    auto& sh = **self->shared;
    std::lock_guard lock(sh.mu);
    sh.reader_gone = true;
    sh.space.notify_all();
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
  explicit Writer(std::shared_ptr<Shared> sh) : sh_(std::move(sh)) {}
  ~Writer() override { fail("the body broke off"); }

  bool write(const char* data, std::size_t size) override {
    if (size == 0) return true;
    std::unique_lock lock(sh_->mu);
    if (sh_->finished || sh_->error) return false;
    sh_->space.wait(lock, [&] { return sh_->buffered < kBufferCap || sh_->reader_gone; });
    if (sh_->reader_gone) return false;
    sh_->pieces.emplace_back(data, size);
    sh_->buffered += size;
    if (!sh_->pending) return true;
    gssize n = static_cast<gssize>(sh_->take(sh_->pending_buffer, sh_->pending_count));
    Parked p = unpark(*sh_);
    lock.unlock();
    g_task_return_int(p.task, n);
    release(p);
    return true;
  }

  void finish() override { end(std::nullopt); }
  void fail(const std::string& message) override { end(message); }

 private:
  void end(std::optional<std::string> error) {
    std::unique_lock lock(sh_->mu);
    if (sh_->finished || sh_->error) return;
    if (error)
      sh_->error = std::move(error);
    else
      sh_->finished = true;
    sh_->space.notify_all();
    if (!sh_->pending) return;
    Parked p = unpark(*sh_);
    std::optional<std::string> err = sh_->error;
    lock.unlock();
    if (err)
      g_task_return_new_error(p.task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", err->c_str());
    else
      g_task_return_int(p.task, 0);
    release(p);
  }

  std::shared_ptr<Shared> sh_;
};

}  // namespace

std::pair<GInputStream*, std::shared_ptr<BodyWriter>> make_body_stream() {
  auto* stream = static_cast<FwBodyStream*>(g_object_new(fw_body_stream_get_type(), nullptr));
  auto writer = std::make_shared<Writer>(*stream->shared);
  return {G_INPUT_STREAM(stream), writer};
}

}  // namespace fw::detail
