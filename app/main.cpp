// Process entry. The desktop shell is not built yet; until it is, the program states what it holds.
#include <fmt/format.h>

int main() {
  fmt::print(
      "Morvik: the exchange adapter, the local store and the run engine are built; the desktop "
      "shell is not part of this build yet.\n");
  return 0;
}
