// The check of lsan.supp, built only in the AddressSanitizer build. The suppressions name the
// system libraries whose own process-life allocations LeakSanitizer cannot follow; they must not
// hide a leak of the program's own code that runs with those libraries below it, the way the
// program's handlers run: here a task on the GLib main loop and a script function that
// JavaScriptCore calls. Each loses one block (24 and 40 bytes); the run must report both.
#include <jsc/jsc.h>

#include <cstdlib>

namespace {

void* kept = nullptr;

void lose_a_block(std::size_t size) {
  kept = std::malloc(size);
  kept = nullptr;
}

gboolean leak_in_main_loop_task(gpointer loop) {
  lose_a_block(24);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

void leak_in_script_function() { lose_a_block(40); }

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_idle_add(leak_in_main_loop_task, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);

  JSCContext* context = jsc_context_new();
  JSCValue* function = jsc_value_new_function(context, "lose", G_CALLBACK(leak_in_script_function),
                                              nullptr, nullptr, G_TYPE_NONE, 0);
  jsc_context_set_value(context, "lose", function);
  g_object_unref(jsc_context_evaluate(context, "lose(); 0", -1));
  g_object_unref(function);
  g_object_unref(context);
  return 0;
}
