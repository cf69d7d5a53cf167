// Failures a test can switch on in calls that the download module makes to the
// system and to libcurl. Linking fault_injection.cpp into a test program puts its
// own fsync and curl_easy_pause in front of the real ones; unarmed they pass every
// call through.
#pragma once

namespace talmoro::testing {

// While on, every fsync fails with EIO.
void fail_fsync(bool on);
int fsync_calls();

// While on, every curl_easy_pause fails without resuming anything.
void fail_curl_pause(bool on);
int curl_pause_calls();

} // namespace talmoro::testing
