// TarnwickWebDelegate: what the pages ask of their host, for both web views. alert() and confirm() become modal
// alerts (without a UI delegate WebKit answers confirm() with Cancel and shows nothing); a new-window request
// (target="_blank", window.open) and a navigation to any address outside the app's own origin open in the user's
// default browser, and the view stays on its page. A page of the app that cannot be reached yet (the local server
// still starting) is asked for again until the server answers, and a view whose web content process ended (a crash,
// or the system reclaiming memory) loads its page again, so neither the window nor the HUD stays blank until a
// relaunch. Main thread only. Frameworks: AppKit, WebKit, Foundation (with the main dispatch queue).
#import "platform/macos/macos_shell.h"

#include <dispatch/dispatch.h>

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

// The pause before asking the local server again for a page it did not answer.
constexpr int64_t kRetryDelayNs = 500 * 1000 * 1000;

// Loads `url` in `web_view` after kRetryDelayNs. The block keeps both alive until then.
void load_again_later(WKWebView* web_view, NSURL* url) {
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kRetryDelayNs), dispatch_get_main_queue(), ^{
      [web_view loadRequest:[NSURLRequest requestWithURL:url]];
    });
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

// Called when a navigation fails before anything of the page arrived: for the app's own pages that means the local
// server did not answer (not listening yet at start-up). A navigation cancelled because another replaced it, or one
// this delegate sent to the browser, is not retried.
- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(WKNavigation*)navigation
                       withError:(NSError*)error {
    (void)navigation;
    if ([error.domain isEqualToString:NSURLErrorDomain] && error.code == NSURLErrorCancelled) return;
    id failing = [error.userInfo objectForKey:NSURLErrorFailingURLErrorKey];
    NSURL* url = [failing isKindOfClass:[NSURL class]] ? static_cast<NSURL*>(failing) : nil;
    if (url == nil || !same_origin(url, _appAddress)) return;
    load_again_later(webView, url);
}

// WebKit renders in a separate process; when it ends the view goes blank. Reloading starts a new one. A view that
// never showed a page has nothing to reload: its failed navigation is retried above.
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
    NSLog(@"[Tarnwick] The web content process of %@ ended; loading the page again", webView.URL.absoluteString);
    if (webView.URL != nil) [webView reload];
}

@end
