#include "doctor/bluez_checks.h"

namespace quorvin::doctor {

Checks judge_bluez(const bluez::BluezProbe& probe) {
  Checks checks;
  if (probe.bus_failure) {
    checks.push_back({"system bus", CheckStatus::Problem,
                      probe.bus_address + " cannot be opened: " + *probe.bus_failure,
                      "start the system D-Bus (systemctl status dbus); a sandbox must let the bridge reach it"});
    return checks;
  }
  checks.push_back({"system bus", CheckStatus::Ok, probe.bus_address, ""});
  if (!probe.bluez_on_bus) {
    checks.push_back({"org.bluez", CheckStatus::Problem, "BlueZ (bluetoothd) is not on the system bus",
                      "sudo apt install bluez && sudo systemctl enable --now bluetooth"});
    return checks;
  }
  checks.push_back({"org.bluez", CheckStatus::Ok, "BlueZ is on the system bus", ""});
  if (probe.objects_error_name) {
    const std::string seen = *probe.objects_error_name + ": " + probe.objects_error_message;
    if (*probe.objects_error_name == "org.freedesktop.DBus.Error.AccessDenied") {
      checks.push_back({"access to org.bluez", CheckStatus::Problem,
                        "the bus policy denies this user BlueZ (" + seen + ")",
                        "run Firefox as a desktop user the BlueZ bus policy allows (see /usr/share/dbus-1/system.d/"
                        "bluetooth.conf), or in a sandbox that passes the system bus through"});
    } else {
      checks.push_back({"access to org.bluez", CheckStatus::Problem, "BlueZ does not list its objects (" + seen + ")",
                        "sudo systemctl restart bluetooth; journalctl -u bluetooth tells why it fails"});
    }
    return checks;
  }
  checks.push_back({"access to org.bluez", CheckStatus::Ok, "BlueZ answers this user", ""});
  if (probe.adapters.empty()) {
    checks.push_back({"adapters", CheckStatus::Problem, "BlueZ knows no Bluetooth adapter",
                      "plug in or enable a Bluetooth adapter (rfkill, firmware, the kernel's driver: dmesg | grep -i "
                      "bluetooth)"});
    return checks;
  }
  for (const bluez::BluezProbe::Adapter& adapter : probe.adapters) {
    checks.push_back({"adapter " + adapter.path, adapter.powered ? CheckStatus::Ok : CheckStatus::Note,
                      adapter.powered ? "powered" : "switched off", ""});
  }
  if (!probe.central_finds_adapter) {
    checks.push_back({"Bluetooth for the bridge", CheckStatus::Problem,
                      "no adapter is powered: the bridge would answer \"powered\":false",
                      "bluetoothctl power on (or switch Bluetooth on in the desktop's settings)"});
  } else {
    checks.push_back({"Bluetooth for the bridge", CheckStatus::Ok, "the bridge's central finds a powered adapter", ""});
  }
  return checks;
}

}  // namespace quorvin::doctor
