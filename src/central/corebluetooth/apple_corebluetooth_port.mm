// The port over Apple's CoreBluetooth: commands translated to the framework's, delegate
// methods translated back, and nothing decided here: which objects are held, and when they are
// let go of, is the portable object table's (object_table.h, pruning_delegate.h). Built with
// ARC; everything but start(), post(), post_after() and the destructor runs on the port's own
// serial queue, where the framework delivers too, and debug builds check that it does.
#import <CoreBluetooth/CoreBluetooth.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "central/corebluetooth/apple_corebluetooth_port.h"
#include "central/corebluetooth/cb_uuid.h"
#include "central/corebluetooth/object_table.h"
#include "central/corebluetooth/pruning_delegate.h"

// Without ARC every framework object the table holds would leak, and every one it lets go of
// would be released by nobody. The type check on Linux has no ARC (GCC's Objective-C runtime)
// and says so.
#if !__has_feature(objc_arc) && !defined(QUORVIN_GLUE_TYPE_CHECK_WITHOUT_ARC)
#error "apple_corebluetooth_port.mm must be compiled with -fobjc-arc"
#endif

namespace quorvin::corebluetooth {
class ApplePort;
}

// The delegate of the manager and of every peripheral it hands out. A callback the framework
// queued before the port stopped finds no port, and does nothing.
@interface QuorvinCoreBluetoothDelegate : NSObject <CBCentralManagerDelegate, CBPeripheralDelegate> {
 @private
  quorvin::corebluetooth::ApplePort* _port;
}
- (instancetype)initWithPort:(quorvin::corebluetooth::ApplePort*)port;
- (void)detach;
@end

namespace quorvin::corebluetooth {
namespace {

// Whether the port still delivers: tasks still queued when it stops are dropped unrun.
struct Liveness {
  std::atomic<bool> stopped{false};
};

struct QueuedTask {
  std::shared_ptr<Liveness> liveness;
  CoreBluetoothPort::Task task;
};

void run_queued(void* context) {
  std::unique_ptr<QueuedTask> queued(static_cast<QueuedTask*>(context));
  if (!queued->liveness->stopped.load()) queued->task();
}

NSData* data_of(const std::vector<std::uint8_t>& bytes) {
  return [NSData dataWithBytes:bytes.data() length:bytes.size()];
}

std::vector<std::uint8_t> bytes_of(NSData* data) {
  if (data == nil) return {};
  const auto* begin = static_cast<const std::uint8_t*>(data.bytes);
  return std::vector<std::uint8_t>(begin, begin + data.length);
}

Uuid128 uuid_of(CBUUID* uuid) {
  NSData* data = uuid.data;
  const auto* bytes = static_cast<const std::uint8_t*>(data.bytes);
  return uuid_from_cbuuid_data(std::span<const std::uint8_t>(bytes, data.length)).value_or(Uuid128{});
}

std::vector<Uuid128> uuids_of(NSArray* uuids) {
  std::vector<Uuid128> result;
  for (id uuid in uuids) {
    if ([uuid isKindOfClass:[CBUUID class]]) result.push_back(uuid_of(uuid));
  }
  return result;
}

NSArray* cbuuids_of(const std::vector<Uuid128>& uuids) {
  NSMutableArray* result = [NSMutableArray arrayWithCapacity:uuids.size()];
  for (const Uuid128& uuid : uuids) {
    [result addObject:[CBUUID UUIDWithData:[NSData dataWithBytes:uuid.bytes.data() length:uuid.bytes.size()]]];
  }
  return result;
}

PeripheralId id_of(NSUUID* identifier) {
  PeripheralId peripheral_id;
  unsigned char raw[16];
  [identifier getUUIDBytes:raw];
  std::copy(raw, raw + 16, peripheral_id.bytes.begin());
  return peripheral_id;
}

NSUUID* nsuuid_of(const PeripheralId& peripheral_id) {
  unsigned char raw[16];
  std::copy(peripheral_id.bytes.begin(), peripheral_id.bytes.end(), raw);
  return [[NSUUID alloc] initWithUUIDBytes:raw];
}

// The table knows an object by its address, unique while the table holds it.
const void* identity_of(id object) { return (__bridge const void*)object; }

std::string text_of(NSString* text) {
  const char* utf8 = text.UTF8String;
  return utf8 == nullptr ? std::string() : std::string(utf8);
}

MaybeError error_of(NSError* error) {
  if (error == nil) return std::nullopt;
  CbError converted;
  if ([error.domain isEqualToString:CBErrorDomain]) {
    converted.domain = CbError::Domain::Core;
  } else if ([error.domain isEqualToString:CBATTErrorDomain]) {
    converted.domain = CbError::Domain::Att;
  } else {
    converted.domain = CbError::Domain::Other;
    converted.other_domain = text_of(error.domain);
  }
  converted.code = static_cast<long>(error.code);
  converted.description = text_of(error.localizedDescription);
  return converted;
}

}  // namespace

class ApplePort final : public CoreBluetoothPort {
 public:
  // Each task and each delegate callback drains an autorelease pool of its own: a queue made
  // without one drains only when its thread does, and what the framework autoreleases on every
  // advertisement would pile up for the whole scan.
  ApplePort()
      : queue_(dispatch_queue_create("app.quorvin.ble-bridge.corebluetooth",
                                     dispatch_queue_attr_make_with_autorelease_frequency(
                                         DISPATCH_QUEUE_SERIAL, DISPATCH_AUTORELEASE_FREQUENCY_WORK_ITEM))),
        liveness_(std::make_shared<Liveness>()) {}

