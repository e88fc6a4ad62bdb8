// morvik-sandbox: the program as it ships, with the sandbox's deployment in place of the released
// one. It is never shipped. The addresses and the artifact key come from the description file that
// morvik-fakes writes (--fakes=FILE); a WebDriver session may take over its window; and the
// browser it opens for the sign-in and the exchange guide is a stand-in that visits the page and
// follows one redirect (the authorize page's to the program's loopback callback).
//
//   morvik-sandbox --fakes=FILE [program arguments...]
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/lib/host/run.h"
#include "base/deployment.h"
#include "base/json.h"
#include "platform/testing/fake_browser.h"

namespace {

constexpr std::string_view kFakesSwitch = "--fakes=";

std::string read_file(const std::string& path) {
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sandbox's deployment: every outside address is a fake on 127.0.0.1. The update feed is the
// fake maker site's, which offers no update; its key stays the released one.
std::optional<morvik::Deployment> sandbox_deployment(const std::string& fakes_file) {
  auto fakes = morvik::parse_json(read_file(fakes_file));
  if (!fakes || !fakes->is_object()) return std::nullopt;
  morvik::Deployment d = morvik::production_deployment();
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = fakes->find(key);
    if (it == fakes->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto exchange = text("exchange_url");
  auto signal = text("signal_url");
  auto maker = text("maker_url");
  auto key = text("artifact_public_key_hex");
  if (!exchange || !signal || !maker || !key) return std::nullopt;
  d.exchange_base_url = *exchange;
  d.signal_server_url = *signal;
  d.maker_site_url = *maker;
  d.artifact_public_key_hex = *key;
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fakes_file;
  morvik::shell::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFakesSwitch)) {
      fakes_file = arg.substr(kFakesSwitch.size());
    } else {
      options.args.emplace_back(arg);
    }
  }
  if (fakes_file.empty()) {
    fmt::print(stderr, "usage: {} --fakes=FILE [arguments...]\n", argv[0]);
    return 2;
  }
  auto deployment = sandbox_deployment(fakes_file);
  if (!deployment) {
    fmt::print(stderr, "morvik-sandbox: {} is not a description written by morvik-fakes\n",
               fakes_file);
    return 2;
  }
  auto browser = std::make_shared<morvik::platform::test::FakeBrowser>();
  browser->follow(true);
  options.browser = browser;
  options.allow_automation = true;
  morvik::shell::run(*deployment, options);
}
