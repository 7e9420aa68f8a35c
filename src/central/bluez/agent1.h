#pragma once

#include <functional>
#include <set>
#include <string>

namespace quorvin::bluez {

class DbusConnection;

inline constexpr const char* AGENT1 = "org.bluez.Agent1";
inline constexpr const char* AGENT_MANAGER1 = "org.bluez.AgentManager1";
inline constexpr const char* AGENT_MANAGER_PATH = "/org/bluez";
// The bridge's own agent object on its bus connection.
inline constexpr const char* BRIDGE_AGENT_PATH = "/app/quorvin/ble_bridge/agent";
// Just Works only: the adapters' IO capability stays what bluetoothd gives them without any
// agent (adapter_set_io_capability in src/adapter.c turns "none" into NoInputNoOutput), so
// registering changes no other pairing on the machine, and no key is ever stored as
// authenticated (MITM-protected) when nobody compared a number.
inline constexpr const char* BRIDGE_AGENT_CAPABILITY = "NoInputNoOutput";

// The bridge's org.bluez.Agent1: it lets bluetoothd complete the pairing a phone asks for when
// the desktop runs no agent of its own (src/device.c new_auth: "No agent available", and the
// pairing fails), and answers for nothing else (answer_agent_question).
//
// Registered with AgentManager1.RegisterAgent, never RequestDefaultAgent: a desktop agent that
// asks to be the default one keeps every dialog. bluetoothd still puts the first agent
// registered at the head of its list of default agents (agent_create in src/agent.c), which is
// why every other question is refused. Registered again when bluetoothd comes back (it forgets
// its agents with its process); unregistered as the central closes.
//
// D-Bus thread only. `pairing_with` gives the device object paths the central is linked or
// linking to, asked at each question.
class PairingAgent {
 public:
  explicit PairingAgent(std::function<std::set<std::string, std::less<>>()> pairing_with)
      : pairing_with_(std::move(pairing_with)) {}

  // Exports the agent object and registers it.
  void start(DbusConnection& bus);
  // bluetoothd took its bus name again: nothing of the old registration is left there.
  void bluez_back(DbusConnection& bus);
  // The connection is closing: gives the registration back.
  void stop(DbusConnection& bus);

  bool registered() const { return registered_; }

 private:
  void register_agent(DbusConnection& bus);

  std::function<std::set<std::string, std::less<>>()> pairing_with_;
  bool exported_ = false;
  bool registered_ = false;
};

}  // namespace quorvin::bluez
