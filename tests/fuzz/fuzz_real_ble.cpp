// A session against the real backend over the fake central, where the input decides the
// requests, the central's failures and delays, and what the phones do meanwhile: notify, end
// their streams, drop their links, move their characteristics, stop advertising. Whatever
// happens, every answer must be a well-formed frame with a known code that agrees with the
// connection the answers imply, and every push must come from a phone the backend connected.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "central/fake_central.h"
#include "fuzz/fuzz_check.h"
#include "protocol/allowlist.h"
#include "protocol/base64.h"
#include "protocol/dispatch.h"
#include "protocol/json/response_writer.h"
#include "realble/real_ble.h"
#include "support/json_check.h"

namespace {

using quorvin::fuzzing::require;
using quorvin::testing_support::JsonScanner;

const quorvin::Uuid128 kService = quorvin::parse_uuid(quorvin::SERVICE_UUID).value();
const quorvin::Uuid128 kOther = quorvin::parse_uuid("0000180f-0000-1000-8000-00805f9b34fb").value();
const char* const kDeviceIds[] = {"phone-A", "phone-B", "watch", "nobody"};
const char* const kUuids[] = {
    "ae55be01-c0de-e5c1-b1e1-0000000000c1",
    "ae55be01-c0de-e5c1-b1e1-0000000000c2",
    "ae55be01-c0de-e5c1-b1e1-0000000000d1",
    "AE55BE01-C0DE-E5C1-B1E1-0000000000B2",
};

quorvin::Uuid128 char_uuid(std::string_view text) { return quorvin::parse_uuid(text).value(); }

// Reads the input a byte at a time; past its end every byte is zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Pushes {
  std::mutex mutex;
  std::vector<std::string> frames;
};

class Session {
 public:
  Session() {
    auto central = std::make_unique<quorvin::FakeCentral>();
    central_ = central.get();
    auto& adapter = central->add_adapter("hci0");
    for (const char* id : {"phone-A", "phone-B", "watch"}) {
      auto& peripheral = adapter.add_peripheral(id);
      const bool quorvin = std::string_view(id) != "watch";
      peripheral.set_properties(quorvin::PeripheralProperties{{quorvin ? kService : kOther}, id, -60});
      for (const char* uuid : {kUuids[0], kUuids[1], kUuids[2]}) {
        peripheral.add_characteristic(quorvin ? kService : kOther, char_uuid(uuid), 0x1e, {1, 2, 3});
      }
      peripherals_.push_back(&peripheral);
    }
    backend_ = std::move(quorvin::RealBle::create(std::move(central), {std::chrono::nanoseconds(0)}).value());
    backend_->set_notifier(quorvin::make_notifier(
        [this](std::string_view device_id, std::string_view uuid, std::span<const std::uint8_t> value) {
          const auto push = quorvin::serialize_response(quorvin::notify_reply({device_id, uuid, value}));
          require(push.has_value(), "every push serialises", uuid);
          std::lock_guard lock(pushes_.mutex);
          pushes_.frames.push_back(*push);
        }));
  }