  ~ApplePort() override {
    dispatch_sync_f(queue_, this, [](void* context) { static_cast<ApplePort*>(context)->stop_on_queue(); });
  }

  void start(CoreBluetoothDelegate& delegate) override {
    events_.emplace(objects_, delegate);
    dispatch_sync_f(queue_, this, [](void* context) { static_cast<ApplePort*>(context)->start_on_queue(); });
  }

  void post(Task task) override { dispatch_async_f(queue_, new QueuedTask{liveness_, std::move(task)}, run_queued); }

  // On the wall clock, which runs while the Mac sleeps (dispatch_time() does not, nor does any
  // other clock a dispatch timer takes before macOS 13): a limit is how long the caller has
  // waited, and a phone heard before an hour's sleep is not there now. The cost is that setting
  // the clock moves the limits with it.
  void post_after(std::chrono::nanoseconds delay, Task task) override {
    dispatch_after_f(dispatch_walltime(nullptr, static_cast<int64_t>(delay.count())), queue_,
                     new QueuedTask{liveness_, std::move(task)}, run_queued);
  }

  std::chrono::nanoseconds now() override {
    assert_on_queue();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  }

  ManagerState state() override {
    assert_on_queue();
    return static_cast<ManagerState>(manager_.state);
  }

  void scan_for_peripherals(const std::vector<Uuid128>& services, bool allow_duplicates) override {
    assert_on_queue();
    NSDictionary* options = [NSDictionary dictionaryWithObject:[NSNumber numberWithBool:allow_duplicates]
                                                        forKey:CBCentralManagerScanOptionAllowDuplicatesKey];
    [manager_ scanForPeripheralsWithServices:cbuuids_of(services) options:options];
  }

  void stop_scan() override {
    assert_on_queue();
    [manager_ stopScan];
  }

  std::vector<PeripheralId> retrieve_connected_peripherals(const std::vector<Uuid128>& services) override {
    assert_on_queue();
    std::vector<PeripheralId> ids;
    for (CBPeripheral* peripheral in [manager_ retrieveConnectedPeripheralsWithServices:cbuuids_of(services)]) {
      ids.push_back(remember(peripheral));
    }
    return ids;
  }

  bool connect(const PeripheralId& peripheral_id) override {
    assert_on_queue();
    CBPeripheral* peripheral = find(peripheral_id);
    if (peripheral == nil) {
      NSArray* retrieved =
          [manager_ retrievePeripheralsWithIdentifiers:[NSArray arrayWithObject:nsuuid_of(peripheral_id)]];
      if (retrieved.count == 0) return false;
      peripheral = [retrieved objectAtIndex:0];
      remember(peripheral);
    }
    [manager_ connectPeripheral:peripheral options:nil];
    return true;
  }

