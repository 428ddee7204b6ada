// I/O targets: the framework half (start, stop, send with its refusal rules,
// cancel, completion delivery) and a lower edge that the USB side implements
// for its pipes and device target.
#pragma once

#include <wdf.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "framework/object.h"

namespace fw {

class Request;
class Device;

class IoTarget : public Object {
public:
    IoTarget(Kernel& kernel, const char* typeName, std::weak_ptr<Device> device);
    ~IoTarget() override;

    // ---- lower edge ----
    // Start processing `r` (its format says what to do); finish later, from
    // an event, with r.completeFromLower(status, information). Never complete
    // from inside lowerSubmit itself.
    virtual void lowerSubmit(Request& r) = 0;
    // Cancel `r` if it is still pending at the lower edge; it may be
    // completing at the same time. A cancelled request must still come back
    // through completeFromLower (typically with STATUS_CANCELLED).
    virtual void lowerCancel(Request& r) = 0;

    bool isIoTarget() const override { return true; }

    // ---- framework half ----
    std::shared_ptr<Device> device() const { return device_.lock(); }
    WDFIOTARGET ioTargetHandle() const { return static_cast<WDFIOTARGET>(handle()); }

    NTSTATUS start(const char* call);
    void stop(WDF_IO_TARGET_SENT_IO_ACTION action, const char* call);
    // Device removal: cancel what was sent, wait for it, refuse from now on.
    void close(const char* call);
    WDF_IO_TARGET_STATE state() const;

    // WdfRequestSend. Returns FALSE when the framework refuses the send; the
    // request's status then says why and no completion routine runs.
    bool send(const std::shared_ptr<Request>& r, const WDF_REQUEST_SEND_OPTIONS* options, const char* call,
              const void* callSite);
    // Send and wait (PASSIVE_LEVEL only). Returns the request's final status;
    // `sent` (if given) says whether the target took the request at all.
    // `timeout` is in 100-ns units as the framework takes it: 0 none, negative relative.
    NTSTATUS sendSynchronously(const std::shared_ptr<Request>& r, LONGLONG timeout, const char* call,
                               const void* callSite, bool* sent = nullptr);
    // WdfRequestCancelSentRequest: TRUE when `r` was at this target and was asked to cancel.
    bool cancelSent(Request& r);

    // Called by Request when the lower edge has finished with `r`; its
    // completion routine is about to run (routineDone() when it has).
    void lowerFinished(Request& r);
    void routineDone();
    // Sent requests, and completion routines of this target still running on
    // other threads: what a stop or a close waits for.
    bool quiet(const std::vector<std::shared_ptr<Request>>* only = nullptr) const;

protected:
    void onDelete() override;

private:
    // The requests at the lower edge, oldest first. Most often the oldest comes back first:
    // its place is left empty and skipped, until such places are half the list.
    class SentList {
    public:
        void push(std::shared_ptr<Request> r) { items_.push_back(std::move(r)); }
        void append(const std::vector<std::shared_ptr<Request>>& more)
        {
            items_.insert(items_.end(), more.begin(), more.end());
        }
        bool empty() const { return head_ == items_.size(); }
        bool contains(const Request& r) const
        {
            return std::any_of(items_.begin() + head_, items_.end(), [&](const auto& x) { return x.get() == &r; });
        }
        std::vector<std::shared_ptr<Request>> all() const { return {items_.begin() + head_, items_.end()}; }
        // False when it is not there.
        bool remove(const Request& r)
        {
            auto found =
                std::find_if(items_.begin() + head_, items_.end(), [&](const auto& x) { return x.get() == &r; });
            if (found == items_.end()) {
                return false;
            }
            if (found != items_.begin() + head_) {
                items_.erase(found);
                return true;
            }
            found->reset();
            if (++head_ == items_.size()) {
                items_.clear();
                head_ = 0;
            } else if (head_ * 2 >= items_.size()) {
                items_.erase(items_.begin(), items_.begin() + head_);
                head_ = 0;
            }
            return true;
        }

    private:
        std::vector<std::shared_ptr<Request>> items_;
        std::size_t head_ = 0;  // the places before it are empty
    };
    void submit(const std::shared_ptr<Request>& r);
    std::weak_ptr<Device> device_;
    WDF_IO_TARGET_STATE state_ GUARDED_BY(frameworkLock) = WdfIoTargetStarted;
    SentList sent_ GUARDED_BY(frameworkLock);
    std::vector<std::shared_ptr<Request>> held_ GUARDED_BY(frameworkLock);  // sent while stopped, waiting for start
    int routinesRunning_ GUARDED_BY(frameworkLock) = 0;
};

}  // namespace fw
