#pragma once

#include <string_view>

namespace quorvin {

// What the extension is told when pairing with the phone did not complete, on every platform:
// that it did not, and what the user can do about it. The bond itself belongs to the system:
// the bridge never removes one, so the texts send the user to the system's Bluetooth settings.
//
// The phone (its user) refused, or the link was lost while pairing. A failure of the kind
// OtherFailure: its text is the whole answer.
inline constexpr std::string_view PAIRING_REFUSED_TEXT =
    "Pairing with the phone did not complete: the phone refused it, or the link was lost while "
    "pairing. Accept the pairing request on the phone, then connect again.";
// Nobody accepted on the phone within the pairing's limit. A TimedOut failure: this follows
// its "Timed out after <duration>: ".
inline constexpr std::string_view PAIRING_TIMED_OUT_TEXT =
    "pairing with the phone did not complete: the pairing request was not accepted on the phone "
    "in time. Accept it on the phone when it asks, then connect again.";
// The link's encryption did not complete in time (CoreBluetooth's encryptionTimedOut): nobody
// accepted the pairing, or the phone did not finish it. A failure of the kind OtherFailure.
inline constexpr std::string_view PAIRING_NOT_IN_TIME_TEXT =
    "Pairing with the phone did not complete in time: the pairing request was not accepted on the "
    "phone. Accept it on the phone when it asks, then connect again.";
// The phone wants a pairing confirmed with a code (authenticated, MITM-protected), which a
// bridge without display or keyboard cannot confirm. BlueZ reports a bonded phone's link lost
// during the request the same way, so the text names that too.
inline constexpr std::string_view PAIRING_NEEDS_CODE_TEXT =
    "Pairing with the phone did not complete: the phone asks for a pairing confirmed with a "
    "code, which the bridge cannot confirm, or the link was lost. Pair the phone once in the "
    "system's Bluetooth settings, then connect again.";
// The computer keeps a bond the phone no longer has (the user removed it on the phone).
inline constexpr std::string_view PAIRING_FORGOTTEN_TEXT =
    "Pairing with the phone did not complete: the phone no longer has the pairing this "
    "computer keeps for it. Remove the phone in the system's Bluetooth settings, then scan, "
    "connect again and accept the pairing on the phone.";

}  // namespace quorvin
