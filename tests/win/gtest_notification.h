// SPDX-License-Identifier: MIT
// GoogleTest's Notification for a compiler whose C++ library has no
// std::mutex (mingw-w64 with the win32 thread model): the same class over a
// Windows event. Included before GoogleTest's own headers; GoogleTest then
// takes it as given.
#pragma once

#include <windows.h>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
public:
    Notification() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Notification() { (void)CloseHandle(event_); }
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;
    void Notify() { (void)SetEvent(event_); }
    void WaitForNotification() { (void)WaitForSingleObject(event_, INFINITE); }

private:
    HANDLE event_;
};

}  // namespace internal
}  // namespace testing
