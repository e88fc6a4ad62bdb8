#pragma once
// Named loggers, one per target ("morvik_brokers::okx", "morvik_shell::scheduler", ...). All of
// them write to one shared sink list, so a test can attach a sink and read every line written.

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace morvik {

// The logger of a target, created on first use. Never null.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Adds or removes a sink that receives the records of every logger (used by tests).
void add_log_sink(const spdlog::sink_ptr& sink);
void remove_log_sink(const spdlog::sink_ptr& sink);

// Sets the level of every logger, present and future.
void set_log_level(spdlog::level::level_enum level);

}  // namespace morvik
