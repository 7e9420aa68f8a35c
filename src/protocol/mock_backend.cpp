#include "protocol/mock_backend.h"

#include "protocol/allowlist.h"

namespace quorvin {
namespace {

// A write to the first characteristic also sets the second (the phone "answers" there).
constexpr std::pair<std::string_view, std::string_view> kEchoes[] = {
    {"ae55be01-c0de-e5c1-b1e1-000000000010", "ae55be01-c0de-e5c1-b1e1-000000000011"},
    {"ae55be01-c0de-e5c1-b1e1-0000000000d1", "ae55be01-c0de-e5c1-b1e1-000000000011"},
    {"ae55be01-c0de-e5c1-b1e1-0000000000a1", "ae55be01-c0de-e5c1-b1e1-0000000000a2"},
    {"ae55be01-c0de-e5c1-b1e1-0000000000b1", "ae55be01-c0de-e5c1-b1e1-0000000000b2"},
    {"ae55be01-c0de-e5c1-b1e1-0000000000c1", "ae55be01-c0de-e5c1-b1e1-0000000000c2"},
};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

auto not_connected() { return op_failure(ErrorCode::NotConnected, "connect to a device first"); }

Unexpected<OpError> fail(const MockFailures::Failure& failure, std::string_view uuid = {}) {
  return Unexpected<OpError>{failure(uuid)};
}

}  // namespace

bool MockBackend::status() { return failures_.powered; }

OpResult<std::vector<DeviceEntry>> MockBackend::scan() {
  if (failures_.scan) return fail(failures_.scan);
  return std::vector<DeviceEntry>{
      DeviceEntry{std::string(MOCK_DEVICE_ID), std::string(MOCK_DEVICE_NAME), MOCK_RSSI},
  };
}

OpResult<std::vector<std::string>> MockBackend::connect(std::string_view device_id) {
  if (failures_.connect) return fail(failures_.connect);
  connected_device_ = std::string(device_id);
  values_[std::string(MOCK_NAME_CHAR)] = bytes_of(MOCK_DEVICE_NAME);
  return std::vector<std::string>(CHAR_ALLOWLIST.begin(), CHAR_ALLOWLIST.end());
}

OpResult<void> MockBackend::disconnect() {
  connected_device_.reset();
  subscriptions_.clear();
  return {};
}

OpResult<void> MockBackend::subscribe(std::string_view, std::string_view uuid) {
  if (!connected_device_) return not_connected();
  if (failures_.subscribe) return fail(failures_.subscribe, uuid);
  subscriptions_.emplace(uuid);
  if (const auto stored = values_.find(uuid); stored != values_.end() && !stored->second.empty()) {
    notify(uuid, stored->second);
  }
  return {};
}

OpResult<Bytes> MockBackend::read(std::string_view, std::string_view uuid) {
  if (!connected_device_) return not_connected();
  if (failures_.read) return fail(failures_.read, uuid);
  const auto stored = values_.find(uuid);
  return stored == values_.end() ? Bytes{} : stored->second;
}

OpResult<void> MockBackend::write(std::string_view, std::string_view uuid, std::span<const std::uint8_t> value,
                                  bool /*with_response: a simulated write always completes*/) {
  if (!connected_device_) return not_connected();
  if (failures_.write) return fail(failures_.write, uuid);
  values_[std::string(uuid)] = Bytes(value.begin(), value.end());
  for (const auto& [written, echo] : kEchoes) {
    if (uuid != written) continue;
    Bytes response = bytes_of(MOCK_RESP_PREFIX);
    response.insert(response.end(), value.begin(), value.end());
    const Bytes& stored = values_[std::string(echo)] = std::move(response);
    if (subscriptions_.contains(echo)) notify(echo, stored);
    break;
  }
  return {};
}

void MockBackend::set_notifier(Notifier notifier) { notifier_ = std::move(notifier); }

void MockBackend::notify(std::string_view uuid, std::span<const std::uint8_t> value) {
  if (notifier_) (*notifier_)(*connected_device_, uuid, value);
}

}  // namespace quorvin
