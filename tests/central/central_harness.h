#pragma once

#include <memory>
#include <string>
#include <vector>

#include "central/central.h"

namespace quorvin::testing_support {

// What the central contract needs to stage around one central implementation: a phone that
// advertises the Quorvin service, and what the phone, the radio and other applications do.
//
// Every phone has the Quorvin service (see contract_uuids below) with:
//   notify_char   read, notify        value 01 02
//   indicate_char read, indicate      value 03
//   write_char    write, write-without-response
//   quiet_char    read, notify (never subscribed by the tests)
// and a battery service with one readable characteristic.
class CentralHarness {
 public:
  virtual ~CentralHarness() = default;

  // The central under test; called once, after the phones were added.
  virtual std::unique_ptr<Central> make_central() = 0;
  // A phone in range; returns the id its peripheral reports. With
  // `linked_elsewhere`, another application already holds a link to it.
  virtual std::string add_phone(const std::string& address, bool linked_elsewhere = false) = 0;

  // The phone advertises once; a discovery under way hears it.
  virtual void advertise(const std::string& id) = 0;
  // The phone notifies (or indicates) a value on one of its characteristics.
  virtual void notify(const std::string& id, const Uuid128& characteristic, const std::vector<std::uint8_t>& value) = 0;
  // The phone receives the next read of the characteristic, takes its answer (the value it
  // holds), notifies `value` and only then sends the answer.
  virtual void notify_during_next_read(const std::string& id, const Uuid128& characteristic,
                                       const std::vector<std::uint8_t>& value) = 0;
  // The phone walks out of range: the link drops.
  virtual void drop_link(const std::string& id) = 0;
  // The phone's app restarts and sends Service Changed: the characteristics move.
  virtual void move_characteristics(const std::string& id) = 0;

  // What the phone and the stack hold.
  virtual bool linked(const std::string& id) = 0;
  // The last value written to the characteristic, as hex, and "request" or "command".
  virtual std::pair<std::string, std::string> last_write(const std::string& id, const Uuid128& characteristic) = 0;
  // Whether the central still has the characteristic's notifications turned on.
  virtual bool subscribed(const std::string& id, const Uuid128& characteristic) = 0;
};

struct ContractUuids {
  Uuid128 service;
  Uuid128 notify_char;
  Uuid128 indicate_char;
  Uuid128 write_char;
  Uuid128 quiet_char;
  Uuid128 battery_service;
  Uuid128 battery_level;
};

inline const ContractUuids& contract_uuids() {
  static const ContractUuids uuids{
      parse_uuid("ae55be01-c0de-e5c1-b1e1-000000000001").value(),
      parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c2").value(),
      parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c3").value(),
      parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c1").value(),
      parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000d1").value(),
      parse_uuid("0000180f-0000-1000-8000-00805f9b34fb").value(),
      parse_uuid("00002a19-0000-1000-8000-00805f9b34fb").value(),
  };
  return uuids;
}

}  // namespace quorvin::testing_support
