#include "main/self_test.h"

#include <memory>
#include <mutex>

#include "protocol/dispatch.h"
#include "protocol/json/response_writer.h"
#include "protocol/json/utf8.h"

namespace quorvin {
namespace {

constexpr std::string_view kRequests[] = {
    R"({"id":"t1","type":"status"})",
    R"({"id":"t2","type":"scan"})",
    R"({"id":"t3","type":"connect","deviceId":"mock-phone-0001"})",
    R"({"id":"t4","type":"subscribe","deviceId":"mock-phone-0001","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})",
    R"({"id":"t5","type":"write","deviceId":"mock-phone-0001","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c1","valueB64":"aGVsbG8="})",
    R"({"id":"t6","type":"read","deviceId":"mock-phone-0001","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})",
};

struct CapturedNotification {
  std::string uuid;
  std::string value;  // the bytes as UTF-8, each invalid sequence shown as U+FFFD
};

struct CapturedList {
  std::mutex mutex;
  std::vector<CapturedNotification> entries;
};

}  // namespace

std::string SelfTestReport::verdict_line() const {
  if (passed()) {
    return "self-test OK (mock: scan\u2192connect\u2192subscribe\u2192write\u2192read, 6/6 ops + notify-push 1/1)";
  }
  return std::string("self-test FAILED (ops_ok=") + (ops_ok ? "true" : "false") +
         ", notify_ok=" + (notify_ok ? "true" : "false") + ")";
}

SelfTestReport run_self_test(Backend& backend) {
  auto captured = std::make_shared<CapturedList>();
  backend.set_notifier(
      make_notifier([captured](std::string_view, std::string_view uuid, std::span<const std::uint8_t> value) {
        CapturedNotification entry{
            std::string(uuid), utf8_lossy(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()))};
        std::lock_guard lock(captured->mutex);
        captured->entries.push_back(std::move(entry));
      }));

  SelfTestReport report;
  for (const std::string_view body : kRequests) {
    const Response reply = dispatch_frame(backend, body);
    if (!reply.ok) report.ops_ok = false;
    report.output_lines.push_back(serialize_response(reply).value_or(std::string(SERIALIZE_FAILED_REPLY)));
  }

  std::vector<CapturedNotification> entries;
  {
    std::lock_guard lock(captured->mutex);
    entries = captured->entries;
  }
  for (const CapturedNotification& entry : entries) {
    report.output_lines.push_back(R"({"type":"notify","uuid":")" + entry.uuid + R"(","value":")" + entry.value + "\"}");
    if (entry.uuid.ends_with("00c2") && entry.value == "MOCK-RESP:hello") report.notify_ok = true;
  }
  return report;
}

}  // namespace quorvin
