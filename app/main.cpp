// Process entry: the deployment of the released program, handed to the desktop shell.
#include "app/shell/lib/host/run.h"

int main(int argc, char** argv) {
  morvik::shell::RunOptions options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  morvik::shell::run(morvik::production_deployment(), options);
}
