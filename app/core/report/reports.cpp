#include "app/core/report/reports.h"

#include "app/core/report/redact.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/utf8.h"

namespace morvik::core::report {
namespace {

std::string compact(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The fields both reports begin with, in their order.
template <class Report>
OrderedJson common_fields(const Report& r) {
  OrderedJson j = OrderedJson::object();
  j["trace_id"] = r.trace_id;
  j["install_id"] = r.install_id;
  j["app_version"] = r.app_version;
  j["os"] = r.os;
  j["arch"] = r.arch;
  return j;
}

// A report of this install and version with a new trace id.
template <class Report>
Report new_report(std::string_view install_id, std::string_view app_version) {
  Report r;
  r.trace_id = new_trace_id();
  r.install_id = std::string(install_id);
  r.app_version = std::string(app_version);
  return r;
}

}  // namespace

std::string new_trace_id() { return random_hex(4); }
std::string new_install_id() { return random_hex(16); }

std::string ClientErrorReport::to_json() const {
  OrderedJson j = common_fields(*this);
  j["source"] = source;
  j["message"] = message;
  j["occurred_at"] = occurred_at;
  return compact(j);
}

std::string FeedbackReport::to_json() const {
  OrderedJson j = common_fields(*this);
  j["category"] = category;
  j["message"] = message;
  j["contact"] = contact ? OrderedJson(*contact) : OrderedJson(nullptr);
  j["occurred_at"] = occurred_at;
  return compact(j);
}

ClientErrorReport build_client_error_report(std::string_view install_id,
                                            std::string_view app_version, std::string_view source,
                                            std::string_view message, Clock& clock) {
  auto r = new_report<ClientErrorReport>(install_id, app_version);
  r.source = redact(source);
  r.message = redact(message);
  r.occurred_at = rfc3339_utc(clock.now());
  return r;
}

FeedbackReport build_feedback_report(std::string_view install_id, std::string_view app_version,
                                     std::string_view category, std::string_view message,
                                     std::optional<std::string_view> contact, Clock& clock) {
  auto r = new_report<FeedbackReport>(install_id, app_version);
  r.category = std::string(category);
  r.message = redact(message);
  if (contact) {
    const std::string_view trimmed = trim(*contact);
    if (!trimmed.empty()) r.contact = utf8_prefix(trimmed, kContactMaxChars);
  }
  r.occurred_at = rfc3339_utc(clock.now());
  return r;
}

}  // namespace morvik::core::report
