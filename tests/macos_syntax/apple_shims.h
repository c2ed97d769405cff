// Declarations, written from Apple's public API documentation, of the WebKit, Core Graphics, ApplicationServices,
// CoreServices, Carbon (input sources), AVFoundation, Security, Core Foundation and dispatch names the macOS platform unit uses and GNUstep's headers lack, plus
// the AppKit and Foundation members GNUstep does not declare. Used only by check_macos_syntax.py, which compiles
// the unit against it (syntax and types, then objects whose symbols it compares): nothing here is ever linked into a
// program. Types that Apple keeps opaque are opaque here too.
//
// Differences between GNUstep and macOS met so far, and how they are bridged:
// - GNUstep lacks the macOS 10.12 names of event types, masks and modifier flags and of the alert style, the event
//   monitors, -[NSApplication setActivationPolicy:], NSAlert's suppression button and -[NSPasteboard clearContents],
//   -pasteboardItems and -writeObjects: (the pasteboard's item API of macOS 10.6): declared below.
// - GNUstep declares no redo: action: declared below, so that -Wundeclared-selector can check the other actions.
// - GNUstep's YES and NO are casts, so @YES does not parse: redefined below as the compiler's literals, as on macOS.
// - GNUstep's -[NSMenu addItemWithTitle:action:keyEquivalent:] returns id<NSMenuItem> and -[NSWindow contentView]
//   returns id: the unit allocates its menu items itself and reads the content view into an NSView*, valid on both.
// - GNUstep declares each group of window options as its own anonymous enum: the check silences that warning.
// - GNUstep's NSFloatingWindowLevel is 2 (macOS: 3): the unit uses the name, which is right on macOS.
// - The GCC runtime cannot synthesise instance variables: the delegate declares its two, valid on both.
// - With blocks on, GNUstep's headers include objc/blocks_runtime.h of another runtime: the check writes a stand-in.
// - GNUstep lacks -[NSEvent CGEvent]: declared below.
// - GNUstep declares NSActivityUserInitiated, which keeps the Mac from idle-sleeping while held, and
//   NSActivityLatencyCritical: both poisoned below.
// - WebKit's uiDelegate and navigationDelegate are weak properties on macOS; declared assign here, the same to callers
//   under manual reference counting.
#pragma once

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <stdbool.h>
#include <stdint.h>

// ---- Foundation and AppKit members GNUstep does not declare (macOS 10.12+ names) ----

// Boxed literals such as @YES need YES and NO to be the compiler's boolean literals, as on macOS; GNUstep defines
// them as casts.
#undef YES
#undef NO
#define YES __objc_yes
#define NO __objc_no

static constexpr NSEventType NSEventTypeKeyDown = static_cast<NSEventType>(10);
static constexpr NSEventType NSEventTypeKeyUp = static_cast<NSEventType>(11);
static constexpr NSEventType NSEventTypeFlagsChanged = static_cast<NSEventType>(12);

static constexpr NSEventMask NSEventMaskKeyDown = 1ULL << 10;
static constexpr NSEventMask NSEventMaskKeyUp = 1ULL << 11;
static constexpr NSEventMask NSEventMaskFlagsChanged = 1ULL << 12;

static constexpr NSEventModifierFlags NSEventModifierFlagShift = 1UL << 17;
static constexpr NSEventModifierFlags NSEventModifierFlagControl = 1UL << 18;
static constexpr NSEventModifierFlags NSEventModifierFlagOption = 1UL << 19;
static constexpr NSEventModifierFlags NSEventModifierFlagCommand = 1UL << 20;

static constexpr NSAlertStyle NSAlertStyleInformational = static_cast<NSAlertStyle>(1);

@interface NSEvent (TarnwickShimMonitors)
+ (id)addGlobalMonitorForEventsMatchingMask:(NSEventMask)mask handler:(void (^)(NSEvent* event))block;
+ (id)addLocalMonitorForEventsMatchingMask:(NSEventMask)mask handler:(NSEvent* (^)(NSEvent* event))block;
@end

@interface NSApplication (TarnwickShimActivation)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end

@interface NSAlert (TarnwickShimSuppression)
@property BOOL showsSuppressionButton;
@property(readonly) NSButton* suppressionButton;
@end

