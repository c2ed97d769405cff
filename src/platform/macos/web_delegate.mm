// TarnwickWebDelegate: what the pages ask of their host, for both web views. alert() and confirm() become modal
// alerts (without a UI delegate WebKit answers confirm() with Cancel and shows nothing); a new-window request
// (target="_blank", window.open) and a navigation to any address outside the app's own origin open in the user's
// default browser, and the view stays on its page. Main thread only. Frameworks: AppKit, WebKit.
#import "platform/macos/macos_shell.h"

namespace {

// The port a URL names, or its scheme's default one, so that "http://host/" and "http://host:80/" compare equal.
NSInteger port_of(NSURL* url) {
    if (url.port != nil) return url.port.integerValue;
    NSString* scheme = url.scheme.lowercaseString;
    if ([scheme isEqualToString:@"https"]) return 443;
    if ([scheme isEqualToString:@"http"]) return 80;
    return -1;
}

bool same_origin(NSURL* a, NSURL* b) {
    if (a.host == nil || b.host == nil) return false;
    return [a.scheme.lowercaseString isEqualToString:b.scheme.lowercaseString] &&
           [a.host.lowercaseString isEqualToString:b.host.lowercaseString] && port_of(a) == port_of(b);
}

void open_in_browser(NSURL* url) {
    if (url == nil || url.absoluteString.length == 0) return;
    if (![[NSWorkspace sharedWorkspace] openURL:url]) NSLog(@"[Tarnwick] Could not open %@", url.absoluteString);
}

// The page's message in a modal alert with OK (and Cancel for a confirmation); true when OK was chosen.
bool run_page_alert(NSString* message, bool with_cancel) {
    NSAlert* alert = [[NSAlert alloc] init];
    alert.messageText = message != nil ? message : @"";
    [alert addButtonWithTitle:@"OK"];
    if (with_cancel) [alert addButtonWithTitle:@"Cancel"];
    const NSModalResponse response = [alert runModal];
    [alert release];
    return response == NSAlertFirstButtonReturn;
}

}  // namespace

@implementation TarnwickWebDelegate

- (instancetype)initWithAppAddress:(NSURL*)address {
    if ((self = [super init])) _appAddress = [address retain];
    return self;
}

- (void)dealloc {
    [_appAddress release];
    [super dealloc];
}

- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)navigationAction
                    windowFeatures:(WKWindowFeatures*)windowFeatures {
    (void)webView;
    (void)configuration;
    (void)windowFeatures;
    open_in_browser(navigationAction.request.URL);
    return nil;  // no second web window: the view that asked stays as it is
}

- (void)webView:(WKWebView*)webView
    runJavaScriptAlertPanelWithMessage:(NSString*)message
                      initiatedByFrame:(WKFrameInfo*)frame
                     completionHandler:(void (^)(void))completionHandler {
    (void)webView;
    (void)frame;
    run_page_alert(message, false);
    completionHandler();
}

- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL result))completionHandler {
    (void)webView;
    (void)frame;
    completionHandler(run_page_alert(message, true) ? YES : NO);
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy policy))decisionHandler {
    (void)webView;
    NSURL* url = navigationAction.request.URL;
    // WebKit's own about: documents and the app's origin stay in the view.
    if (url == nil || [url.scheme.lowercaseString isEqualToString:@"about"] || same_origin(url, _appAddress)) {
        decisionHandler(WKNavigationActionPolicyAllow);
        return;
    }
    open_in_browser(url);
    decisionHandler(WKNavigationActionPolicyCancel);
}

@end
