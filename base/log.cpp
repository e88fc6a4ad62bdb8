#include "base/log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <mutex>

namespace morvik {
namespace {

struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;
  Registry() { sinks->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>()); }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may be used at exit
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = std::make_shared<spdlog::logger>(name, r.sinks);
  created->set_level(r.level);
  spdlog::register_logger(created);
  return created;
}

void add_log_sink(const spdlog::sink_ptr& sink) { registry().sinks->add_sink(sink); }
void remove_log_sink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

void set_log_level(spdlog::level::level_enum level) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.level = level;
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

}  // namespace morvik