@interface NSPasteboard (TarnwickShimClearContents)
- (NSInteger)clearContents;
- (NSArray*)pasteboardItems;
- (BOOL)writeObjects:(NSArray*)objects;
@end

// The Edit menu's standard redo action, answered through the responder chain by the text views and the web view.
// GNUstep declares undo: but no redo:, and the check rejects undeclared selectors.
@interface NSResponder (TarnwickShimRedo)
- (void)redo:(id)sender;
@end

// ---- Foundation: the names the unit must not use ----

// NSActivityUserInitiated includes NSActivityIdleSystemSleepDisabled: held for the whole run it keeps the Mac from
// ever idle-sleeping. GNUstep declares it (above, in Foundation): poisoned here, after it, so that a use is an error.
#pragma GCC poison NSActivityUserInitiated
// NSActivityLatencyCritical asks for the highest timer and I/O precision; Apple: very few applications should need
// it. Tarnwick does not.
#pragma GCC poison NSActivityLatencyCritical

// ---- dispatch: the main queue and asynchronous submission ----

typedef struct TarnwickShimDispatchQueue* dispatch_queue_t;
typedef void (^dispatch_block_t)(void);
extern "C" dispatch_queue_t dispatch_get_main_queue(void);
extern "C" void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
typedef uint64_t dispatch_time_t;
typedef struct TarnwickShimDispatchQueueAttr* dispatch_queue_attr_t;
#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t) nullptr)
#define DISPATCH_TIME_NOW (0ull)
extern "C" dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
extern "C" dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
extern "C" void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);

// ---- Core Foundation: types, release, run loops, machine ports, data ----

typedef unsigned char Boolean;
typedef unsigned char UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef SInt32 OSStatus;
typedef long CFIndex;
typedef const void* CFTypeRef;
typedef const struct TarnwickShimCFAllocator* CFAllocatorRef;
typedef const struct TarnwickShimCFString* CFStringRef;
typedef const struct TarnwickShimCFDictionary* CFDictionaryRef;
typedef struct TarnwickShimCFMachPort* CFMachPortRef;
typedef struct TarnwickShimCFRunLoop* CFRunLoopRef;
typedef struct TarnwickShimCFRunLoopSource* CFRunLoopSourceRef;
typedef const struct TarnwickShimCFData* CFDataRef;
typedef CFStringRef CFRunLoopMode;

extern "C" {
extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFRunLoopMode kCFRunLoopCommonModes;
void CFRelease(CFTypeRef object);
CFRunLoopRef CFRunLoopGetCurrent(void);
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRun(void);
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port, CFIndex order);
void CFMachPortInvalidate(CFMachPortRef port);
const UInt8* CFDataGetBytePtr(CFDataRef data);
}

// ---- Core Foundation: preferences of other domains and numbers ----

typedef CFTypeRef CFPropertyListRef;
typedef const struct TarnwickShimCFNumber* CFNumberRef;
typedef unsigned long CFTypeID;
typedef CFIndex CFNumberType;
enum : CFNumberType { kCFNumberLongType = 10 };

extern "C" {
CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID);
CFTypeID CFGetTypeID(CFTypeRef object);
CFTypeID CFNumberGetTypeID(void);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);
}

// ---- Core Audio: the system object's properties and their listeners ----

typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};
typedef void (^AudioObjectPropertyListenerBlock)(UInt32 inNumberAddresses,
                                                 const AudioObjectPropertyAddress* inAddresses);
enum : AudioObjectID { kAudioObjectSystemObject = 1 };
enum : AudioObjectPropertySelector {
    kAudioHardwarePropertyDevices = 0x64657623,             // 'dev#'
    kAudioHardwarePropertyDefaultInputDevice = 0x64496E20,  // 'dIn '
};
enum : AudioObjectPropertyScope { kAudioObjectPropertyScopeGlobal = 0x676C6F62 };  // 'glob'
enum : AudioObjectPropertyElement { kAudioObjectPropertyElementMain = 0 };

extern "C" OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID,
                                                        const AudioObjectPropertyAddress* inAddress,
                                                        dispatch_queue_t inDispatchQueue,
                                                        AudioObjectPropertyListenerBlock inListener);

