// Test only, never shipped: the part of CoreBluetooth that the glue uses, declared from Apple's
// CoreBluetooth documentation (class references of CBCentralManager, CBPeripheral, CBService,
// CBCharacteristic, CBUUID, CBManager, the delegate protocols, CBError and CBATTError), so that
// the glue can be type-checked on Linux against GNUstep's Foundation. Enumeration values are
// the documented ones. Delegates are declared assign here: the legacy Objective-C runtime of
// GNUstep has no weak references; the glue never relies on either.
#pragma once

#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

typedef NS_ENUM(NSInteger, CBManagerState) {
  CBManagerStateUnknown = 0,
  CBManagerStateResetting = 1,
  CBManagerStateUnsupported = 2,
  CBManagerStateUnauthorized = 3,
  CBManagerStatePoweredOff = 4,
  CBManagerStatePoweredOn = 5,
};

typedef NS_ENUM(NSInteger, CBManagerAuthorization) {
  CBManagerAuthorizationNotDetermined = 0,
  CBManagerAuthorizationRestricted = 1,
  CBManagerAuthorizationDenied = 2,
  CBManagerAuthorizationAllowedAlways = 3,
};

typedef NS_ENUM(NSInteger, CBPeripheralState) {
  CBPeripheralStateDisconnected = 0,
  CBPeripheralStateConnecting = 1,
  CBPeripheralStateConnected = 2,
  CBPeripheralStateDisconnecting = 3,
};

typedef NS_ENUM(NSInteger, CBCharacteristicWriteType) {
  CBCharacteristicWriteWithResponse = 0,
  CBCharacteristicWriteWithoutResponse = 1,
};

typedef NS_OPTIONS(NSUInteger, CBCharacteristicProperties) {
  CBCharacteristicPropertyBroadcast = 0x01,
  CBCharacteristicPropertyRead = 0x02,
  CBCharacteristicPropertyWriteWithoutResponse = 0x04,
  CBCharacteristicPropertyWrite = 0x08,
  CBCharacteristicPropertyNotify = 0x10,
  CBCharacteristicPropertyIndicate = 0x20,
  CBCharacteristicPropertyAuthenticatedSignedWrites = 0x40,
  CBCharacteristicPropertyExtendedProperties = 0x80,
  CBCharacteristicPropertyNotifyEncryptionRequired = 0x100,
  CBCharacteristicPropertyIndicateEncryptionRequired = 0x200,
};

extern "C" {
extern NSString* const _Nonnull CBErrorDomain;
extern NSString* const _Nonnull CBATTErrorDomain;
extern NSString* const _Nonnull CBAdvertisementDataLocalNameKey;
extern NSString* const _Nonnull CBAdvertisementDataServiceUUIDsKey;
extern NSString* const _Nonnull CBAdvertisementDataOverflowServiceUUIDsKey;
extern NSString* const _Nonnull CBCentralManagerScanOptionAllowDuplicatesKey;
extern NSString* const _Nonnull CBCentralManagerOptionShowPowerAlertKey;
}

@class CBPeripheral;
@class CBService;
@class CBCharacteristic;
@class CBCentralManager;

@interface CBUUID : NSObject <NSCopying>
+ (nonnull CBUUID*)UUIDWithString:(nonnull NSString*)theString;
+ (nonnull CBUUID*)UUIDWithData:(nonnull NSData*)theData;
+ (nonnull CBUUID*)UUIDWithNSUUID:(nonnull NSUUID*)theUUID;
@property(nonatomic, readonly, nonnull) NSData* data;
@property(nonatomic, readonly, nonnull) NSString* UUIDString;
@end

@interface CBAttribute : NSObject
@property(readonly, nonatomic, nonnull) CBUUID* UUID;
@end

@interface CBService : CBAttribute
@property(assign, readonly, nonatomic, nullable) CBPeripheral* peripheral;
@property(readonly, nonatomic) BOOL isPrimary;
@property(retain, readonly, nullable) NSArray<CBCharacteristic*>* characteristics;
@end

@interface CBCharacteristic : CBAttribute
@property(assign, readonly, nonatomic, nullable) CBService* service;
@property(readonly, nonatomic) CBCharacteristicProperties properties;
@property(retain, readonly, nullable) NSData* value;
@property(readonly) BOOL isNotifying;
@end

@interface CBPeer : NSObject <NSCopying>
@property(readonly, nonatomic, nonnull) NSUUID* identifier;
@end

