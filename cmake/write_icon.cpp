// Writes the program's icon (app/shell/lib/app_icon.cpp) as a Windows .ico file of the sizes the
// shell and Explorer ask for at the usual display scales, for the icon resource of morvik.exe.
// Built and run on the build machine.
//
// Usage: write_icon OUTPUT.ico

#include <cstdio>
#include <vector>

#include "app/shell/lib/app_context.h"
#include "platform/ico_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_icon OUTPUT.ico\n");
    return 2;
  }
  std::vector<morvik::platform::RgbaImage> images;
  for (int size : {16, 20, 24, 32, 48, 256}) images.push_back(morvik::shell::app_icon(size));
  const auto out = morvik::platform::ico_file(images);
  if (!out) {
    std::fprintf(stderr, "write_icon: the icon's images cannot make an icon file\n");
    return 1;
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  if (!file || std::fwrite(out->data(), 1, out->size(), file) != out->size() || std::fclose(file)) {
    std::fprintf(stderr, "write_icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
