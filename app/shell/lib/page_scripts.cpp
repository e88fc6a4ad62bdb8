#include "app/shell/lib/page_scripts.h"

namespace morvik::shell {

namespace {

constexpr const char* kCore = R"JS(
const desktop = {};
const call = (facility, cmd, args) => {
  let body;
  try {
    const message = { cmd: String(cmd), args: args === undefined ? {} : args };
    if (facility !== null) message.facility = facility;
    body = JSON.stringify(message);
  } catch (error) {
    return Promise.reject(String(error));
  }
  return post(body);
};
desktop.core = Object.freeze({ invoke: (cmd, args) => call(null, cmd, args) });
)JS";

constexpr const char* kAutostart = R"JS(
desktop.autostart = Object.freeze({
  enable: () => call('autostart', 'enable'),
  disable: () => call('autostart', 'disable'),
  isEnabled: () => call('autostart', 'is_enabled'),
});
)JS";

constexpr const char* kNotification = R"JS(
desktop.notification = Object.freeze({
  isPermissionGranted: () => call('notification', 'is_permission_granted'),
  requestPermission: () => call('notification', 'request_permission'),
  sendNotification: (options) =>
    call('notification', 'notify', typeof options === 'string' ? { title: options } : options),
  invoke: (cmd, args) => call('notification', cmd, args),
});
)JS";

constexpr const char* kUpdater = R"JS(
desktop.updater = Object.freeze({
  check: () => call('updater', 'check'),
  download: () => call('updater', 'download'),
  install: () => call('updater', 'install'),
  downloadAndInstall: () => call('updater', 'download_and_install'),
});
)JS";

constexpr const char* kPublish = R"JS(
Object.defineProperty(window, '__DESKTOP__', {
  value: Object.freeze(desktop), writable: false, enumerable: false, configurable: false,
});
)JS";

}  // namespace

std::vector<std::string> page_interface_scripts() {
  return {kCore, kAutostart, kNotification, kUpdater};
}

std::string joined_page_script(const std::vector<std::string>& interfaces) {
  std::string script = "'use strict';\n";
  for (const std::string& part : interfaces) script += part;
  script += kPublish;
  return script;
}

}  // namespace morvik::shell