@protocol CBPeripheralDelegate <NSObject>
@optional
- (void)peripheral:(nonnull CBPeripheral*)peripheral didDiscoverServices:(nullable NSError*)error;
- (void)peripheral:(nonnull CBPeripheral*)peripheral
    didDiscoverCharacteristicsForService:(nonnull CBService*)service
                                   error:(nullable NSError*)error;
- (void)peripheral:(nonnull CBPeripheral*)peripheral
    didUpdateValueForCharacteristic:(nonnull CBCharacteristic*)characteristic
                              error:(nullable NSError*)error;
- (void)peripheral:(nonnull CBPeripheral*)peripheral
    didWriteValueForCharacteristic:(nonnull CBCharacteristic*)characteristic
                             error:(nullable NSError*)error;
- (void)peripheral:(nonnull CBPeripheral*)peripheral
    didUpdateNotificationStateForCharacteristic:(nonnull CBCharacteristic*)characteristic
                                          error:(nullable NSError*)error;
- (void)peripheralIsReadyToSendWriteWithoutResponse:(nonnull CBPeripheral*)peripheral;
- (void)peripheral:(nonnull CBPeripheral*)peripheral
    didModifyServices:(nonnull NSArray<CBService*>*)invalidatedServices;
@end

@interface CBPeripheral : CBPeer
@property(assign, nonatomic, nullable) id<CBPeripheralDelegate> delegate;
@property(retain, readonly, nullable) NSString* name;
@property(readonly) CBPeripheralState state;
@property(retain, readonly, nullable) NSArray<CBService*>* services;
@property(readonly) BOOL canSendWriteWithoutResponse;
- (void)discoverServices:(nullable NSArray<CBUUID*>*)serviceUUIDs;
- (void)discoverCharacteristics:(nullable NSArray<CBUUID*>*)characteristicUUIDs forService:(nonnull CBService*)service;
- (void)readValueForCharacteristic:(nonnull CBCharacteristic*)characteristic;
- (NSUInteger)maximumWriteValueLengthForType:(CBCharacteristicWriteType)type;
- (void)writeValue:(nonnull NSData*)data
    forCharacteristic:(nonnull CBCharacteristic*)characteristic
                 type:(CBCharacteristicWriteType)type;
- (void)setNotifyValue:(BOOL)enabled forCharacteristic:(nonnull CBCharacteristic*)characteristic;
@end

@interface CBManager : NSObject
@property(nonatomic, assign, readonly) CBManagerState state;
@property(class, nonatomic, readonly) CBManagerAuthorization authorization;
@end

@protocol CBCentralManagerDelegate <NSObject>
@required
- (void)centralManagerDidUpdateState:(nonnull CBCentralManager*)central;
@optional
- (void)centralManager:(nonnull CBCentralManager*)central
    didDiscoverPeripheral:(nonnull CBPeripheral*)peripheral
        advertisementData:(nonnull NSDictionary<NSString*, id>*)advertisementData
                     RSSI:(nonnull NSNumber*)RSSI;
- (void)centralManager:(nonnull CBCentralManager*)central didConnectPeripheral:(nonnull CBPeripheral*)peripheral;
- (void)centralManager:(nonnull CBCentralManager*)central
    didFailToConnectPeripheral:(nonnull CBPeripheral*)peripheral
                         error:(nullable NSError*)error;
- (void)centralManager:(nonnull CBCentralManager*)central
    didDisconnectPeripheral:(nonnull CBPeripheral*)peripheral
                      error:(nullable NSError*)error;
@end

@interface CBCentralManager : CBManager
@property(nonatomic, assign, nullable) id<CBCentralManagerDelegate> delegate;
@property(nonatomic, assign, readonly) BOOL isScanning;
- (nonnull instancetype)initWithDelegate:(nullable id<CBCentralManagerDelegate>)delegate
                                   queue:(nullable dispatch_queue_t)queue
                                 options:(nullable NSDictionary<NSString*, id>*)options;
- (void)scanForPeripheralsWithServices:(nullable NSArray<CBUUID*>*)serviceUUIDs
                               options:(nullable NSDictionary<NSString*, id>*)options;
- (void)stopScan;
- (void)connectPeripheral:(nonnull CBPeripheral*)peripheral options:(nullable NSDictionary<NSString*, id>*)options;
- (void)cancelPeripheralConnection:(nonnull CBPeripheral*)peripheral;
- (nonnull NSArray<CBPeripheral*>*)retrieveConnectedPeripheralsWithServices:(nonnull NSArray<CBUUID*>*)serviceUUIDs;
- (nonnull NSArray<CBPeripheral*>*)retrievePeripheralsWithIdentifiers:(nonnull NSArray<NSUUID*>*)identifiers;
@end
