#include "brokers/okx/orders.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "brokers/okx/client.h"
#include "brokers/okx/envelope.h"

namespace morvik::brokers::okx {
namespace {

constexpr std::string_view kOrderPath = "/api/v5/trade/order";
constexpr std::string_view kRunIdScheme = "sha256:";
constexpr size_t kPrefixRunIdChars = 12;

// Exchange codes that name the exchange's own trouble rather than anything about the order: the
// request may have reached the matching engine before the trouble, so the order may stand. They
// say so whatever the status and wherever they stand (the reply's "code" or the order's "sCode").
//   50001 "Service temporarily unavailable" (503)
//   50004 "Endpoint request timeout (does not mean that the request was successful or failed)"
//   50005 "API is offline or unavailable" (410)
//   50013 "Systems are busy" (200)
//   50026 "System error" (500)
//   51149 "Order timed out"
// Every other code refuses the request or the order itself (its shape, the key, the account, the
// balance, the instrument, the rate limit 50011 that the gateway answers before the request goes
// on) and means the order was not taken.
constexpr std::string_view kOutcomeUnknownCodes[] = {"50001", "50004", "50005",
                                                     "50013", "50026", "51149"};

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool outcome_unknown_code(std::string_view code) {
  for (std::string_view unknown : kOutcomeUnknownCodes)
    if (code == unknown) return true;
  return false;
}

}  // namespace

std::string take_ascii_alnum(std::string_view text, size_t n) {
  std::string out;
  for (char c : text) {
    if (out.size() == n) break;
    if (is_alnum(c)) out.push_back(c);
  }
  return out;
}

std::string client_order_id_prefix(std::string_view run_id) {
  while (run_id.starts_with(kRunIdScheme)) run_id.remove_prefix(kRunIdScheme.size());
  return fmt::format("mv{}", take_ascii_alnum(run_id, kPrefixRunIdChars));
}

std::string client_order_id(std::string_view prefix, uint32_t counter, uint32_t time_stamp,
                            uint32_t attempt) {
  if (attempt <= 1) return fmt::format("{}{:02}{:06}", prefix, counter, time_stamp);
  return fmt::format("{}{:02}{:06}r{}", prefix, counter, time_stamp, attempt);
}

uint32_t client_order_time_stamp(UtcTime now) {
  const int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t remainder = ((seconds % 1'000'000) + 1'000'000) % 1'000'000;
  return static_cast<uint32_t>(remainder);
}

void sleep_unless_zero(Sleeper& sleeper, std::chrono::milliseconds duration) {
  if (duration <= std::chrono::milliseconds::zero()) return;
  sleeper.sleep(duration);
}

std::expected<std::string, OkxError> market_order_body(std::string_view inst_id,
                                                       std::string_view side,
                                                       const Decimal& quantity,
                                                       std::string_view client_order_id) {
  Json body = Json::object();  // members kept sorted by name, in byte order
  body["clOrdId"] = std::string(client_order_id);
  body["instId"] = std::string(inst_id);
  body["ordType"] = "market";
  body["side"] = std::string(side);
  body["sz"] = decimal_text(quantity);
  body["tdMode"] = "cash";
  // A market buy's size counts in the base currency (the stock token), not in USDT.
  if (side == "buy") body["tgtCcy"] = "base_ccy";
  try {
    return body.dump();
  } catch (const Json::exception& e) {  // text that is not UTF-8
    return std::unexpected(OkxError::format(fmt::format("주문 본문 직렬화: {}", e.what())));
  }
}

std::expected<std::string, OkxError> parse_order_reply(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed)
    return std::unexpected(
        OkxError::format(fmt::format("JSON 파싱: {}", utf8_lossy(parsed.error()))));
  const Json& reply = *parsed;
  const std::string code = string_member_or_empty(reply, "code");

  const Json* first = nullptr;
  if (reply.is_object()) {
    auto data = reply.find("data");
    if (data != reply.end() && data->is_array() && !data->empty()) first = &data->front();
  }
  if (first != nullptr) {
    const std::string s_code = string_member_or_empty(*first, "sCode");
    if (!s_code.empty() && s_code != "0")
      return std::unexpected(OkxError::api(s_code, string_member_or_empty(*first, "sMsg")));
  }
  if (code == "0") {
    if (first == nullptr) return std::unexpected(missing_order_data_error());
    return string_field(*first, "ordId");
  }
  return std::unexpected(OkxError::api(code, string_member_or_empty(reply, "msg")));
}

bool is_definite_refusal(const OkxError& error) {
  if (const auto* api = error.get<OkxError::Api>())
    return !api->code.empty() && !outcome_unknown_code(api->code);
  if (const auto* http = error.get<OkxError::Http>()) {
    if (http->status < 400 || http->status > 499) return false;
    for (std::string_view unknown : kOutcomeUnknownCodes)
      if (http->body.find(fmt::format("\"{}\"", unknown)) != std::string::npos) return false;
    return true;
  }
  return false;  // transport failure, time-out, unreadable reply, accepted without an order id
}

std::expected<std::string, OkxError> OkxClient::place_market_order(
    const ApiCredentials& credentials, std::string_view inst_id, std::string_view side,
    const Decimal& quantity, std::string_view client_order_id) {
  auto body = market_order_body(inst_id, side, quantity, client_order_id);
  if (!body) return std::unexpected(std::move(body.error()));
  auto reply = signed_request(HttpMethod::Post, kOrderPath, std::nullopt, *body, credentials);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return parse_order_reply(*reply);
}

void OkxClient::pause_before_order() {
  transport_->prepare_post();
  sleep_unless_zero(sleeper(), pacing_.order_pause);
}

IntentOutcome OkxClient::wait_for_fill(const ApiCredentials& credentials, std::string_view inst_id,
                                       std::string_view ord_id) {
  for (uint32_t poll = 0; poll < pacing_.max_polls; ++poll) {
    if (poll > 0) sleep_unless_zero(sleeper(), pacing_.poll_interval);
    auto state = order_state(credentials, inst_id, ord_id);
    if (!state) continue;  // read again at the next poll
    if (*state == OrderState::Filled) return IntentOutcome::of(IntentOutcome::Kind::Filled);
    if (*state == OrderState::Canceled) return IntentOutcome::failed("주문이 취소됨");
  }
  return IntentOutcome::of(IntentOutcome::Kind::Unconfirmed);
}

}  // namespace morvik::brokers::okx
