// morvik-fakes for Windows: the sandbox's outside world as one process (run_fakes_process), as
// fakes_main_posix.cpp starts it, for the Windows program's end-to-end test under wine; serves
// until its standard input ends.
#include <process.h>

#include <cstdio>
#include <string>

#include "sandbox/sandbox_services.h"

int main(int argc, char** argv) {
  return morvik::test::sandbox::run_fakes_process(argc, argv, static_cast<long>(_getpid()), [] {
    // The test holds the other end of standard input; its end is the order to stop.
    while (std::getchar() != EOF) {
    }
    return std::string("at the end of standard input");
  });
}
