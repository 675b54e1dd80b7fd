// StoreKit's review request. Linux has no application store, so no review can be asked for:
// available() answers false and requestReview() only writes a debug line on standard error (when
// DEBUG is set to a non-empty value or standard error is a terminal) and otherwise does nothing.
#pragma once

class SKStoreReviewController {
  public:
    // Whether the system offers review requests at all.
    static bool available() { return false; }
    // Asks the store to request a review; the system decides whether a prompt appears (here never).
    static void requestReview();
};
