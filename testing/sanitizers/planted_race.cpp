// The check of tsan.supp, built only in the ThreadSanitizer build. GLib is built without the
// sanitizer, so an object it hands from one of its threads to another shows as a race inside GLib;
// the suppressions must hide that and nothing more. `planted_race library` hands strings that GLib
// allocated to another thread through a GLib queue, where GLib copies and frees them, as its own
// workers do with the data of a D-Bus call: the run must be clean. `planted_race
// ours` has a worker thread write a counter that an idle callback on the main loop reads, with
// nothing ordering the two: the run must report that race, whose reading side has the main loop
// below it.
#include <glib.h>

#include <cstring>
#include <thread>

namespace {

int unguarded_counter = 0;

gboolean read_counter_on_main_loop(gpointer loop) {
  volatile int seen = unguarded_counter;
  (void)seen;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

int race_of_ours() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread writer([] { unguarded_counter = 1; });
  g_idle_add(read_counter_on_main_loop, loop);
  g_main_loop_run(loop);
  writer.join();
  g_main_loop_unref(loop);
  return 0;
}

int library_hand_over() {
  GAsyncQueue* queue = g_async_queue_new();
  std::thread consumer([queue] {
    GPtrArray* copies = g_ptr_array_new_with_free_func(g_free);
    for (int i = 0; i < 100; ++i) {
      auto* text = static_cast<char*>(g_async_queue_pop(queue));
      g_ptr_array_add(copies, g_strdup(text));
      g_ptr_array_add(copies, text);
    }
    g_ptr_array_unref(copies);
  });
  for (int i = 0; i < 100; ++i) g_async_queue_push(queue, g_strdup("a message for the worker"));
  consumer.join();
  g_async_queue_unref(queue);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "ours") == 0) return race_of_ours();
  if (argc == 2 && std::strcmp(argv[1], "library") == 0) return library_hand_over();
  return 2;
}