  void cancel_peripheral_connection(const PeripheralId& peripheral_id) override {
    assert_on_queue();
    if (CBPeripheral* peripheral = find(peripheral_id)) [manager_ cancelPeripheralConnection:peripheral];
  }

  void forget_peripheral(const PeripheralId& peripheral_id) override {
    assert_on_queue();
    if (CBPeripheral* peripheral = find(peripheral_id)) peripheral.delegate = nil;
    objects_.forget_peripheral(peripheral_id);
  }

  PeripheralState peripheral_state(const PeripheralId& peripheral_id) override {
    assert_on_queue();
    CBPeripheral* peripheral = find(peripheral_id);
    return peripheral == nil ? PeripheralState::Disconnected : static_cast<PeripheralState>(peripheral.state);
  }

  void discover_services(const PeripheralId& peripheral_id, const std::vector<Uuid128>& services) override {
    assert_on_queue();
    [find(peripheral_id) discoverServices:services.empty() ? nil : cbuuids_of(services)];
  }

  std::vector<ServiceInfo> services(const PeripheralId& peripheral_id) override {
    assert_on_queue();
    std::vector<ServiceInfo> result;
    for (CBService* service in find(peripheral_id).services) {
      result.push_back(
          ServiceInfo{objects_.name_service(peripheral_id, identity_of(service), service), uuid_of(service.UUID)});
    }
    return result;
  }

  void discover_characteristics(const PeripheralId& peripheral_id, ObjectHandle service,
                                const std::vector<Uuid128>& characteristics) override {
    assert_on_queue();
    CBService* found = objects_.service(service);
    if (found == nil) return;
    [find(peripheral_id) discoverCharacteristics:characteristics.empty() ? nil : cbuuids_of(characteristics)
                                      forService:found];
  }

  std::vector<CharacteristicInfo> characteristics(const PeripheralId&, ObjectHandle service) override {
    assert_on_queue();
    std::vector<CharacteristicInfo> result;
    CBService* found = objects_.service(service);
    for (CBCharacteristic* characteristic in found.characteristics) {
      result.push_back(
          CharacteristicInfo{objects_.name_characteristic(service, identity_of(characteristic), characteristic),
                             uuid_of(characteristic.UUID), static_cast<std::uint32_t>(characteristic.properties)});
    }
    return result;
  }

  void read_value(const PeripheralId& peripheral_id, ObjectHandle characteristic) override {
    assert_on_queue();
    CBCharacteristic* found = objects_.characteristic(characteristic);
    if (found != nil) [find(peripheral_id) readValueForCharacteristic:found];
  }

  void write_value(const PeripheralId& peripheral_id, ObjectHandle characteristic,
                   const std::vector<std::uint8_t>& value, WriteType type) override {
    assert_on_queue();
    CBCharacteristic* found = objects_.characteristic(characteristic);
    if (found == nil) return;
    [find(peripheral_id) writeValue:data_of(value)
                  forCharacteristic:found
                               type:static_cast<CBCharacteristicWriteType>(type)];
  }

  std::size_t maximum_write_value_length(const PeripheralId& peripheral_id, WriteType type) override {
    assert_on_queue();
    return [find(peripheral_id) maximumWriteValueLengthForType:static_cast<CBCharacteristicWriteType>(type)];
  }

  bool can_send_write_without_response(const PeripheralId& peripheral_id) override {
    assert_on_queue();
    return find(peripheral_id).canSendWriteWithoutResponse;
  }

  void set_notify_value(const PeripheralId& peripheral_id, ObjectHandle characteristic, bool enabled) override {
    assert_on_queue();
    CBCharacteristic* found = objects_.characteristic(characteristic);
    if (found != nil) [find(peripheral_id) setNotifyValue:enabled forCharacteristic:found];
  }

