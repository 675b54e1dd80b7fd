// Foundation's object model, as C++: an Objective-C object is a C++ class deriving from NSObject
// and held by std::shared_ptr (a strong reference, as under ARC). NSString is std::string, NSArray
// std::vector, NSError** outputs become an NSError result (null on success).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

class NSObject : public std::enable_shared_from_this<NSObject> {
  public:
    virtual ~NSObject() = default;
    // What -description answers.
    virtual std::string description() const { return "<NSObject>"; }
};

// NSError: a domain, a code and the user-facing text.
class NSError : public NSObject {
  public:
    NSError(std::string domain, long code, std::string localized_description = {})
        : domain_(std::move(domain)),
          code_(code),
          localized_description_(std::move(localized_description)) {}
    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    const std::string& localizedDescription() const { return localized_description_; }
    std::string description() const override {
        return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
               localized_description_ + "\"";
    }

  private:
    std::string domain_;
    long code_;
    std::string localized_description_;
};
using NSErrorPtr = std::shared_ptr<NSError>;

// An Objective-C exception raised with +[NSException raise:format:]; name() is the exception's
// name (NSInternalInconsistencyException, ...), what() its reason.
class NSException : public std::runtime_error {
  public:
    NSException(std::string name, const std::string& reason)
        : std::runtime_error(reason), name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    std::string reason() const { return what(); }

  private:
    std::string name_;
};

inline const char* const NSInternalInconsistencyException = "NSInternalInconsistencyException";