  void step(Input& input) {
    const std::uint8_t op = input.next();
    switch (op % 13) {
      case 0: return ask(R"({"id":"s","type":"scan"})", "scan");
      case 1: return ask(R"({"id":"c","type":"connect","deviceId":")" + device(input) + "\"}", "connect");
      case 2: return ask(R"({"id":"r","type":"read","deviceId":"d","uuid":")" + uuid(input) + "\"}", "read");
      case 3: {
        const std::string with = (op & 0x80) ? R"(,"withResponse":false)" : "";
        return ask(
            R"({"id":"w","type":"write","deviceId":"d","uuid":")" + uuid(input) + R"(","valueB64":"aGk=")" + with + "}",
            "write");
      }
      case 4: return ask(R"({"id":"u","type":"subscribe","deviceId":"d","uuid":")" + uuid(input) + "\"}", "subscribe");
      case 5: return ask(R"({"id":"x","type":"disconnect","deviceId":"d"})", "disconnect");
      case 6: return ask(R"({"id":"t","type":"status"})", "status");
      case 7: {
        const auto call = static_cast<quorvin::FakeCall>(input.next() % 13);
        const auto kind = static_cast<quorvin::BleFailureKind>(input.next() % 12);
        const bool delayed = input.next() & 1;
        quorvin::FakeScript script;
        if (!delayed) script.failure = quorvin::BleFailure{kind, "detail", std::chrono::milliseconds(5)};
        if (delayed) script.delay = std::chrono::microseconds(100);
        central_->scripts().add(call, script);
        return;
      }
      case 8: {
        auto* phone = peripherals_[input.next() % 3];
        phone->notify(char_uuid(kUuids[input.next() % 3]), {op});
        return;
      }
      case 9: return peripherals_[input.next() % 3]->end_stream();
      case 10: return peripherals_[input.next() % 3]->set_connected(false);
      case 11: {
        auto* peripheral = peripherals_[input.next() % 3];
        if (op & 0x80) {
          peripheral->set_properties(std::nullopt);
        } else {
          peripheral->set_properties(quorvin::PeripheralProperties{{kService}, std::nullopt, std::nullopt});
        }
        return;
      }
      case 12: return peripherals_[input.next() % 3]->move_characteristics();
    }
  }

  void finish() {
    (void)backend_->disconnect();
    backend_.reset();
    std::lock_guard lock(pushes_.mutex);
    for (const std::string& push : pushes_.frames) {
      require(JsonScanner::problem(push).empty(), "every push is well-formed JSON", push);
      auto members = JsonScanner::object_members(push);
      require(members.has_value(), "a push is an object", push);
      std::optional<std::string> device;
      for (const auto& [name, raw] : *members) {
        if (name == "deviceId") device = JsonScanner::string_literal(raw);
      }
      require(device && connected_ids_.contains(*device), "a push names a phone the backend connected", push);
    }
  }

 private:
  static std::string device(Input& input) { return kDeviceIds[input.next() % 4]; }
  static std::string uuid(Input& input) { return kUuids[input.next() % 4]; }

  void ask(const std::string& body, std::string_view type) {
    const auto answer = quorvin::serialize_response(quorvin::dispatch_frame(*backend_, body));
    require(answer.has_value(), "every answer serialises", body);
    require(JsonScanner::problem(*answer).empty(), "every answer is well-formed JSON", *answer);
    const bool ok = answer->find(R"("ok":true)") != std::string::npos;
    std::string code;
    if (const auto at = answer->find(R"("code":")"); at != std::string::npos) {
      code = answer->substr(at + 8, answer->find('"', at + 8) - at - 8);
    }
    require(ok != !code.empty(), "a failure and only a failure carries a code", *answer);
    require(code != "bad-json" && code != "missing-arg" && code != "uuid-not-allowed" && code != "bad-base64" &&
                code != "ble-powered-off" && code != "caller-not-allowed" && code != "unknown-op",
            "only Bluetooth outcomes here", *answer);

    const bool our_not_connected = answer->find("connect to a device first") != std::string::npos;
    require(our_not_connected == (!connected_ && (type == "read" || type == "write" || type == "subscribe")),
            "not-connected exactly when no phone is connected", *answer);
    if (type == "disconnect" || type == "status") require(ok, "status and disconnect always succeed", *answer);
    if (ok && type == "connect") {
      const auto id = body.substr(body.find("deviceId") + 11, body.rfind('"') - body.find("deviceId") - 11);
      connected_ = true;
      connected_ids_.insert(id);
    }
    if (type == "disconnect") connected_ = false;
    if (connected_ && (type == "read" || type == "write" || type == "subscribe")) {
      const bool missing = body.find("0000000000B2") != std::string::npos;
      require((code == "char-not-found") == missing, "char-not-found exactly for a characteristic not on the phone",
              *answer);
    }
  }

  quorvin::FakeCentral* central_ = nullptr;
  std::vector<quorvin::FakePeripheral*> peripherals_;
  std::unique_ptr<quorvin::RealBle> backend_;
  Pushes pushes_;
  bool connected_ = false;
  std::set<std::string, std::less<>> connected_ids_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  Session session;
  for (int steps = 0; !input.empty() && steps < 200; ++steps) session.step(input);
  session.finish();
  return 0;
}
