/*
 * Turns request steps, driver callbacks and URB events into trace lines, each with a bus frame, a
 * request tag and a description. Some lines are held back until the next event, because a callback
 * can add its name to them or a URB can show which user request they serve. step() and urb() write
 * out a held line before handling their own event, which keeps the output in order, and finish()
 * writes the last one. Tags link the driver's own requests to the user request they work for,
 * using the callbacks running on the current thread when nothing better is known.
 */
#include "request_trace.h"

#include <cstdio>
#include <cstring>

#include "framework/object.h"
#include "protocol.h"
#include "status.h"

namespace corvane::ctl {
namespace {

struct Name {
    std::uint32_t value;
    const char* name;
};

constexpr Name kUrbFunctions[] = {
    {URB_FUNCTION_SELECT_CONFIGURATION, "URB_FUNCTION_SELECT_CONFIGURATION"},
    {URB_FUNCTION_SELECT_INTERFACE, "URB_FUNCTION_SELECT_INTERFACE"},
    {URB_FUNCTION_ABORT_PIPE, "URB_FUNCTION_ABORT_PIPE"},
    {URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, "URB_FUNCTION_GET_CURRENT_FRAME_NUMBER"},
    {URB_FUNCTION_CONTROL_TRANSFER, "URB_FUNCTION_CONTROL_TRANSFER"},
    {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER"},
    {URB_FUNCTION_ISOCH_TRANSFER, "URB_FUNCTION_ISOCH_TRANSFER"},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE"},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, "URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE"},
    {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL"},
    {URB_FUNCTION_SYNC_RESET_PIPE, "URB_FUNCTION_SYNC_RESET_PIPE"},
    {URB_FUNCTION_SYNC_CLEAR_STALL, "URB_FUNCTION_SYNC_CLEAR_STALL"},
};

constexpr Name kUsbdStatuses[] = {
    {0x00000000, "USBD_STATUS_SUCCESS"},
    {0xC0000004, "USBD_STATUS_STALL_PID"},
    {0xC0000005, "USBD_STATUS_DEV_NOT_RESPONDING"},
    {0xC0000008, "USBD_STATUS_DATA_OVERRUN"},
    {0xC000000F, "USBD_STATUS_NOT_ACCESSED"},
    {0xC0000012, "USBD_STATUS_BABBLE_DETECTED"},
    {0xC0000013, "USBD_STATUS_DATA_BUFFER_ERROR"},
    {0x80000200, "USBD_STATUS_INVALID_URB_FUNCTION"},
    {0x80000300, "USBD_STATUS_INVALID_PARAMETER"},
    {0x80000400, "USBD_STATUS_ERROR_BUSY"},
    {0x80000600, "USBD_STATUS_INVALID_PIPE_HANDLE"},
    {0x80000900, "USBD_STATUS_ERROR_SHORT_TRANSFER"},
    {0xC0000A00, "USBD_STATUS_BAD_START_FRAME"},
    {0xC0000B00, "USBD_STATUS_ISOCH_REQUEST_FAILED"},
    {0xC0000E00, "USBD_STATUS_NOT_SUPPORTED"},
    {0xC0001000, "USBD_STATUS_INSUFFICIENT_RESOURCES"},
    {0xC0003000, "USBD_STATUS_BUFFER_TOO_SMALL"},
    {0xC0006000, "USBD_STATUS_TIMEOUT"},
    {0xC0007000, "USBD_STATUS_DEVICE_GONE"},
    {0xC0010000, "USBD_STATUS_CANCELED"},
    {0xC0040000, "USBD_STATUS_ISO_NA_LATE_USBPORT"},
    {0xC0050000, "USBD_STATUS_ISO_NOT_ACCESSED_LATE"},
};

// The array length is deduced, so a table can grow without a separate count. A value not in the
// table keeps its number behind the given prefix, for example URB_FUNCTION_0x00000099.
template <std::size_t N>
std::string nameIn(const Name (&table)[N], std::uint32_t value, const char* unknown)
{
    for (const Name& entry : table)
        if (entry.value == value) return entry.name;
    char text[48];
    std::snprintf(text, sizeof text, "%s0x%08X", unknown, value);
    return text;
}

std::string urbFunctionName(USHORT function)
{
    return nameIn(kUrbFunctions, function, "URB_FUNCTION_");
}

// The cast makes the signed status comparable with the table's unsigned values.
std::string usbdStatusName(USBD_STATUS status)
{
    return nameIn(kUsbdStatuses, static_cast<std::uint32_t>(status), "USBD_STATUS_");
}

std::string onFile(const fw::RequestFacts& request)
{
    return request.fileName.empty() ? "on the device" : "on \"" + request.fileName + "\"";
}

// What a user's request asks for.
std::string describeRequest(const fw::RequestFacts& request)
{
    const std::string bytes = std::to_string(request.length) + " bytes ";
    switch (request.type) {
    case WdfRequestTypeCreate:
        return request.fileName.empty() ? "create of the device" : "create \"" + request.fileName + "\"";
    case WdfRequestTypeRead: return "read of " + bytes + onFile(request);
    case WdfRequestTypeWrite: return "write of " + bytes + onFile(request);
    case WdfRequestTypeDeviceControl:
    case WdfRequestTypeDeviceControlInternal:
        return std::string(request.type == WdfRequestTypeDeviceControl ? "" : "internal ") + "device control " +
               controlCodeName(request.ioControlCode) + " (" + std::to_string(request.inputLength) + " bytes in, " +
               std::to_string(request.length) + " out) " + onFile(request);
    default: return "request";
    }
}

// A note that starts with "ep " names an endpoint, and the rest of it is kept: "ep 81" becomes
// "pipe 81". Other targets are told apart by their type name.
std::string targetName(const fw::Object* target)
{
    if (!target) return "a target that is gone";
    const std::string note = target->note();
    if (note.rfind("ep ", 0) == 0) return "pipe " + note.substr(3);  // a WDFUSBPIPE
    return std::strcmp(target->typeName(), "WDFUSBDEVICE") == 0 ? "the USB device" : target->typeName();
}

std::string endpointText(const fw::UrbEvent& e)
{
    if (e.transfer == fw::UrbEvent::Transfer::Control) return "the default pipe";
    char text[16];
    // Bit 7 of a USB endpoint address is the direction, so 0x81 prints as IN and 0x02 as OUT.
    std::snprintf(text, sizeof text, "0x%02X %s", e.endpoint, (e.endpoint & 0x80) ? "IN" : "OUT");
    return text;
}

// Reads the eight bytes of a USB setup packet, whose last three fields are little-endian words.
// The bytes 80 06 00 01 00 00 12 00 print as "setup 80 06 0100 0000 0012".
std::string setupText(const std::uint8_t* s)
{
    char text[48];
    std::snprintf(text, sizeof text, "setup %02x %02x %04x %04x %04x", s[0], s[1], s[2] | s[3] << 8, s[4] | s[5] << 8,
                  s[6] | s[7] << 8);
    return text;
}

std::string submittedText(const fw::UrbEvent& e)
{
    using Transfer = fw::UrbEvent::Transfer;
    std::string text = urbFunctionName(e.function) + " submitted on " + endpointText(e);
    const std::string bytes = std::to_string(e.length) + " bytes";
    switch (e.transfer) {
    case Transfer::Control: return text + ": " + setupText(e.setup) + ", " + bytes;
    case Transfer::Isochronous:
        return text + ": start frame " + std::to_string(e.startFrame) + ", " + std::to_string(e.packetCount) +
               " packets, " + bytes;
    case Transfer::Bulk:
    case Transfer::Interrupt: return text + ": " + bytes;
    case Transfer::None: return text;
    }
    // Reached if the transfer holds a value outside the enumerators; the switch has no default.
    return text;
}

std::string completedText(const fw::UrbEvent& e)
{
    std::string text = "URB completed: " + usbdStatusName(e.usbdStatus);
    // Without a data transfer there is no byte count worth printing, so the status stands alone.
    if (e.transfer == fw::UrbEvent::Transfer::None) return text;
    text += ", " + std::to_string(e.length) + " bytes";
    if (e.transfer == fw::UrbEvent::Transfer::Isochronous)
        text += ", " + std::to_string(e.errorCount) + " of " + std::to_string(e.packetCount) + " packets failed";
    return text;
}

}  // namespace

void RequestTracer::setBusClock(const usb::BusClock& clock, bool highSpeed)
{
    clock_ = clock;
    highSpeed_ = highSpeed;
}

// A frame holds eight microframes. Microframe 8005 prints as 1000.5 at high speed and as 1000
// otherwise, where the fraction is dropped.
std::string RequestTracer::frameText(std::uint64_t microframe, bool highSpeed)
{
    char text[32];
    if (highSpeed) {
        std::snprintf(text, sizeof text, "%llu.%u", static_cast<unsigned long long>(microframe / 8),
                      static_cast<unsigned>(microframe % 8));
    } else {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(microframe / 8));
    }
    return text;
}

std::string RequestTracer::frameAt(std::uint64_t timeUs) const
{
    // Before setBusClock has been called, times cannot be placed on the bus and the frame column
    // shows a dash.
    if (!clock_) return "-";
    return frameText(clock_->microframeAt(timeUs), highSpeed_);
}

void RequestTracer::emit(const std::string& frame, const std::string& tag, const std::string& text)
{
    char lead[64];
    // The widths are minimums that keep the columns aligned; a longer frame or tag pushes the text
    // to the right.
    std::snprintf(lead, sizeof lead, "trace %9s  %-7s ", frame.c_str(), tag.c_str());
    out_ << lead << text << '\n';
}

void RequestTracer::release()
{
    if (!held_) return;
    // The line is taken out of held_ before it is written, so it cannot be written twice.
    Held held = std::move(*held_);
    held_.reset();
    // A request sent by the driver gets its tag this late because the URB that followed may have
    // changed contextRoot. Lines waiting for a callback were tagged when they were created.
    if (held.waits == Held::Waits::Urb) tagFor(held.request, false, held.contextRoot);
    emit(held.frame, tagText(held.request), held.text);
}

void RequestTracer::finish()
{
    release();
    out_.flush();
}

// Finds the user request on whose behalf this thread is running, or 0. The search goes from the
// innermost callback outwards and skips those without a request. The first one with a request
// decides: if it is the driver's own request tagged #3.1, the result is the id behind #3, and if
// it has no tag, the result is 0.
std::uint64_t RequestTracer::contextRoot() const
{
    const auto calls = callbacks_.find(std::this_thread::get_id());
    if (calls == callbacks_.end()) return 0;
    for (auto it = calls->second.rbegin(); it != calls->second.rend(); ++it) {
        if (*it == 0) continue;
        const auto tag = tags_.find(*it);
        return tag == tags_.end() ? 0 : tag->second.root;
    }
    return 0;
}

// Returns the request's tag, creating it if needed. User requests, and requests without a separate
// owner, get a number such as #3; a driver request owned by #3 becomes #3.1, the next one #3.2.
// The reference points into tags_ and must not be used after forget() removes the entry.
const RequestTracer::Tag& RequestTracer::tagFor(std::uint64_t request, bool userRequest, std::uint64_t owner)
{
    auto found = tags_.find(request);
    if (userRequest || owner == 0 || owner == request) {
        // An existing tag is kept here even if it belongs to a driver request, so a caller that
        // passes owner 0 does not cut #3.1 loose from #3.
        if (found != tags_.end()) return found->second;
        Tag tag{"#" + std::to_string(nextRoot_++), request};
        return tags_.emplace(request, tag).first->second;
    }
    // A request the driver created belongs to `owner`; one it sends again for another owner is renumbered.
    if (found != tags_.end() && found->second.root == owner) return found->second;
    auto root = tags_.find(owner);
    // An owner not seen before gets its own number first, so that the sub-number has something to
    // hang from.
    if (root == tags_.end()) root = tags_.emplace(owner, Tag{"#" + std::to_string(nextRoot_++), owner}).first;
    // The counter lives in the owner's tag and does not go back, so a request that returns to an
    // earlier owner takes a fresh sub-number.
    Tag tag{root->second.text + "." + std::to_string(++root->second.subs), owner};
    subsOf_[owner].push_back(request);
    tags_[request] = tag;
    return tags_[request];
}

// Unlike tagFor(), this lookup assigns nothing and gives a dash for an unknown request.
std::string RequestTracer::tagText(std::uint64_t request) const
{
    const auto found = tags_.find(request);
    return found == tags_.end() ? "-" : found->second.text;
}

// The first call for a queue differs from later ones: it stores the short name but returns it with
// the note attached. Call it only for text that will be printed, or the explanation is lost.
std::string RequestTracer::queueName(const fw::Object& queue)
{
    const void* handle = queue.handle();
    const auto found = queues_.find(handle);
    if (found != queues_.end()) return found->second;
    const std::string note = queue.note();
    std::string name = note.rfind("default", 0) == 0 ? "the default queue" : "queue " + std::to_string(nextQueue_++);
    queues_[handle] = name;
    return name + " (" + note + ")";  // what it is, the first time it is named
}

// Drops a finished user request together with the driver requests filed under it. If an id turns
// up again, tagFor() treats it as new.
void RequestTracer::forget(std::uint64_t root)
{
    const auto subs = subsOf_.find(root);
    if (subs != subsOf_.end()) {
        for (std::uint64_t sub : subs->second) tags_.erase(sub);
        subsOf_.erase(subs);
    }
    tags_.erase(root);
}

void RequestTracer::step(fw::RequestStep step, const fw::RequestFacts& request, const fw::Object* where)
{
    // The previous line must go out before this step writes or holds its own, since held_ has room
    // for one.
    release();
    const bool user = request.origin == fw::RequestFacts::Origin::Framework;
    const std::string frame = frameAt(request.timeUs);
    switch (step) {
    case fw::RequestStep::Arrived: {
        tagFor(request.id, true, 0);
        std::string text = describeRequest(request) + " arrives";
        if (where) text += " at " + queueName(*where);
        // Held so that callback() can append the name of the handler that receives the request.
        held_ = Held{Held::Waits::Callback, request.id, frame, text, 0};
        return;
    }
    case fw::RequestStep::Presented:
        tagFor(request.id, user, 0);
        held_ = Held{Held::Waits::Callback, request.id, frame,
                     "presented by " + (where ? queueName(*where) : "a queue"), 0};
        return;
    case fw::RequestStep::Forwarded:
        emit(frame, tagFor(request.id, user, 0).text, "forwarded to " + (where ? queueName(*where) : "a queue"));
        return;
    case fw::RequestStep::Sent:
        if (user) {
            emit(frame, tagFor(request.id, true, 0).text, "sent to " + targetName(where));
            return;
        }
        // Whose it is shows in the URB that follows, if it moves a buffer.
        held_ = Held{Held::Waits::Urb, request.id, frame, "sent to " + targetName(where), contextRoot()};
        return;
    case fw::RequestStep::Returned:
        // The tag must exist before the line is held: for a line waiting for a callback, release()
        // merely looks it up. A request already tagged under the same owner keeps its number.
        tagFor(request.id, user, contextRoot());
        held_ =
            Held{Held::Waits::Callback, request.id, frame,
                 "back from " + targetName(where) + ": " + statusName(static_cast<std::uint32_t>(request.status)), 0};
        return;
    case fw::RequestStep::Completed: {
        char text[96];
        std::snprintf(text, sizeof text, "completed: %s, information %llu",
                      statusName(static_cast<std::uint32_t>(request.status)).c_str(),
                      static_cast<unsigned long long>(request.information));
        emit(frame, tagFor(request.id, true, 0).text, text);
        // Forgetting comes after the line is written, because emit() is given a reference to the
        // tag's text.
        forget(request.id);
        return;
    }
    case fw::RequestStep::CancelRequested:
        emit(frame, tagFor(request.id, user, 0).text, "cancel requested (CancelIoEx)");
        return;
    case fw::RequestStep::CancelSent:
        emit(frame, tagFor(request.id, user, contextRoot()).text, "cancelled at " + targetName(where));
        return;
    }
}

void RequestTracer::callback(const char* name, const fw::RequestFacts* request, bool begins)
{
    // Each thread has its own stack of running callbacks, so nested calls resolve to the right
    // request and threads do not disturb each other.
    auto& calls = callbacks_[std::this_thread::get_id()];
    if (!begins) {
        if (!calls.empty()) calls.pop_back();
        return;
    }
    // A callback without a request is pushed as 0, so that its end removes its own entry and not
    // that of the callback around it.
    calls.push_back(request ? request->id : 0);
    if (!request) return;
    // The callback is the one the held line was waiting for, so both share a line: "... arrives at
    // the default queue (name)". Otherwise the held line goes out unchanged and the callback gets
    // a line of its own.
    if (held_ && held_->waits == Held::Waits::Callback && held_->request == request->id) {
        held_->text += std::string(" (") + name + ")";
        release();
        return;
    }
    release();
    emit(frameAt(request->timeUs), tagText(request->id), std::string(name) + " runs");
}

void RequestTracer::urb(const fw::UrbEvent& e)
{
    // Only a submission by the very request that was just sent can settle the held line's owner;
    // any other URB releases it with the context recorded at the send.
    if (held_ && held_->waits == Held::Waits::Urb && held_->request == e.request &&
        e.kind == fw::UrbEvent::Kind::Submitted) {
        // The request whose buffer the URB moves is the one it was sent for.
        const std::uint64_t owner = e.carries ? e.carries : held_->contextRoot;
        const auto root = tags_.find(owner);
        // The buffer may belong to a driver request, so the owner is traced to its root. An id
        // without a tag is taken as a root itself.
        held_->contextRoot = root == tags_.end() ? owner : root->second.root;
    }
    // This must come before the tag lookup below: releasing the held line is what gives a newly
    // sent request its tag, and the URB line would otherwise show a dash.
    release();
    std::string tag = "-";
    if (e.request != 0) {
        tag = tagText(e.request);
    } else if (const std::uint64_t root = contextRoot()) {
        tag = tagText(root);  // the framework's own URB for a call the driver made while handling it
    }
    // The event brings its own microframe and speed, so this line has a frame even when no bus
    // clock is set.
    emit(frameText(e.microframe, e.highSpeed), tag,
         e.kind == fw::UrbEvent::Kind::Submitted ? submittedText(e) : completedText(e));
}

}  // namespace corvane::ctl
