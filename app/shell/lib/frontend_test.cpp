#include "app/shell/lib/frontend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace morvik::shell {
namespace {

std::string ui_file(const std::string& name) {
  std::ifstream in(std::filesystem::path(MORVIK_SOURCE_DIR) / "ui" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Frontend, ServesTheFourUiFilesByteForByte) {
  const FrontendTable& table = embedded_frontend();
  ASSERT_EQ(table.files.size(), 4u);
  const std::pair<const char*, const char*> files[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/report.js", "text/javascript; charset=utf-8"},
      {"/explorer.js", "text/javascript; charset=utf-8"},
      {"/connections.js", "text/javascript; charset=utf-8"}};
  for (const auto& [path, mime] : files) {
    auto served = serve_frontend_file(table, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->body, ui_file(std::string(path).substr(1))) << path;
    EXPECT_EQ(served->mime_type, mime);
  }
  for (const char* path : {"/", "", "index.html", "/INDEX.HTML", "/../ui/index.html",
                           "/index.html?x", "/settings.json", "//index.html"})
    EXPECT_FALSE(serve_frontend_file(table, path)) << path;
}

TEST(Frontend, RefusesStreamsThatDoNotDecompressWhole) {
  auto served = serve_frontend_file(embedded_frontend(), "/index.html");
  ASSERT_TRUE(served);
  const std::span<const uint8_t> good = embedded_frontend().files[0].brotli;
  std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<uint8_t> trailing(good.begin(), good.end());
  trailing.push_back(0);
  std::vector<uint8_t> corrupt(good.begin(), good.end());
  corrupt[corrupt.size() / 2] ^= 0xff;
  EXPECT_FALSE(brotli_decompress(truncated));
  EXPECT_FALSE(brotli_decompress(trailing));
  auto corrupted = brotli_decompress(corrupt);
  EXPECT_TRUE(!corrupted || *corrupted != served->body);
  EXPECT_FALSE(brotli_decompress(good, served->body.size() - 1)) << "over the size bound";
  EXPECT_TRUE(brotli_decompress(good, served->body.size()));

  FrontendTable broken{{{"/index.html", truncated}}};
  EXPECT_FALSE(serve_frontend_file(broken, "/index.html"));
}

}  // namespace
}  // namespace morvik::shell
