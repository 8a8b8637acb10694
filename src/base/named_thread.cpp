#include "base/named_thread.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <utility>

#include "base/os_error.hpp"

namespace orvex {

std::string os_thread_name(std::string_view name) {
  std::size_t nul = name.find('\0');
  if (nul != std::string_view::npos) name = name.substr(0, nul);
  if (name.size() <= kOsThreadNameMax) return std::string(name);
  std::size_t cut = kOsThreadNameMax;
  // Step back over continuation bytes so a character is never split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

namespace {
thread_local std::string t_full_name;

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  t_full_name = start->name;
  std::string os_name = os_thread_name(start->name);
  if (!os_name.empty()) pthread_setname_np(pthread_self(), os_name.c_str());
  start->body();
  return nullptr;
}
}  // namespace

const std::string& current_thread_name() { return t_full_name; }

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), started_(std::exchange(other.started_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::exchange(other.handle_, 0);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

Result<NamedThread> NamedThread::spawn(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  if (stack_bytes > 0) {
    rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return fail(os_error_text(rc));
    }
  }
  const std::string os_name = os_thread_name(name);
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_t tid;
  rc = pthread_create(&tid, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  start.release();  // owned by the new thread now
  // The thread names itself too; naming it here as well means the name is
  // there when spawn returns, whoever looks first.
  if (!os_name.empty()) pthread_setname_np(tid, os_name.c_str());
  NamedThread thread;
  thread.handle_ = static_cast<unsigned long>(tid);
  thread.started_ = true;
  return thread;
}

void NamedThread::join() {
  if (!started_) return;
  const auto self = static_cast<pthread_t>(handle_);
  // A thread that drops the last owner of its own handle cannot wait for
  // itself; it is ending anyway, so it is let go.
  if (pthread_equal(self, pthread_self()))
    pthread_detach(self);
  else
    pthread_join(self, nullptr);
  started_ = false;
}

void NamedThread::detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(handle_));
  started_ = false;
}

Result<void> run_on_own_thread(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  std::optional<std::string> escaped;
  auto thread = NamedThread::spawn(std::move(name), stack_bytes, [&] {
    try {
      body();
    } catch (const std::exception& e) {
      escaped = e.what();
    } catch (...) {
      escaped = "unknown failure";
    }
  });
  if (!thread) return std::move(thread).error();
  thread->join();
  if (escaped) return fail(std::move(*escaped));
  return success();
}

Result<std::future<void>> run_blocking(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(body));
  std::future<void> done = task->get_future();
  auto thread = NamedThread::spawn(std::move(name), stack_bytes, [task] { (*task)(); });
  if (!thread) return std::move(thread).error();
  // The future is how callers wait for the body; the thread itself ends
  // right after it, so nothing needs to join it.
  thread->detach();
  return done;
}

}  // namespace orvex