  // For the Objective-C delegate, on the queue: where its events go, and the names of the objects
  // they concern (0 for an object the port never named, or let go of).
  CoreBluetoothDelegate& events() { return *events_; }
  ObjectHandle handle_of(id object) { return objects_.handle_of(identity_of(object)); }
  std::vector<ObjectHandle> handles_of(NSArray* objects) {
    std::vector<ObjectHandle> handles;
    for (id object in objects) handles.push_back(handle_of(object));
    return handles;
  }

  // The identifier of a peripheral an event ends something of: looked up, never kept again, so
  // that the late end of what the central let go of does not bring the object back.
  PeripheralId identify(CBPeripheral* peripheral) { return id_of(peripheral.identifier); }

  // Keeps the peripheral (the framework drops one nobody holds) and takes over its delegate.
  PeripheralId remember(CBPeripheral* peripheral) {
    peripheral.delegate = delegate_object_;
    const PeripheralId peripheral_id = id_of(peripheral.identifier);
    objects_.keep_peripheral(peripheral_id, peripheral);
    return peripheral_id;
  }

  // The thread rule of CoreBluetoothPort, checked in debug builds.
  void assert_on_queue() { dispatch_assert_queue_debug(queue_); }

 private:
  void start_on_queue() {
    delegate_object_ = [[QuorvinCoreBluetoothDelegate alloc] initWithPort:this];
    // No system alert when Bluetooth is off: the browser starts the bridge for every session,
    // and the extension tells the user itself.
    NSDictionary* options = [NSDictionary dictionaryWithObject:[NSNumber numberWithBool:NO]
                                                        forKey:CBCentralManagerOptionShowPowerAlertKey];
    manager_ = [[CBCentralManager alloc] initWithDelegate:delegate_object_ queue:queue_ options:options];
  }

  void stop_on_queue() {
    liveness_->stopped.store(true);
    // Peripherals the table let go of earlier may still name this delegate; it no longer
    // reaches the port.
    [delegate_object_ detach];
    manager_.delegate = nil;
    // The central stopped its scan and cancelled its links before this; the peripherals go
    // before the manager that made them.
    for (CBPeripheral* peripheral : objects_.peripherals()) peripheral.delegate = nil;
    objects_.forget_peripherals();
    manager_ = nil;
  }

  CBPeripheral* find(const PeripheralId& peripheral_id) { return objects_.peripheral(peripheral_id); }

  dispatch_queue_t queue_;
  std::shared_ptr<Liveness> liveness_;
  QuorvinCoreBluetoothDelegate* delegate_object_ = nil;
  CBCentralManager* manager_ = nil;
  ObjectTable<id> objects_;
  std::optional<PruningDelegate<id>> events_;  // the central's delegate, behind the table's pruning
};

std::unique_ptr<CoreBluetoothPort> make_apple_corebluetooth_port() { return std::make_unique<ApplePort>(); }

}  // namespace quorvin::corebluetooth

using quorvin::corebluetooth::ApplePort;
using quorvin::corebluetooth::Authorization;
using quorvin::corebluetooth::ManagerState;

@implementation QuorvinCoreBluetoothDelegate

- (instancetype)initWithPort:(ApplePort*)port {
  self = [super init];
  if (self != nil) _port = port;
  return self;
}

- (void)detach {
  _port = nullptr;
}

// The port to forward to, on its queue; none once it stopped.
- (ApplePort*)port {
  if (_port != nullptr) _port->assert_on_queue();
  return _port;
}

- (void)centralManagerDidUpdateState:(CBCentralManager*)central {
  ApplePort* port = [self port];
  if (port == nullptr) return;
  port->events().did_update_state(static_cast<ManagerState>(central.state),
                                  static_cast<Authorization>([CBManager authorization]));
}

