#include "central/corebluetooth/cb_error.h"

#include <array>
#include <string_view>

#include "central/pairing_texts.h"

namespace quorvin::corebluetooth {
namespace {

struct ErrorRow {
  long code;
  std::string_view name;  // the documented case, for a detail when the error carries no text
  BleFailureKind kind;
  // A pairing that did not complete: the answer says so and what to do, whatever the error's
  // own words (an OtherFailure with this text).
  std::string_view pairing_text = {};
};

// CBError.Code, every documented case in code order. Unsupported and RuntimeFailure keep the
// error's localized text as their detail.
constexpr std::array<ErrorRow, 19> CB_ERROR_ROWS{{
    {0, "unknown", BleFailureKind::RuntimeFailure},
    {1, "invalidParameters", BleFailureKind::RuntimeFailure},
    // The attribute the command named is no longer on the peripheral.
    {2, "invalidHandle", BleFailureKind::CharacteristicMissing},
    {3, "notConnected", BleFailureKind::PeripheralNotConnected},
    {4, "outOfSpace", BleFailureKind::RuntimeFailure},
    // Commands still pending when the connection is cancelled end this way.
    {5, "operationCancelled", BleFailureKind::PeripheralNotConnected},
    // The link's supervision timer ran out: the phone went out of range.
    {6, "connectionTimeout", BleFailureKind::PeripheralNotConnected},
    {7, "peripheralDisconnected", BleFailureKind::PeripheralNotConnected},
    {8, "uuidNotAllowed", BleFailureKind::Unsupported},
    // Advertising is the peripheral role's; a central never sees it.
    {9, "alreadyAdvertising", BleFailureKind::RuntimeFailure},
    {10, "connectionFailed", BleFailureKind::RuntimeFailure},
    {11, "connectionLimitReached", BleFailureKind::RuntimeFailure},
    {12, "unknownDevice", BleFailureKind::DeviceUnknown},
    {13, "operationNotSupported", BleFailureKind::Unsupported},
    // The phone forgot the pairing: the user has to remove it in the Bluetooth settings.
    {14, "peerRemovedPairingInformation", BleFailureKind::OtherFailure, PAIRING_FORGOTTEN_TEXT},
    {15, "encryptionTimedOut", BleFailureKind::OtherFailure, PAIRING_NOT_IN_TIME_TEXT},
    {16, "tooManyLEPairedDevices", BleFailureKind::RuntimeFailure},
    {17, "leGATTExceededBackgroundNotificationLimit", BleFailureKind::RuntimeFailure},
    {18, "leGATTNearBackgroundNotificationLimit", BleFailureKind::RuntimeFailure},
}};

// CBATTError.Code, every documented case in code order: the ATT error responses of the phone.
constexpr std::array<ErrorRow, 18> ATT_ERROR_ROWS{{
    {0, "success", BleFailureKind::OtherFailure},
    {1, "invalidHandle", BleFailureKind::CharacteristicMissing},
    // The characteristic never allows it, so the operation is not supported there.
    {2, "readNotPermitted", BleFailureKind::Unsupported},
    {3, "writeNotPermitted", BleFailureKind::Unsupported},
    {4, "invalidPdu", BleFailureKind::RuntimeFailure},
    // The system pairs by itself when the phone answers these two, and they reach the caller
    // when that pairing did not complete: the user declined the dialog (on the Mac or the
    // phone), or the phone refused.
    {5, "insufficientAuthentication", BleFailureKind::OtherFailure, PAIRING_REFUSED_TEXT},
    {6, "requestNotSupported", BleFailureKind::Unsupported},
    {7, "invalidOffset", BleFailureKind::RuntimeFailure},
    // The phone's app declined, not the Mac's Bluetooth permission (which is the manager state).
    {8, "insufficientAuthorization", BleFailureKind::RuntimeFailure},
    {9, "prepareQueueFull", BleFailureKind::RuntimeFailure},
    {10, "attributeNotFound", BleFailureKind::CharacteristicMissing},
    {11, "attributeNotLong", BleFailureKind::RuntimeFailure},
    {12, "insufficientEncryptionKeySize", BleFailureKind::RuntimeFailure},
    {13, "invalidAttributeValueLength", BleFailureKind::RuntimeFailure},
    {14, "unlikelyError", BleFailureKind::RuntimeFailure},
    {15, "insufficientEncryption", BleFailureKind::OtherFailure, PAIRING_REFUSED_TEXT},
    {16, "unsupportedGroupType", BleFailureKind::Unsupported},
    {17, "insufficientResources", BleFailureKind::RuntimeFailure},
}};

template <std::size_t N>
constexpr bool codes_in_order(const std::array<ErrorRow, N>& rows) {
  for (std::size_t i = 0; i < N; ++i) {
    if (rows[i].code != static_cast<long>(i)) return false;
  }
  return true;
}
static_assert(codes_in_order(CB_ERROR_ROWS), "one CBError row per code, in code order");
static_assert(codes_in_order(ATT_ERROR_ROWS), "one CBATTError row per code, in code order");

template <std::size_t N>
const ErrorRow* row_of(const std::array<ErrorRow, N>& rows, long code) {
  return code >= 0 && code < static_cast<long>(N) ? &rows[static_cast<std::size_t>(code)] : nullptr;
}

std::string text_or(const CbError& error, std::string_view fallback) {
  return error.description.empty() ? std::string(fallback) : error.description;
}

}  // namespace

BleFailure failure_from_error(const CbError& error) {
  const ErrorRow* row = nullptr;
  switch (error.domain) {
    case CbError::Domain::Core: row = row_of(CB_ERROR_ROWS, error.code); break;
    case CbError::Domain::Att: row = row_of(ATT_ERROR_ROWS, error.code); break;
    case CbError::Domain::Other:
      return BleFailure{BleFailureKind::OtherFailure,
                        error.other_domain + " " + std::to_string(error.code) + ": " + error.description,
                        {}};
  }
  if (row == nullptr) {
    // A code of a later release, or an application error of the phone's (ATT 0x80 to 0x9f).
    const char* domain = error.domain == CbError::Domain::Core ? "CBError " : "CBATTError ";
    return BleFailure{BleFailureKind::RuntimeFailure, text_or(error, domain + std::to_string(error.code)), {}};
  }
  if (!row->pairing_text.empty()) return BleFailure{BleFailureKind::OtherFailure, std::string(row->pairing_text), {}};
  switch (row->kind) {
    case BleFailureKind::Unsupported:
    case BleFailureKind::RuntimeFailure:
    case BleFailureKind::OtherFailure: return BleFailure{row->kind, text_or(error, row->name), {}};
    default: return BleFailure{row->kind, {}, {}};
  }
}

BleFailure failure_from_error(const MaybeError& error, const char* what_failed) {
  if (error) return failure_from_error(*error);
  return BleFailure{BleFailureKind::RuntimeFailure, std::string(what_failed) + " failed without a reason", {}};
}

}  // namespace quorvin::corebluetooth
