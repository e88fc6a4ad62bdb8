#include <pthread.h>

#include <string>

#include "platform/thread_name.h"

namespace morvik::platform {

void set_current_thread_name(std::string_view name) {
  // Linux keeps at most 15 bytes and a terminating zero.
  std::string text(name.substr(0, 15));
  pthread_setname_np(pthread_self(), text.c_str());
}

}  // namespace morvik::platform
