// macOS paste: the text goes on the general pasteboard (cleared first, then set as a plain string) and the paste keys
// are Core Graphics keyboard events posted at the HID event tap, from an event source of the combined session state
// (else the HID system state, else none), each tagged as our own so that Tarnwick's event tap lets it pass unseen.
// Key codes are positions on the keyboard, not letters: the V of the canonical vocabulary is posted as the key that
// types "v" with Command held on the current keyboard layout (on Dvorak the ANSI V position types "k"), looked up on
// the main thread at start and at each input-source change, and cached for the posting threads. The change is
// observed with immediate delivery: AppKit suspends distributed notifications while the application is inactive (the
// usual case: the user switches the layout in the application being dictated into), and the default coalescing
// behaviour would hold the change back until Tarnwick is next activated.
// Any thread, but track_paste_key on the main thread; each call drains its own autorelease pool.
// With "Keep my clipboard" on (and only then: the injector asks), the pasteboard's cheap types are read before the
// paste and put back after it, unless another program has written to it meanwhile.
// Frameworks: AppKit (NSPasteboard), ApplicationServices (Core Graphics events), Carbon (input sources, key layouts,
// the secure input state).
#import <AppKit/AppKit.h>
#import <ApplicationServices/ApplicationServices.h>
#import <Carbon/Carbon.h>

#include "platform/macos/macos_shell.h"
#include "platform/macos/pasteboard_keep.h"
#include "platform/macos/synthetic_events.h"
#include "platform/paste.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

namespace {

// The V position of an ANSI keyboard (kVK_ANSI_V): the canonical vocabulary's V, and the key posted when no layout
// says otherwise.
constexpr std::uint16_t kAnsiV = 9;
constexpr std::uint16_t kLastKeyCode = 127;
// The key that types "v" with Command held on the current layout; written on the main queue.
std::atomic<std::uint16_t> PASTE_V_KEY{kAnsiV};

// The key that types `letter` with Command held on `source`'s layout, when one does. Main thread (the input-source
// functions are main-thread only).
std::optional<std::uint16_t> key_typing(TISInputSourceRef source, UniChar letter) {
    if (source == nullptr) return std::nullopt;
    // Input methods (Japanese, Chinese) have no layout data of their own.
    auto data = static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
    if (data == nullptr) return std::nullopt;
    const auto* layout = reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data));
    const UInt32 keyboard_type = LMGetKbdType();
    const UInt32 command_held = (cmdKey >> 8) & 0xFF;  // the modifier byte of the key translation
    for (UInt16 code = 0; code <= kLastKeyCode; ++code) {
        UInt32 dead_key_state = 0;
        UniChar text[4] = {};
        UniCharCount length = 0;
        const OSStatus status =
            UCKeyTranslate(layout, code, kUCKeyActionDown, command_held, keyboard_type,
                           1U << kUCKeyTranslateNoDeadKeysBit, &dead_key_state, 4, &length, text);
        if (status == noErr && length == 1 && text[0] == letter) return code;
    }
    return std::nullopt;
}

// The current layout first; then the ASCII-capable one the system falls back to for shortcuts when the current
// layout types no Latin letters (Russian, Greek, ...); else the ANSI position.
std::uint16_t find_paste_v_key() {
    for (TISInputSourceRef (*copy_source)(void) :
         {&TISCopyCurrentKeyboardLayoutInputSource, &TISCopyCurrentASCIICapableKeyboardLayoutInputSource}) {
        TISInputSourceRef source = copy_source();
        const std::optional<std::uint16_t> code = key_typing(source, u'v');
        if (source != nullptr) CFRelease(source);
        if (code) return *code;
    }
    return kAnsiV;
}

void refresh_paste_v_key() {
    @autoreleasepool {
        PASTE_V_KEY.store(find_paste_v_key());
    }
}

// The cheap types of every item on the pasteboard (pasteboard_keep.h) with their data, for putting back after the
// paste; nothing when an item carries a promise or nothing cheap. The type lists are read first and alone: asking for
// types makes no application render anything. Whether anyone wrote to the pasteboard since our text is told by its
// change count, which every write moves on.
ClipboardContent read_pasteboard(NSPasteboard* pasteboard) {
    NSArray* items = [pasteboard pasteboardItems];
    std::vector<std::vector<std::string>> item_types;
    for (NSPasteboardItem* item in items) {
        std::vector<std::string>& types = item_types.emplace_back();
        for (NSString* type in [item types]) {
            if (const char* name = [type UTF8String]) types.emplace_back(name);
        }
    }
    const std::vector<std::vector<std::string>> kept = macos::types_to_keep(item_types);
    ClipboardContent content;
    for (std::size_t index = 0; index < kept.size(); ++index) {
        NSPasteboardItem* item = [items objectAtIndex:index];
        std::vector<ClipboardFormat> formats;
        for (const std::string& name : kept[index]) {
            NSData* data = [item dataForType:[NSString stringWithUTF8String:name.c_str()]];
            if (data == nil) continue;  // the owner no longer answers for it
            formats.push_back({name, name, 8, std::string(static_cast<const char*>([data bytes]), [data length])});
        }
        // An item that gave nothing back cannot be put back whole: keep nothing at all.
        if (formats.empty()) return {};
        content.items.push_back(std::move(formats));
    }
    return content;
}

class Pasteboard final : public Clipboard {
public:
    runtime::Status set_text(const std::string& text) override {
        @autoreleasepool {
            NSPasteboard* pasteboard = [NSPasteboard generalPasteboard];
            if (pasteboard == nil) return runtime::fail("the general pasteboard is unavailable");
            NSString* string = [[[NSString alloc] initWithBytes:text.data()
                                                         length:text.size()
                                                       encoding:NSUTF8StringEncoding] autorelease];
            if (string == nil) return runtime::fail("the text is not valid UTF-8");
            [pasteboard clearContents];
            if (![pasteboard setString:string forType:NSPasteboardTypeString]) {
                return runtime::fail("the pasteboard refused the text");
            }
            // Any later write, ours or another application's, moves the count on.
            text_change_count_ = [pasteboard changeCount];
            text_set_ = true;
        }
        return {};
    }