// ---- Core Graphics: keyboard events, event taps, event sources ----

typedef uint16_t CGKeyCode;
typedef uint64_t CGEventFlags;
typedef uint64_t CGEventMask;
typedef struct TarnwickShimCGEvent* CGEventRef;
typedef struct TarnwickShimCGEventSource* CGEventSourceRef;
typedef struct TarnwickShimCGEventTapProxy* CGEventTapProxy;

enum CGEventType : uint32_t {
    kCGEventNull = 0,
    kCGEventKeyDown = 10,
    kCGEventKeyUp = 11,
    kCGEventFlagsChanged = 12,
    kCGEventTapDisabledByTimeout = 0xFFFFFFFE,
    kCGEventTapDisabledByUserInput = 0xFFFFFFFF,
};
enum CGEventTapLocation : uint32_t { kCGHIDEventTap = 0, kCGSessionEventTap = 1, kCGAnnotatedSessionEventTap = 2 };
enum CGEventTapPlacement : uint32_t { kCGHeadInsertEventTap = 0, kCGTailAppendEventTap = 1 };
enum CGEventTapOptions : uint32_t { kCGEventTapOptionDefault = 0, kCGEventTapOptionListenOnly = 1 };
enum CGEventSourceStateID : int32_t {
    kCGEventSourceStatePrivate = -1,
    kCGEventSourceStateCombinedSessionState = 0,
    kCGEventSourceStateHIDSystemState = 1,
};
enum CGEventField : uint32_t { kCGKeyboardEventKeycode = 9, kCGEventSourceUserData = 42 };

#define CGEventMaskBit(eventType) ((CGEventMask)1 << (eventType))

typedef CGEventRef (*CGEventTapCallBack)(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* userInfo);

extern "C" {
CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place, CGEventTapOptions options,
                               CGEventMask eventsOfInterest, CGEventTapCallBack callback, void* userInfo);
void CGEventTapEnable(CFMachPortRef tap, bool enable);
bool CGEventTapIsEnabled(CFMachPortRef tap);
void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value);
CGEventFlags CGEventGetFlags(CGEventRef event);
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field);
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);
void CGEventPost(CGEventTapLocation tap, CGEventRef event);
CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID stateID);
bool CGEventSourceKeyState(CGEventSourceStateID stateID, CGKeyCode key);
CGEventFlags CGEventSourceFlagsState(CGEventSourceStateID stateID);
}

// The Core Graphics event under an AppKit event (nil-like NULL when it has none).
@interface NSEvent (TarnwickShimCGEvent)
@property(readonly) CGEventRef CGEvent;
@end

// ---- Carbon (HIToolbox) and CoreServices: keyboard layouts and key translation ----

typedef struct TarnwickShimTISInputSource* TISInputSourceRef;
typedef struct TarnwickShimUCKeyboardLayout UCKeyboardLayout;
typedef UInt32 OptionBits;
typedef UInt16 UniChar;
typedef unsigned long UniCharCount;

enum : UInt16 { kUCKeyActionDown = 0 };
enum : UInt32 { kUCKeyTranslateNoDeadKeysBit = 0 };
enum : UInt32 { cmdKeyBit = 8, cmdKey = 1 << cmdKeyBit };
enum : OSStatus { noErr = 0 };

extern "C" {
extern const CFStringRef kTISPropertyUnicodeKeyLayoutData;
extern const CFStringRef kTISNotifySelectedKeyboardInputSourceChanged;
TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource(void);
TISInputSourceRef TISCopyCurrentASCIICapableKeyboardLayoutInputSource(void);
void* TISGetInputSourceProperty(TISInputSourceRef inputSource, CFStringRef propertyKey);
UInt8 LMGetKbdType(void);
OSStatus UCKeyTranslate(const UCKeyboardLayout* keyLayoutPtr, UInt16 virtualKeyCode, UInt16 keyAction,
                        UInt32 modifierKeyState, UInt32 keyboardType, OptionBits keyTranslateOptions,
                        UInt32* deadKeyState, UniCharCount maxStringLength, UniCharCount* actualStringLength,
                        UniChar unicodeString[]);
}

