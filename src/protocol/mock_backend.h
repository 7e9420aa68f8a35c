#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "protocol/backend.h"

namespace quorvin {

inline constexpr std::string_view MOCK_DEVICE_ID = "mock-phone-0001";
inline constexpr std::string_view MOCK_DEVICE_NAME = "Quorvin (mock)";
inline constexpr std::int32_t MOCK_RSSI = -42;
inline constexpr std::string_view MOCK_RESP_PREFIX = "MOCK-RESP:";
inline constexpr std::string_view MOCK_NAME_CHAR = "ae55be01-c0de-e5c1-b1e1-000000000020";

// Answers the simulated phone gives instead of doing an operation, so that an extension's error
// handling can be tried without a phone. A set failure gives the answer, from the request's
// lower-case uuid (empty for scan and connect), where the real backend would ask Bluetooth:
// subscribe, read and write still answer "connect to a device first" while nothing is connected.
// A failed operation changes nothing.
struct MockFailures {
  using Failure = std::function<OpError(std::string_view uuid)>;
  Failure scan;
  Failure connect;
  Failure subscribe;
  Failure read;
  Failure write;
  bool powered = true;  // what status answers
};

// A simulated phone held in memory: one device, stored values, echoes from certain
// characteristics to their partners, and pushes for subscribed characteristics, made
// synchronously from inside the operation that causes them.
class MockBackend final : public Backend {
 public:
  MockBackend() = default;
  explicit MockBackend(MockFailures failures) : failures_(std::move(failures)) {}

  bool status() override;
  OpResult<std::vector<DeviceEntry>> scan() override;
  OpResult<std::vector<std::string>> connect(std::string_view device_id) override;
  OpResult<void> disconnect() override;
  OpResult<void> subscribe(std::string_view device_id, std::string_view uuid) override;
  OpResult<Bytes> read(std::string_view device_id, std::string_view uuid) override;
  OpResult<void> write(std::string_view device_id, std::string_view uuid, std::span<const std::uint8_t> value,
                       bool with_response) override;
  void set_notifier(Notifier notifier) override;

 private:
  void notify(std::string_view uuid, std::span<const std::uint8_t> value);

  MockFailures failures_;
  std::optional<std::string> connected_device_;
  std::map<std::string, Bytes, std::less<>> values_;
  std::set<std::string, std::less<>> subscriptions_;
  Notifier notifier_;
};

}  // namespace quorvin
