// An application without a window that counts the request outcomes it is told of and the
// prompts it would open, passing the outcomes on to the real reactions.
#pragma once

#include <vector>

#include "sysext/extensions.h"

class CountingApp : public sysext::Extensions {
  public:
    views::Window* main_window() override { return nullptr; }
    sysext::SysExtView* sysext_panel() override { return nullptr; }
    toolkit::Item* sysext_menu_item() override { return nullptr; }
    toolkit::Timer& app_timer() override { return timer; }
    int on_closing() override { return 0; }
    void extension_request_needs_approval(const OSSystemExtensionRequestPtr& r) override {
        ++approvals;
        sysext::Extensions::extension_request_needs_approval(r);
    }
    void extension_request_finished(const OSSystemExtensionRequestPtr& r,
                                    OSSystemExtensionRequestResult result) override {
        finished.push_back(result);
        sysext::Extensions::extension_request_finished(r, result);
    }
    void extension_request_failed(const OSSystemExtensionRequestPtr& r,
                                  const NSErrorPtr& error) override {
        failures.push_back(error->code());
        sysext::Extensions::extension_request_failed(r, error);
    }
    void restart() override { ++restarts; }
    void move() override { ++moves; }
    toolkit::Timer timer;
    int approvals = 0, restarts = 0, moves = 0;
    std::vector<long> finished, failures;
};
