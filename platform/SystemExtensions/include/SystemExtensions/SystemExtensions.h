// SystemExtensions: activation and deactivation requests for a system extension carried in the
// application bundle's Contents/Library/SystemExtensions, the request manager and the request
// delegate, with the platform's error codes and results. On Linux the system's part is played by a
// per-user inventory (see SystemExtensionsStore.h): a first activation waits for the user's
// approval in the security settings, an approved extension's process is kept running by the
// platform's supervisor. Simplifies: no code signing or entitlement checks; the extension runs
// from the application bundle instead of a system copy; categories other than camera are not
// recognised.
#pragma once

#include <Foundation/NSObject.h>
#include <Foundation/NSURL.h>
#include <dispatch/dispatch.h>

#include <memory>
#include <string>

inline const char* const OSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

typedef enum : long {
    OSSystemExtensionErrorUnknown = 1,
    OSSystemExtensionErrorMissingEntitlement = 2,
    OSSystemExtensionErrorUnsupportedParentBundleLocation = 3,
    OSSystemExtensionErrorExtensionNotFound = 4,
    OSSystemExtensionErrorExtensionMissingIdentifier = 5,
    OSSystemExtensionErrorDuplicateExtensionIdentifer = 6,
    OSSystemExtensionErrorUnknownExtensionCategory = 7,
    OSSystemExtensionErrorCodeSignatureInvalid = 8,
    OSSystemExtensionErrorValidationFailed = 9,
    OSSystemExtensionErrorForbiddenBySystemPolicy = 10,
    OSSystemExtensionErrorRequestCanceled = 11,
    OSSystemExtensionErrorRequestSuperseded = 12,
    OSSystemExtensionErrorAuthorizationRequired = 13,
} OSSystemExtensionErrorCode;

typedef enum : long {
    OSSystemExtensionReplacementActionCancel = 0,
    OSSystemExtensionReplacementActionReplace = 1,
} OSSystemExtensionReplacementAction;

typedef enum : long {
    OSSystemExtensionRequestResultCompleted = 0,
    OSSystemExtensionRequestResultWillCompleteAfterReboot = 1,
} OSSystemExtensionRequestResult;

// What the system knows of one extension bundle.
class OSSystemExtensionProperties : public NSObject {
  public:
    OSSystemExtensionProperties(std::shared_ptr<NSURL> url, std::string bundleIdentifier,
                                std::string bundleVersion, std::string bundleShortVersion)
        : url_(std::move(url)),
          identifier_(std::move(bundleIdentifier)),
          version_(std::move(bundleVersion)),
          short_version_(std::move(bundleShortVersion)) {}
    std::shared_ptr<NSURL> URL() const { return url_; }
    const std::string& bundleIdentifier() const { return identifier_; }
    const std::string& bundleVersion() const { return version_; }
    const std::string& bundleShortVersion() const { return short_version_; }
    std::string description() const override;

  private:
    std::shared_ptr<NSURL> url_;
    std::string identifier_;
    std::string version_;
    std::string short_version_;
};

class OSSystemExtensionRequest;
using OSSystemExtensionRequestPtr = std::shared_ptr<OSSystemExtensionRequest>;
using OSSystemExtensionPropertiesPtr = std::shared_ptr<OSSystemExtensionProperties>;

// The request delegate protocol: all four calls are required. They arrive on the request's queue.
class OSSystemExtensionRequestDelegate : public NSObject {
  public:
    // request:actionForReplacingExtension:withExtension:
    virtual OSSystemExtensionReplacementAction request(
        const OSSystemExtensionRequestPtr& request, const OSSystemExtensionPropertiesPtr& existing,
        const OSSystemExtensionPropertiesPtr& ext) = 0;
    // requestNeedsUserApproval:
    virtual void requestNeedsUserApproval(const OSSystemExtensionRequestPtr& request) = 0;
    // request:didFinishWithResult:
    virtual void request(const OSSystemExtensionRequestPtr& request,
                         OSSystemExtensionRequestResult result) = 0;
    // request:didFailWithError:
    virtual void request(const OSSystemExtensionRequestPtr& request, const NSErrorPtr& error) = 0;
};

class OSSystemExtensionActivationRequest;
class OSSystemExtensionDeactivationRequest;

class OSSystemExtensionRequest : public NSObject {
  public:
    static std::shared_ptr<OSSystemExtensionActivationRequest> activationRequestForExtension(
        const std::string& identifier, dispatch_queue_t queue);
    static std::shared_ptr<OSSystemExtensionDeactivationRequest> deactivationRequestForExtension(
        const std::string& identifier, dispatch_queue_t queue);

    const std::string& identifier() const { return identifier_; }
    dispatch_queue_t queue() const { return queue_; }
    // The delegate is held weakly, as on the platform: its owner keeps it alive.
    std::shared_ptr<OSSystemExtensionRequestDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<OSSystemExtensionRequestDelegate>& delegate) {
        delegate_ = delegate;
    }
    virtual bool isActivation() const = 0;
    std::string description() const override;

  protected:
    OSSystemExtensionRequest(std::string identifier, dispatch_queue_t queue)
        : identifier_(std::move(identifier)), queue_(queue ? queue : dispatch_get_main_queue()) {}

  private:
    std::string identifier_;
    dispatch_queue_t queue_;
    std::weak_ptr<OSSystemExtensionRequestDelegate> delegate_;
};

class OSSystemExtensionActivationRequest : public OSSystemExtensionRequest {
  public:
    OSSystemExtensionActivationRequest(std::string identifier, dispatch_queue_t queue)
        : OSSystemExtensionRequest(std::move(identifier), queue) {}
    bool isActivation() const override { return true; }
};

class OSSystemExtensionDeactivationRequest : public OSSystemExtensionRequest {
  public:
    OSSystemExtensionDeactivationRequest(std::string identifier, dispatch_queue_t queue)
        : OSSystemExtensionRequest(std::move(identifier), queue) {}
    bool isActivation() const override { return false; }
};

class OSSystemExtensionManager : public NSObject {
  public:
    static std::shared_ptr<OSSystemExtensionManager> sharedManager();
    // Takes the request over: the manager keeps it until its delegate has had the finishing call
    // (finished or failed). Returns at once; everything else happens on the request's queue.
    void submitRequest(const OSSystemExtensionRequestPtr& request);
};
