// The code-signature check of an update (see code_signature.h): the running copy's own signature names the team and
// the identifier; the new bundle must carry a valid signature that satisfies the Developer ID requirement built from
// them, checked over every architecture and every nested piece of code, strictly. Any thread (the install thread).
// Frameworks: Security, Foundation (toll-free bridged Core Foundation values).
#import <Foundation/Foundation.h>
#import <Security/Security.h>

#include "platform/macos/code_signature.h"

#include <string>

namespace tarnwick::platform::macos {

namespace {

// The system's words for a Security framework status, with the number.
std::string security_message(OSStatus status) {
    std::string text = "OSStatus " + std::to_string(static_cast<long>(status));
    CFStringRef message = SecCopyErrorMessageString(status, nullptr);
    if (message != nullptr) {
        if (const char* words = [(__bridge NSString*)message UTF8String]) text = std::string(words) + " (" + text + ")";
        CFRelease(message);
    }
    return text;
}

struct OwnSigning {
    std::string team_id;
    std::string identifier;
};

// The Team ID and identifier of the running copy's signature; empty texts where the signature has none (an ad-hoc
// or self-signed build has no team).
std::optional<OwnSigning> own_signing(std::string* error) {
    SecCodeRef self = nullptr;
    OSStatus status = SecCodeCopySelf(kSecCSDefaultFlags, &self);
    if (status != errSecSuccess) {
        *error = "this copy's own signature cannot be read: " + security_message(status);
        return std::nullopt;
    }
    CFDictionaryRef information = nullptr;
    status = SecCodeCopySigningInformation(self, kSecCSSigningInformation, &information);
    CFRelease(self);
    if (status != errSecSuccess) {
        *error = "this copy's own signature cannot be read: " + security_message(status);
        return std::nullopt;
    }
    NSDictionary* values = (__bridge NSDictionary*)information;
    OwnSigning signing;
    id team = [values objectForKey:(__bridge NSString*)kSecCodeInfoTeamIdentifier];
    id identifier = [values objectForKey:(__bridge NSString*)kSecCodeInfoIdentifier];
    if ([team isKindOfClass:[NSString class]]) signing.team_id = [static_cast<NSString*>(team) UTF8String];
    if ([identifier isKindOfClass:[NSString class]]) {
        signing.identifier = [static_cast<NSString*>(identifier) UTF8String];
    }
    CFRelease(information);
    return signing;
}

}  // namespace

std::optional<std::string> update_signature_refusal(const std::filesystem::path& bundle) {
    @autoreleasepool {
        std::string error;
        const std::optional<OwnSigning> own = own_signing(&error);
        if (!own) return error;
        if (own->team_id.empty()) {
            return std::string("this copy is not signed with a Developer ID (no Team ID), so the new version's "
                               "signature cannot be matched to it; install the new version by hand");
        }
        const std::optional<std::string> text = developer_id_requirement(own->team_id, own->identifier);
        if (!text) return "this copy's signature names an unusable Team ID or identifier";

        SecRequirementRef requirement = nullptr;
        OSStatus status = SecRequirementCreateWithString(
            (__bridge CFStringRef)[NSString stringWithUTF8String:text->c_str()], kSecCSDefaultFlags, &requirement);
        if (status != errSecSuccess) return "the signature requirement is not accepted: " + security_message(status);

        NSURL* url = [NSURL fileURLWithPath:[NSString stringWithUTF8String:bundle.c_str()] isDirectory:YES];
        SecStaticCodeRef code = nullptr;
        status = SecStaticCodeCreateWithPath((__bridge CFURLRef)url, kSecCSDefaultFlags, &code);
        if (status != errSecSuccess) {
            CFRelease(requirement);
            return "the new version has no readable code signature: " + security_message(status);
        }
        status = SecStaticCodeCheckValidity(
            code, kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate, requirement);
        CFRelease(code);
        CFRelease(requirement);
        if (status != errSecSuccess) {
            return "the new version's code signature is not valid or not from this copy's team (" + own->team_id +
                   "): " + security_message(status);
        }
        return std::nullopt;
    }
}

}  // namespace tarnwick::platform::macos
