#include <pthread.h>

#include <cstring>

#include "platform/stack_thread.h"

namespace morvik::platform {

namespace {

void* thread_main(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(size_t stack_bytes,
                                                          std::function<void()> body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(std::strerror(e));
  if (int e = pthread_attr_setstacksize(&attr, stack_bytes); e != 0) {
    pthread_attr_destroy(&attr);
    return std::unexpected(std::strerror(e));
  }
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, thread_main, &body);
  pthread_attr_destroy(&attr);
  if (started != 0) return std::unexpected(std::strerror(started));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace morvik::platform
