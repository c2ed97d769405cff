// macOS paste: the text goes on the general pasteboard (cleared first, then set as a plain string) and the paste keys
// are Core Graphics keyboard events posted at the HID event tap, from an event source of the combined session state
// (else the HID system state, else none), each tagged as our own so that Tarnwick's event tap lets it pass unseen.
// Any thread; each call drains its own autorelease pool.
// Frameworks: AppKit (NSPasteboard), ApplicationServices (Core Graphics events).
#import <AppKit/AppKit.h>
#import <ApplicationServices/ApplicationServices.h>

#include "platform/macos/synthetic_events.h"
#include "platform/paste.h"

namespace tarnwick::platform {

namespace {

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
        }
        return {};
    }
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
};

}  // namespace

runtime::Result<std::unique_ptr<Clipboard>> open_clipboard() {
    @autoreleasepool {
        if ([NSPasteboard generalPasteboard] == nil) return runtime::fail("the general pasteboard is unavailable");
    }
    return std::unique_ptr<Clipboard>(std::make_unique<Pasteboard>());
}

std::unique_ptr<KeyEventPoster> create_key_event_poster() {
    return std::unique_ptr<KeyEventPoster>(std::make_unique<CoreGraphicsPoster>());
}

const char* paste_description() {
    return "CoreGraphics Cmd+V paste via HID tap";
}

}  // namespace tarnwick::platform
