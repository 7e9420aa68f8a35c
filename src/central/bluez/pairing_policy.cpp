#include "central/bluez/pairing_policy.h"

namespace quorvin::bluez {
namespace {

constexpr std::string_view REJECTED = "org.bluez.Error.Rejected";

}  // namespace

AgentAnswer answer_agent_question(AgentQuestion question, std::string_view device_path,
                                  const std::set<std::string, std::less<>>& pairing_with) {
  switch (question) {
    case AgentQuestion::Authorization:
      // device_confirm_passkey (src/device.c) asks this for a Just Works pairing that no
      // Device1.Pair call started, which is how the link's security is raised when the phone
      // answers a read with Insufficient Encryption (change_security in src/shared/att.c).
      if (pairing_with.contains(device_path)) return {true, {}, {}};
      return {false, REJECTED, "the Quorvin bridge pairs only with the phone it is connecting to"};
    case AgentQuestion::Confirmation:
      // Accepting a number nobody compared would store a key bluetoothd takes for one made
      // against a man in the middle.
      return {false, REJECTED, "the Quorvin bridge has no display to compare the number on"};
    case AgentQuestion::Passkey:
    case AgentQuestion::PinCode: return {false, REJECTED, "the Quorvin bridge has no keyboard to enter a code with"};
    case AgentQuestion::DisplayPinCode: return {false, REJECTED, "the Quorvin bridge has no display to show a code on"};
    case AgentQuestion::ServiceAuthorization:
      // Incoming profile connections are the desktop's to allow.
      return {false, REJECTED, "the Quorvin bridge authorizes no service"};
  }
  return {false, REJECTED, "the Quorvin bridge does not answer this"};
}

}  // namespace quorvin::bluez
