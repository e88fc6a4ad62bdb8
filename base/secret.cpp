#include "base/secret.h"

#include <sodium.h>

namespace morvik {

void wipe(std::string& s) {
  // capacity() + 1 bytes are owned (the terminator slot included), whether inline or on the heap.
  sodium_memzero(s.data(), s.capacity() + 1);
  s.clear();
}

}  // namespace morvik