// ---- ApplicationServices: accessibility trust ----

extern "C" {
extern const CFStringRef kAXTrustedCheckOptionPrompt;
Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);
Boolean AXIsProcessTrusted(void);
// Core Graphics (macOS 10.15+): whether this process may post events; Carbon's HIToolbox: whether a password field
// (or another secure input session) keeps synthetic keystrokes out.
bool CGPreflightPostEventAccess(void);
Boolean IsSecureEventInputEnabled(void);
}

// ---- Security: static code signatures and requirements ----

typedef const struct TarnwickShimCFURL* CFURLRef;
typedef struct TarnwickShimSecCode* SecCodeRef;
typedef const struct TarnwickShimSecCode* SecStaticCodeRef;
typedef struct TarnwickShimSecRequirement* SecRequirementRef;
typedef uint32_t SecCSFlags;

enum : SecCSFlags {
    kSecCSDefaultFlags = 0,
    kSecCSCheckAllArchitectures = 1U << 0,
    kSecCSSigningInformation = 1U << 1,
    kSecCSCheckNestedCode = 1U << 3,
    kSecCSStrictValidate = 1U << 4,
};
enum : OSStatus { errSecSuccess = 0 };

extern "C" {
extern const CFStringRef kSecCodeInfoTeamIdentifier;
extern const CFStringRef kSecCodeInfoIdentifier;
OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef* self);
OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags, CFDictionaryRef* information);
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef* staticCode);
OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags, SecRequirementRef* requirement);
OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags flags, SecRequirementRef requirement);
CFStringRef SecCopyErrorMessageString(OSStatus status, void* reserved);
}

// ---- AVFoundation: microphone authorisation ----

typedef NSString* AVMediaType;
extern "C" AVMediaType const AVMediaTypeAudio;

enum AVAuthorizationStatus : NSInteger {
    AVAuthorizationStatusNotDetermined = 0,
    AVAuthorizationStatusRestricted = 1,
    AVAuthorizationStatusDenied = 2,
    AVAuthorizationStatusAuthorized = 3,
};

@interface AVCaptureDevice : NSObject
+ (AVAuthorizationStatus)authorizationStatusForMediaType:(AVMediaType)mediaType;
+ (void)requestAccessForMediaType:(AVMediaType)mediaType completionHandler:(void (^)(BOOL granted))handler;
@end

// ---- WebKit: the web view and its configuration ----

@class WKNavigation;

@interface WKPreferences : NSObject
@end

@interface WKWebViewConfiguration : NSObject
@property(nonatomic, retain) WKPreferences* preferences;
@end

@class WKWebView;

enum WKNavigationActionPolicy : NSInteger { WKNavigationActionPolicyCancel = 0, WKNavigationActionPolicyAllow = 1 };

@interface WKFrameInfo : NSObject
@property(readonly, getter=isMainFrame) BOOL mainFrame;
@end

@interface WKWindowFeatures : NSObject
@end

@interface WKNavigationAction : NSObject
@property(readonly, copy) NSURLRequest* request;
@property(readonly, copy) WKFrameInfo* targetFrame;
@end

@protocol WKUIDelegate <NSObject>
@optional
- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)navigationAction
                    windowFeatures:(WKWindowFeatures*)windowFeatures;
- (void)webView:(WKWebView*)webView
    runJavaScriptAlertPanelWithMessage:(NSString*)message
                      initiatedByFrame:(WKFrameInfo*)frame
                     completionHandler:(void (^)(void))completionHandler;
- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL result))completionHandler;
@end

@protocol WKNavigationDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy policy))decisionHandler;
- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(WKNavigation*)navigation
                       withError:(NSError*)error;
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView;
@end

@interface WKWebView : NSView
- (instancetype)initWithFrame:(NSRect)frame configuration:(WKWebViewConfiguration*)configuration;
- (WKNavigation*)loadRequest:(NSURLRequest*)request;
- (WKNavigation*)reload;
@property(nonatomic, readonly, copy) NSURL* URL;
@property(nonatomic, assign) id<WKUIDelegate> UIDelegate;
@property(nonatomic, assign) id<WKNavigationDelegate> navigationDelegate;
@end