- (void)centralManager:(CBCentralManager*)central
    didDiscoverPeripheral:(CBPeripheral*)peripheral
        advertisementData:(NSDictionary*)advertisementData
                     RSSI:(NSNumber*)RSSI {
  (void)central;
  ApplePort* port = [self port];
  if (port == nullptr) return;
  quorvin::corebluetooth::Advertisement advertisement;
  id localName = [advertisementData objectForKey:CBAdvertisementDataLocalNameKey];
  if ([localName isKindOfClass:[NSString class]]) advertisement.local_name = quorvin::corebluetooth::text_of(localName);
  advertisement.service_uuids =
      quorvin::corebluetooth::uuids_of([advertisementData objectForKey:CBAdvertisementDataServiceUUIDsKey]);
  advertisement.overflow_service_uuids =
      quorvin::corebluetooth::uuids_of([advertisementData objectForKey:CBAdvertisementDataOverflowServiceUUIDsKey]);
  std::optional<std::string> name;
  if (peripheral.name != nil) name = quorvin::corebluetooth::text_of(peripheral.name);
  const auto identifier = port->remember(peripheral);
  port->events().did_discover(identifier, std::move(name), std::move(advertisement), RSSI.intValue);
}

- (void)centralManager:(CBCentralManager*)central didConnectPeripheral:(CBPeripheral*)peripheral {
  (void)central;
  ApplePort* port = [self port];
  if (port == nullptr) return;
  port->events().did_connect(port->remember(peripheral));
}

- (void)centralManager:(CBCentralManager*)central
    didFailToConnectPeripheral:(CBPeripheral*)peripheral
                         error:(NSError*)error {
  (void)central;
  ApplePort* port = [self port];
  if (port == nullptr) return;
  port->events().did_fail_to_connect(port->identify(peripheral), quorvin::corebluetooth::error_of(error));
}

- (void)centralManager:(CBCentralManager*)central
    didDisconnectPeripheral:(CBPeripheral*)peripheral
                      error:(NSError*)error {
  (void)central;
  ApplePort* port = [self port];
  if (port == nullptr) return;
  port->events().did_disconnect(port->identify(peripheral), quorvin::corebluetooth::error_of(error));
}

- (void)peripheral:(CBPeripheral*)peripheral didDiscoverServices:(NSError*)error {
  ApplePort* port = [self port];
  if (port == nullptr) return;
  port->events().did_discover_services(port->remember(peripheral), quorvin::corebluetooth::error_of(error));
}

- (void)peripheral:(CBPeripheral*)peripheral
    didDiscoverCharacteristicsForService:(CBService*)service
                                   error:(NSError*)error {
  ApplePort* port = [self port];
  if (port == nullptr) return;
  port->events().did_discover_characteristics(port->remember(peripheral), port->handle_of(service),
                                              quorvin::corebluetooth::error_of(error));
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateValueForCharacteristic:(CBCharacteristic*)characteristic
                              error:(NSError*)error {
  ApplePort* port = [self port];
  if (port == nullptr) return;
  port->events().did_update_value(port->remember(peripheral), port->handle_of(characteristic),
                                  quorvin::corebluetooth::bytes_of(characteristic.value),
                                  quorvin::corebluetooth::error_of(error));
}

- (void)peripheral:(CBPeripheral*)peripheral
    didWriteValueForCharacteristic:(CBCharacteristic*)characteristic
                             error:(NSError*)error {
  ApplePort* port = [self port];
  if (port == nullptr) return;
  port->events().did_write_value(port->remember(peripheral), port->handle_of(characteristic),
                                 quorvin::corebluetooth::error_of(error));
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateNotificationStateForCharacteristic:(CBCharacteristic*)characteristic
                                          error:(NSError*)error {
  ApplePort* port = [self port];
  if (port == nullptr) return;
  port->events().did_update_notification_state(port->remember(peripheral), port->handle_of(characteristic),
                                               characteristic.isNotifying, quorvin::corebluetooth::error_of(error));
}

- (void)peripheralIsReadyToSendWriteWithoutResponse:(CBPeripheral*)peripheral {
  ApplePort* port = [self port];
  if (port == nullptr) return;
  port->events().is_ready_to_send_write_without_response(port->remember(peripheral));
}

- (void)peripheral:(CBPeripheral*)peripheral didModifyServices:(NSArray*)invalidatedServices {
  ApplePort* port = [self port];
  if (port == nullptr) return;
  port->events().did_modify_services(port->remember(peripheral), port->handles_of(invalidatedServices));
}

@end
