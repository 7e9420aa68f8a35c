#pragma once

#include "central/ble_failure.h"
#include "central/corebluetooth/corebluetooth_port.h"

namespace quorvin::corebluetooth {

// The failure kind of an error a delegate method reported. Total: a code the table does not
// know is the stack's own failure (RuntimeFailure) in CoreBluetooth's domains, and an
// OtherFailure naming its domain elsewhere.
BleFailure failure_from_error(const CbError& error);

// The same for a delegate method that reported failure without an NSError (the documentation
// allows a nil error there), naming what failed.
BleFailure failure_from_error(const MaybeError& error, const char* what_failed);

}  // namespace quorvin::corebluetooth
