#pragma once

#include <set>
#include <string>
#include <string_view>

namespace quorvin::bluez {

// What bluetoothd asks an org.bluez.Agent1, one value per method that expects an answer.
enum class AgentQuestion {
  Authorization,         // RequestAuthorization: a Just Works pairing, confirmed without a number
  Confirmation,          // RequestConfirmation: a number shown on both sides, to compare
  Passkey,               // RequestPasskey: a number to type in
  PinCode,               // RequestPinCode: a BR/EDR PIN to type in
  DisplayPinCode,        // DisplayPinCode: a PIN to show
  ServiceAuthorization,  // AuthorizeService: a device connecting to a profile of this computer
};

struct AgentAnswer {
  bool accepted = false;
  std::string_view error_name;  // when refused: org.bluez.Error.Rejected or .Canceled
  std::string_view message;
};

// The bridge's agent answers for the bridge's own pairing only. bluetoothd asks the first
// registered agent about every pairing on the machine that no default agent claims (agent_get
// in src/agent.c), so anything but a Just Works pairing with the phone this bridge is linked or
// linking to is refused: another device, the same phone seen from another adapter (another
// object path), and any question while the bridge holds no phone.
//
// `pairing_with` holds the Device1 object paths of the phones the bridge is linked or linking
// to.
AgentAnswer answer_agent_question(AgentQuestion question, std::string_view device_path,
                                  const std::set<std::string, std::less<>>& pairing_with);

}  // namespace quorvin::bluez
