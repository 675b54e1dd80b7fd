// NSLocale from the Linux locale environment. Preferred languages: the entries of $LANGUAGE
// (colon-separated), else the first of $LC_ALL, $LC_MESSAGES, $LANG that is set, as BCP-47 tags
// ("fr_CA.UTF-8" gives "fr-CA", "sr_RS@latin" gives "sr-Latn-RS"); C, POSIX or nothing gives
// "en-US". The current locale's identifier takes the platform's form, language and region without
// the encoding ("fr_CA"), "en_US" for C, POSIX or nothing.
#pragma once

#include <Foundation/NSObject.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class NSLocale : public NSObject {
  public:
    static std::vector<std::string> preferredLanguages();
    static std::shared_ptr<NSLocale> currentLocale();

    explicit NSLocale(std::string identifier) : identifier_(std::move(identifier)) {}
    std::string localeIdentifier() const { return identifier_; }
    std::string description() const override;

  private:
    std::string identifier_;
};