    runtime::Result<ClipboardContent> read_all() override {
        @autoreleasepool {
            NSPasteboard* pasteboard = [NSPasteboard generalPasteboard];
            if (pasteboard == nil) return runtime::fail("the general pasteboard is unavailable");
            return read_pasteboard(pasteboard);
        }
    }

    runtime::Result<bool> restore_if_unchanged(const ClipboardContent& content) override {
        @autoreleasepool {
            NSPasteboard* pasteboard = [NSPasteboard generalPasteboard];
            if (pasteboard == nil) return runtime::fail("the general pasteboard is unavailable");
            if (!text_set_ || [pasteboard changeCount] != text_change_count_) return false;
            NSMutableArray* items = [NSMutableArray arrayWithCapacity:content.items.size()];
            for (const std::vector<ClipboardFormat>& formats : content.items) {
                NSPasteboardItem* item = [[[NSPasteboardItem alloc] init] autorelease];
                for (const ClipboardFormat& format : formats) {
                    NSString* type = [NSString stringWithUTF8String:format.name.c_str()];
                    NSData* data = [NSData dataWithBytes:format.bytes.data() length:format.bytes.size()];
                    if (type != nil) [item setData:data forType:type];
                }
                [items addObject:item];
            }
            if ([items count] == 0) return false;
            [pasteboard clearContents];
            if (![pasteboard writeObjects:items]) return runtime::fail("the pasteboard refused the saved content");
            return true;
        }
    }

private:
    NSInteger text_change_count_ = 0;
    bool text_set_ = false;
};

class CoreGraphicsPoster final : public KeyEventPoster {
public:
    CoreGraphicsPoster() {
        source_ = CGEventSourceCreate(kCGEventSourceStateCombinedSessionState);
        if (source_ == nullptr) source_ = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
        // Both failing leaves no source: the events are then created without one.
    }
    ~CoreGraphicsPoster() override {
        if (source_ != nullptr) CFRelease(source_);
    }
    CoreGraphicsPoster(const CoreGraphicsPoster&) = delete;
    CoreGraphicsPoster& operator=(const CoreGraphicsPoster&) = delete;

    bool post_key(std::uint16_t key_code, bool key_down, std::uint64_t flags) override {
        // The layout's V, read once per paste: its key down and key up must be the same key.
        if (key_code == kAnsiV) key_code = v_key_;
        CGEventRef event = CGEventCreateKeyboardEvent(source_, static_cast<CGKeyCode>(key_code), key_down);
        if (event == nullptr) return false;
        // Set on every event, the last one included: a Command key-up with no flags leaves no modifier behind.
        CGEventSetFlags(event, static_cast<CGEventFlags>(flags));
        macos::tag_as_synthetic(event);
        CGEventPost(kCGHIDEventTap, event);
        CFRelease(event);
        return true;
    }

private:
    CGEventSourceRef source_ = nullptr;
    const std::uint16_t v_key_ = PASTE_V_KEY.load();
};

}  // namespace

}  // namespace tarnwick::platform

// Refreshes the paste's V whenever the selected keyboard input source changes.
@interface TarnwickInputSourceObserver : NSObject
- (void)inputSourceChanged:(NSNotification*)notification;
@end

@implementation TarnwickInputSourceObserver
- (void)inputSourceChanged:(NSNotification*)notification {
    (void)notification;
    tarnwick::platform::refresh_paste_v_key();
}
@end

namespace tarnwick::platform {

runtime::Result<std::unique_ptr<Clipboard>> open_clipboard() {
    @autoreleasepool {
        if ([NSPasteboard generalPasteboard] == nil) return runtime::fail("the general pasteboard is unavailable");
    }
    return std::unique_ptr<Clipboard>(std::make_unique<Pasteboard>());
}

std::unique_ptr<KeyEventPoster> create_key_event_poster() {
    // Posting without the permission, or into a secure input session (a password field has focus), silently does
    // nothing: no poster, so the paste is reported as failed and the text waits on the pasteboard.
    if (!CGPreflightPostEventAccess() || IsSecureEventInputEnabled()) return nullptr;
    return std::unique_ptr<KeyEventPoster>(std::make_unique<CoreGraphicsPoster>());
}

namespace macos {

void track_paste_key() {
    refresh_paste_v_key();
    // Kept for the whole run: the observer is never released or removed. Registered from the main thread, whose run
    // loop delivers the notification (the input-source functions are main-thread only).
    TarnwickInputSourceObserver* observer = [[TarnwickInputSourceObserver alloc] init];
    [[NSDistributedNotificationCenter defaultCenter]
           addObserver:observer
              selector:@selector(inputSourceChanged:)
                  name:(__bridge NSString*)kTISNotifySelectedKeyboardInputSourceChanged
                object:nil
    suspensionBehavior:NSNotificationSuspensionBehaviorDeliverImmediately];
}

}  // namespace macos

// The waits first chosen for the Mac, kept until they are measured against Mac applications.
PastePauses paste_pauses() {
    using std::chrono::milliseconds;
    return {milliseconds(75), {milliseconds(25), milliseconds(35), milliseconds(25)}, milliseconds(150),
            milliseconds(120)};
}

const char* paste_description() {
    return "CoreGraphics Cmd+V paste via HID tap";
}

const char* manual_paste_hint() {
    return "Press ⌘V to paste";
}

}  // namespace tarnwick::platform
