#include "central/bluez/agent1.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "central/bluez/dbus_connection.h"
#include "central/bluez/pairing_policy.h"

namespace quorvin::bluez {
namespace {

constexpr std::string_view ALREADY_EXISTS = "org.bluez.Error.AlreadyExists";

void reply(sdbus::MethodCall& call, const AgentAnswer& answer) {
  try {
    if (answer.accepted) {
      call.createReply().send();
    } else {
      call.createErrorReply(sdbus::Error(std::string(answer.error_name), std::string(answer.message))).send();
    }
  } catch (const std::exception&) {
    // bluetoothd gave up on the question (its 60-second limit, src/agent.c REQUEST_TIMEOUT).
  }
}

}  // namespace

void PairingAgent::start(DbusConnection& bus) {
  auto question = [this](AgentQuestion kind) {
    return [this, kind](sdbus::MethodCall& call) {
      sdbus::ObjectPath device;
      try {
        call >> device;
      } catch (const std::exception&) {
        reply(call, AgentAnswer{false, "org.bluez.Error.Rejected", "unexpected arguments"});
        return;
      }
      reply(call, answer_agent_question(kind, std::string(device), pairing_with_()));
    };
  };
  auto nothing_to_do = [](sdbus::MethodCall& call) { reply(call, AgentAnswer{true, {}, {}}); };
  std::vector<ExportedMethod> methods{
      {"RequestAuthorization", "o", "", question(AgentQuestion::Authorization)},
      {"RequestConfirmation", "ou", "", question(AgentQuestion::Confirmation)},
      {"RequestPasskey", "o", "u", question(AgentQuestion::Passkey)},
      {"RequestPinCode", "o", "s", question(AgentQuestion::PinCode)},
      {"DisplayPinCode", "os", "", question(AgentQuestion::DisplayPinCode)},
      {"AuthorizeService", "os", "", question(AgentQuestion::ServiceAuthorization)},
      // bluetoothd sends DisplayPasskey without waiting for an answer (agent_display_passkey),
      // Cancel when it drops a question (every question is answered at once here), and Release
      // when it lets the agent go (on its way out).
      {"DisplayPasskey", "ouq", "", nothing_to_do},
      {"Cancel", "", "", nothing_to_do},
      {"Release", "", "",
       [this](sdbus::MethodCall& call) {
         registered_ = false;
         reply(call, AgentAnswer{true, {}, {}});
       }},
  };
  exported_ = bus.export_object(BRIDGE_AGENT_PATH, AGENT1, std::move(methods));
  register_agent(bus);
}

void PairingAgent::bluez_back(DbusConnection& bus) {
  registered_ = false;
  // bluetoothd takes its bus name before it sets its agent manager up, but it reads no call
  // before its main loop runs, by then both are there (main in src/main.c).
  register_agent(bus);
}

void PairingAgent::register_agent(DbusConnection& bus) {
  if (!exported_) return;
  DbusCall call{AGENT_MANAGER_PATH, AGENT_MANAGER1, "RegisterAgent", std::chrono::seconds(25),
                [](sdbus::MethodCall& message) {
                  message << sdbus::ObjectPath(BRIDGE_AGENT_PATH) << std::string(BRIDGE_AGENT_CAPABILITY);
                }};
  bus.send(std::move(call), [this](sdbus::MethodReply*, const DbusErrorInfo* error) {
    // AlreadyExists: this connection's agent is registered already (register_agent).
    registered_ = error == nullptr || error->name == ALREADY_EXISTS;
  });
}

void PairingAgent::stop(DbusConnection& bus) {
  // Also when its answer has not come yet; bluetoothd would drop it with the connection anyway.
  if (!exported_) return;
  registered_ = false;
  bus.send_without_reply(DbusCall{AGENT_MANAGER_PATH, AGENT_MANAGER1, "UnregisterAgent", std::chrono::seconds(1),
                                  [](sdbus::MethodCall& message) { message << sdbus::ObjectPath(BRIDGE_AGENT_PATH); }});
}

}  // namespace quorvin::bluez
