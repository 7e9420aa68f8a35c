// Test only, never shipped: the few Grand Central Dispatch declarations the CoreBluetooth glue
// uses, written from Apple's Dispatch documentation, so that the glue can be type-checked on
// Linux against GNUstep's Foundation. Under ARC on a Mac dispatch objects are Objective-C
// objects; so they are here.
#pragma once

#import <Foundation/Foundation.h>

#include <stdint.h>

@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_queue_attr <OS_dispatch_object>
@end
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_queue_attr>* dispatch_queue_attr_t;
typedef uint64_t dispatch_time_t;
typedef void (*dispatch_function_t)(void* _Nullable);

#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t _Nullable)0)
#define DISPATCH_TIME_NOW (0ull)

typedef unsigned long dispatch_autorelease_frequency_t;
enum : dispatch_autorelease_frequency_t {
  DISPATCH_AUTORELEASE_FREQUENCY_INHERIT = 0,
  DISPATCH_AUTORELEASE_FREQUENCY_WORK_ITEM = 1,
  DISPATCH_AUTORELEASE_FREQUENCY_NEVER = 2,
};
struct timespec;

extern "C" {
dispatch_queue_t _Nonnull dispatch_queue_create(const char* _Nullable label, dispatch_queue_attr_t _Nullable attr);
void dispatch_async_f(dispatch_queue_t _Nonnull queue, void* _Nullable context, dispatch_function_t _Nonnull work);
void dispatch_sync_f(dispatch_queue_t _Nonnull queue, void* _Nullable context, dispatch_function_t _Nonnull work);
void dispatch_after_f(dispatch_time_t when, dispatch_queue_t _Nonnull queue, void* _Nullable context,
                      dispatch_function_t _Nonnull work);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
dispatch_time_t dispatch_walltime(const struct timespec* _Nullable when, int64_t delta);
dispatch_queue_attr_t _Nonnull dispatch_queue_attr_make_with_autorelease_frequency(
    dispatch_queue_attr_t _Nullable attr, dispatch_autorelease_frequency_t frequency);
void dispatch_assert_queue(dispatch_queue_t _Nonnull queue);
}

// Compiled out when NDEBUG is defined, as assert(3) is.
#ifdef NDEBUG
#define dispatch_assert_queue_debug(q) ((void)(0 && (q)))
#else
#define dispatch_assert_queue_debug(q) dispatch_assert_queue(q)
#endif
