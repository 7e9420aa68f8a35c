#pragma once

#include "central/bluez/bluez_probe.h"
#include "doctor/check.h"

namespace quorvin::doctor {

// The system bus, org.bluez on it, the bus policy, the adapters and their power, and what the
// bridge's central makes of them, each with its next step.
Checks judge_bluez(const bluez::BluezProbe& probe);

}  // namespace quorvin::doctor
