#include "platform/credential_store_parts.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"

namespace morvik::platform {

namespace {

// The head's first line. It begins with a NUL byte, which no text this program stores begins with.
constexpr std::string_view kMarker("\0morvik-credential-parts/1\n", 27);
constexpr size_t kIdChars = 16;  // 8 random bytes in hexadecimal
constexpr char kSlots[] = {'a', 'b'};

CredentialStoreError store_error(std::string message) {
  return CredentialStoreError{CredentialStoreError::Kind::Unavailable, std::move(message)};
}

CredentialStoreError damaged(std::string_view why) {
  return store_error(fmt::format("나뉘어 저장된 값이 온전하지 않음({}) — 다시 저장해야 함", why));
}

// A text that holds a secret while it is put together, wiped however that ends.
struct Wiped {
  std::string text;
  ~Wiped() { wipe(text); }
};

// What the head says of a parted value.
struct Head {
  char slot = 'a';
  size_t count = 0;   // entries in all, the head included
  size_t length = 0;  // bytes of the whole value
  std::string id;
  std::string_view first;  // the first part, inside the head's text
};

std::optional<size_t> parse_number(std::string_view text) {
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The head of a parted value, nothing for a value stored whole, or the error of a head that
// cannot be read.
std::expected<std::optional<Head>, CredentialStoreError> parse_head(std::string_view text) {
  if (!text.starts_with(kMarker)) return std::optional<Head>();
  text.remove_prefix(kMarker.size());
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::unexpected(damaged("머리 정보가 끝나지 않음"));
  std::vector<std::string_view> fields;
  for (std::string_view line = text.substr(0, end); !line.empty();) {
    const size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  Head head;
  if (fields.size() != 4 || fields[0].size() != 1 ||
      (fields[0][0] != kSlots[0] && fields[0][0] != kSlots[1]) || fields[3].size() != kIdChars)
    return std::unexpected(damaged("머리 정보를 읽을 수 없음"));
  auto count = parse_number(fields[1]);
  auto length = parse_number(fields[2]);
  if (!count || *count < 1 || *count > kMaxCredentialParts || !length)
    return std::unexpected(damaged("머리 정보를 읽을 수 없음"));
  head.slot = fields[0][0];
  head.count = *count;
  head.length = *length;
  head.id = std::string(fields[3]);
  head.first = text.substr(end + 1);
  return std::optional<Head>(std::move(head));
}

std::string part_service(std::string_view service, char slot, size_t index) {
  return fmt::format("{}.part-{}{}", service, slot, index);
}

class PartedEntry final : public CredentialEntry {
 public:
  PartedEntry(std::shared_ptr<CredentialStore> single, size_t max_entry_bytes,
              std::unique_ptr<CredentialEntry> head, std::string service, std::string name)
      : single_(std::move(single)),
        max_entry_bytes_(max_entry_bytes),
        head_(std::move(head)),
        service_(std::move(service)),
        name_(std::move(name)) {}

  std::expected<std::optional<SecretString>, CredentialStoreError> read() const override {
    auto stored = head_->read();
    if (!stored || !stored->has_value()) return stored;
    auto head = parse_head((*stored)->view());
    if (!head) return std::unexpected(head.error());
    if (!head->has_value()) return stored;  // stored whole
    const Head& h = **head;
    Wiped out;
    out.text.reserve(h.length);
    out.text.append(h.first);
    for (size_t i = 1; i < h.count && out.text.size() <= h.length; ++i) {
      auto entry = part(h.slot, i);
      if (!entry) return std::unexpected(entry.error());
      auto piece = (*entry)->read();
      if (!piece) return std::unexpected(piece.error());
      if (!piece->has_value())
        return std::unexpected(damaged(fmt::format("{}번째 조각이 없음", i + 1)));
      std::string_view text = (*piece)->view();
      if (text.size() < kIdChars + 1 || text.substr(0, kIdChars) != h.id || text[kIdChars] != '\n')
        return std::unexpected(damaged(fmt::format("{}번째 조각이 다른 값의 것", i + 1)));
      out.text.append(text.substr(kIdChars + 1));
    }
    if (out.text.size() != h.length) return std::unexpected(damaged("조각의 길이가 맞지 않음"));
    return std::optional<SecretString>(SecretString(std::move(out.text)));
  }

  std::expected<void, CredentialStoreError> write(std::string_view value) override {
    if (value.size() <= max_entry_bytes_ && !value.starts_with(kMarker)) {
      if (auto written = head_->write(value); !written) return written;
      for (char slot : kSlots) (void)sweep(slot, 1);
      return {};
    }

    // The slot the value stored now does not use.
    auto stored = head_->read();
    if (!stored) return std::unexpected(stored.error());
    char slot = kSlots[0];
    if (stored->has_value()) {
      auto old = parse_head((*stored)->view());
      if (old && old->has_value() && (**old).slot == kSlots[0]) slot = kSlots[1];
    }

    const std::string id = random_hex(kIdChars / 2);
    auto header = [&](size_t count) {
      return fmt::format("{}{} {} {} {}\n", kMarker, slot, count, value.size(), id);
    };
    static_assert(kMaxCredentialParts < 10, "the count in the head is one digit");
    const size_t header_bytes = header(1).size();
    const size_t part_room = max_entry_bytes_ - std::min(max_entry_bytes_, kIdChars + 1);
    const size_t first_room = max_entry_bytes_ - std::min(max_entry_bytes_, header_bytes);
    const size_t longest = first_room + (kMaxCredentialParts - 1) * part_room;
    if (value.size() > longest || part_room == 0)
      return std::unexpected(store_error(
          fmt::format("값이 너무 김: {}바이트 (이 저장소는 한 항목에 {}바이트까지 저장)",
                      value.size(), longest)));
    const size_t first = std::min(value.size(), first_room);
    const size_t count = 1 + (value.size() - first + part_room - 1) / part_room;

    for (size_t i = 1; i < count; ++i) {
      const size_t at = first + (i - 1) * part_room;
      SecretString text(fmt::format("{}\n{}", id, value.substr(at, part_room)));
      auto entry = part(slot, i);
      auto written =
          entry ? (*entry)->write(text.view())
                : std::expected<void, CredentialStoreError>(std::unexpected(entry.error()));
      if (!written) {
        (void)sweep(slot, 1);
        return written;
      }
    }
    Wiped head_text{header(count)};
    head_text.text.append(value.substr(0, first));
    if (auto written = head_->write(head_text.text); !written) {
      (void)sweep(slot, 1);
      return written;
    }
    // Parts of earlier values: not read any more, deleted where they can be.
    (void)sweep(slot, count);
    for (char other : kSlots)
      if (other != slot) (void)sweep(other, 1);
    return {};
  }

  std::expected<bool, CredentialStoreError> remove() override {
    // The head goes first: a refused delete of it leaves the value whole, and once it is gone
    // the value is, as its parts are read only through it. Parts that cannot be deleted now are
    // not read any more and go with the next write or delete, so the delete is done either way.
    auto removed = head_->remove();
    if (!removed) return removed;
    for (char slot : kSlots) (void)sweep(slot, 1);
    return removed;
  }

 private:
  std::expected<std::unique_ptr<CredentialEntry>, CredentialStoreError> part(char slot,
                                                                             size_t index) const {
    return single_->open(part_service(service_, slot, index), name_);
  }

  // Deletes the parts of `slot` from `from` on, the last first; the first failure is returned
  // after every part was tried.
  std::expected<void, CredentialStoreError> sweep(char slot, size_t from) const {
    std::expected<void, CredentialStoreError> result;
    for (size_t i = kMaxCredentialParts - 1; i >= from && i >= 1; --i) {
      auto entry = part(slot, i);
      auto removed =
          entry ? (*entry)->remove()
                : std::expected<bool, CredentialStoreError>(std::unexpected(entry.error()));
      if (!removed && result) result = std::unexpected(removed.error());
    }
    return result;
  }

  std::shared_ptr<CredentialStore> single_;
  size_t max_entry_bytes_;
  std::unique_ptr<CredentialEntry> head_;
  std::string service_;
  std::string name_;
};

class PartedStore final : public CredentialStore {
 public:
  PartedStore(std::shared_ptr<CredentialStore> single, size_t max_entry_bytes)
      : single_(std::move(single)), max_entry_bytes_(max_entry_bytes) {}

  std::expected<std::unique_ptr<CredentialEntry>, CredentialStoreError> open(
      std::string_view service, std::string_view name) override {
    auto head = single_->open(service, name);
    if (!head) return std::unexpected(head.error());
    return std::make_unique<PartedEntry>(single_, max_entry_bytes_, std::move(*head),
                                         std::string(service), std::string(name));
  }

 private:
  std::shared_ptr<CredentialStore> single_;
  size_t max_entry_bytes_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_parted_credential_store(
    std::shared_ptr<CredentialStore> single, size_t max_entry_bytes) {
  return std::make_unique<PartedStore>(std::move(single), max_entry_bytes);
}

}  // namespace morvik::platform
