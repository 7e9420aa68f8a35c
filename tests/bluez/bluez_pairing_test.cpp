// What the bridge's pairing agent answers bluetoothd, and how the central tells a failed
// pairing from the failures it leaves behind.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "central/bluez/pairing_failure.h"
#include "central/bluez/pairing_policy.h"
#include "central/pairing_texts.h"
#include "support/ble_failure_print.h"

namespace quorvin::bluez {
namespace {

using namespace std::chrono_literals;

const std::string PHONE = "/org/bluez/hci0/dev_00_AA_01_01_00_01";
const std::set<std::string, std::less<>> LINKED_TO_PHONE{PHONE};

struct QuestionCase {
  const char* name;
  AgentQuestion question;
  std::string device;
  std::set<std::string, std::less<>> pairing_with;
  bool accepted;
};

TEST(PairingAgentAnswers, AllowOnlyAJustWorksPairingWithThePhoneTheBridgeIsLinkedOrLinkingTo) {
  const QuestionCase cases[] = {
      {"its phone, Just Works", AgentQuestion::Authorization, PHONE, LINKED_TO_PHONE, true},
      {"another device", AgentQuestion::Authorization, "/org/bluez/hci0/dev_11_22_33_44_55_66", LINKED_TO_PHONE, false},
      {"the same phone through another adapter", AgentQuestion::Authorization, "/org/bluez/hci1/dev_00_AA_01_01_00_01",
       LINKED_TO_PHONE, false},
      {"a device whose path only starts like the phone's", AgentQuestion::Authorization, PHONE + "_0", LINKED_TO_PHONE,
       false},
      {"its phone while the bridge holds none", AgentQuestion::Authorization, PHONE, {}, false},
      {"a number to compare, even for its phone", AgentQuestion::Confirmation, PHONE, LINKED_TO_PHONE, false},
      {"a passkey to type", AgentQuestion::Passkey, PHONE, LINKED_TO_PHONE, false},
      {"a PIN to type", AgentQuestion::PinCode, PHONE, LINKED_TO_PHONE, false},
      {"a PIN to show", AgentQuestion::DisplayPinCode, PHONE, LINKED_TO_PHONE, false},
      {"a profile connection of its phone", AgentQuestion::ServiceAuthorization, PHONE, LINKED_TO_PHONE, false},
  };
  for (const QuestionCase& c : cases) {
    const AgentAnswer answer = answer_agent_question(c.question, c.device, c.pairing_with);
    EXPECT_EQ(answer.accepted, c.accepted) << c.name;
    if (!answer.accepted) {
      EXPECT_EQ(answer.error_name, "org.bluez.Error.Rejected") << c.name;
      EXPECT_FALSE(answer.message.empty()) << c.name;
    }
  }
}

const BleFailure BEARER_LOST{BleFailureKind::RuntimeFailure, "Operation failed with ATT error: 0x0e", {}};

struct AftermathCase {
  const char* name;
  BleFailure failure;
  GattCallAftermath aftermath;
  std::optional<BleFailure> expected;
};

TEST(PairingFailureOfAGattCall, IsTheBearerLostWithTheLinkAndSaysWhichWayThePairingFailed) {
  const AftermathCase cases[] = {
      {"no bond: the phone refused",
       BEARER_LOST,
       {true, false, 120ms},
       BleFailure{BleFailureKind::OtherFailure, std::string(PAIRING_REFUSED_TEXT), {}}},
      {"no bond, just under the kernel's limit: still a refusal",
       BEARER_LOST,
       {true, false, 29'999ms},
       BleFailure{BleFailureKind::OtherFailure, std::string(PAIRING_REFUSED_TEXT), {}}},
      {"no bond, after the kernel's limit: nobody answered",
       BEARER_LOST,
       {true, false, 32s},
       BleFailure{BleFailureKind::TimedOut, std::string(PAIRING_TIMED_OUT_TEXT), 32s}},
      {"a bond: the phone wants an authenticated key",
       BEARER_LOST,
       {true, true, 80ms},
       BleFailure{BleFailureKind::OtherFailure, std::string(PAIRING_NEEDS_CODE_TEXT), {}}},
      {"the link stayed: the phone's own Unlikely Error", BEARER_LOST, {false, false, 80ms}, std::nullopt},
      {"another refusal",
       BleFailure{BleFailureKind::RuntimeFailure, "Operation failed with ATT error: 0x0f", {}},
       {true, false, 80ms},
       std::nullopt},
      {"not connected", BleFailure{BleFailureKind::PeripheralNotConnected, {}, {}}, {true, false, 80ms}, std::nullopt},
  };
  for (const AftermathCase& c : cases) {
    EXPECT_EQ(pairing_failure_of_gatt_call(c.failure, c.aftermath, 30s), c.expected) << c.name;
  }
}

TEST(PairingFailureOfAConnect, IsABondedPhoneWhoseLinkCameUpAndWentDuringTheConnect) {
  const BleFailure aborted{BleFailureKind::RuntimeFailure, "le-connection-abort-by-local", {}};
  const BleFailure forgotten{BleFailureKind::OtherFailure, std::string(PAIRING_FORGOTTEN_TEXT), {}};
  EXPECT_EQ(pairing_failure_of_connect(aborted, true, true), forgotten);
  EXPECT_EQ(pairing_failure_of_connect(aborted, false, true), std::nullopt) << "no bond to forget";
  EXPECT_EQ(pairing_failure_of_connect(aborted, true, false), std::nullopt) << "never linked: out of range";
  EXPECT_EQ(pairing_failure_of_connect(BleFailure{BleFailureKind::RuntimeFailure, "le-connection-abort-by-remote", {}},
                                       true, true),
            std::nullopt);
}

TEST(PairingTexts, SayThatPairingDidNotCompleteAndWhatToDo) {
  for (const std::string_view text :
       {PAIRING_REFUSED_TEXT, PAIRING_NEEDS_CODE_TEXT, PAIRING_FORGOTTEN_TEXT, PAIRING_TIMED_OUT_TEXT}) {
    EXPECT_NE(text.find("airing with the phone did not complete"), std::string_view::npos) << text;
    EXPECT_NE(text.find("then "), std::string_view::npos) << text;
    EXPECT_EQ(text.find("ATT"), std::string_view::npos) << text;
  }
}

}  // namespace
}  // namespace quorvin::bluez
