#pragma once

#include <pthread.h>

#include <functional>

namespace vortan::testing {

// Runs `body` on a thread with a small stack (256 KiB) and waits for it, so
// that a walk whose recursion depth follows its input crashes on inputs of a
// modest size instead of passing by luck on a large main-thread stack.
// Tests only.
inline void run_on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, std::size_t{256} * 1024);
  pthread_t thread;
  auto trampoline = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  if (pthread_create(&thread, &attributes, trampoline, const_cast<std::function<void()>*>(&body)) ==
      0) {
    pthread_join(thread, nullptr);
  } else {
    body();
  }
  pthread_attr_destroy(&attributes);
}

}  // namespace vortan::testing
