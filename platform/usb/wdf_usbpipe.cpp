// The KMDF USB calls of the configured pipes: WdfUsbTargetPipe*.
#include <wdfusb.h>

#include <mutex>

#include "framework/entry.h"
#include "framework/memory.h"
#include "framework/request.h"
#include "usb/calls.h"
#include "usb/observe.h"
#include "usb/targets.h"

using checks::FaultCategory;
using usb::calls::badParameter;
using usb::calls::timeoutOf;
using usb::calls::usbPipe;

extern "C" {

// Nothing is written unless Size matches. With no status to return, a caller that forgot to set it
// sees only its own old values.
void WdfUsbTargetPipeGetInformation(WDFUSBPIPE Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return;
    auto pipe = usbPipe(Pipe, call);
    if (!pipe) return;
    if (PipeInformation == nullptr || PipeInformation->Size != sizeof(WDF_USB_PIPE_INFORMATION)) {
        badParameter(call, "the pipe information's Size is not set");
        return;
    }
    pipe->information(*PipeInformation);
}

// A bad handle gives FALSE here and in WdfUsbTargetPipeIsOutEndpoint, so neither call can stand in
// for the negation of the other.
BOOLEAN WdfUsbTargetPipeIsInEndpoint(WDFUSBPIPE Pipe)
{
    static const char* const call = __func__;
    auto pipe = usbPipe(Pipe, call);
    return pipe && pipe->endpoint().in() ? TRUE : FALSE;
}

BOOLEAN WdfUsbTargetPipeIsOutEndpoint(WDFUSBPIPE Pipe)
{
    static const char* const call = __func__;
    auto pipe = usbPipe(Pipe, call);
    return pipe && !pipe->endpoint().in() ? TRUE : FALSE;
}

// A bad handle gives WdfUsbPipeTypeInvalid, which keeps it apart from the type of a real pipe.
WDF_USB_PIPE_TYPE WdfUsbTargetPipeGetType(WDFUSBPIPE Pipe)
{
    static const char* const call = __func__;
    auto pipe = usbPipe(Pipe, call);
    return pipe ? usb::pipeTypeOf(pipe->endpoint().type) : WdfUsbPipeTypeInvalid;
}

void WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE Pipe)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return;
    if (auto pipe = usbPipe(Pipe, call)) pipe->setNoMaximumPacketSizeCheck();
}

// The reset is carried out first and its status kept, then the completion delay is waited out
// under the caller's time limit. If the limit runs out, STATUS_IO_TIMEOUT replaces the kept
// status, although the reset has already been made.
NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(PASSIVE_LEVEL, call)) return STATUS_INVALID_DEVICE_STATE;
    auto pipe = usbPipe(Pipe, call);
    if (!pipe) return STATUS_INVALID_HANDLE;
    // A request is optional and only its handle is checked. The reset doesn't go through it.
    if (Request != nullptr && !fw::requestOf(Request, call)) return STATUS_INVALID_HANDLE;
    if (pipe->kernel().shouldFail(FaultCategory::UsbCall, call, CALL_SITE)) return STATUS_UNSUCCESSFUL;
    // The reset runs inside the observer, which is told the URB function and the endpoint address,
    // so the request is seen together with its outcome.
    NTSTATUS status =
        usb::observePipeRequest(pipe->bus(), URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe->endpoint().address,
                                [&] { return pipe->bus().resetPipe(pipe->endpoint()); });
    const std::uint64_t limit = timeoutOf(RequestOptions, pipe->kernel().scheduler().now());
    if (!pipe->bus().waitCompletionDelay(call, *pipe, limit)) return STATUS_IO_TIMEOUT;
    return status;
}

// Aborting has no time limit: the options are ignored, and the call waits for the aborted
// transfers to come back.
NTSTATUS WdfUsbTargetPipeAbortSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions)
{
    // The lambda below needs this variable, because __func__ inside a lambda names the lambda's
    // own operator. Being static, it needs no capture.
    static const char* const call = __func__;
    (void)RequestOptions;
    if (!fw::requireIrqlAtMost(PASSIVE_LEVEL, call)) return STATUS_INVALID_DEVICE_STATE;
    auto pipe = usbPipe(Pipe, call);
    if (!pipe) return STATUS_INVALID_HANDLE;
    if (Request != nullptr && !fw::requestOf(Request, call)) return STATUS_INVALID_HANDLE;
    if (pipe->kernel().shouldFail(FaultCategory::UsbCall, call, CALL_SITE)) return STATUS_UNSUCCESSFUL;
    return usb::observePipeRequest(pipe->bus(), URB_FUNCTION_ABORT_PIPE, pipe->endpoint().address, [&] {
        // The connection is tested inside the observed call, so an abort on a missing device is
        // still observed, with its failing status.
        if (!pipe->bus().instrument().connected()) return STATUS_DEVICE_NOT_CONNECTED;
        auto back = pipe->bus().engine().abortEndpoint(pipe->endpoint().address);
        // Success is returned only after this wait has ended well. A failed wait becomes
        // STATUS_UNSUCCESSFUL.
        if (!pipe->kernel().waitFor(back, call, *pipe)) return STATUS_UNSUCCESSFUL;
        return STATUS_SUCCESS;
    });
}

// Only prepares the request; nothing is sent here. The format is set as the last step, after every
// check and the failure point, so a failing call leaves the request's earlier format in place.
NTSTATUS WdfUsbTargetPipeFormatRequestForUrb(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY UrbMemory,
                                             PWDFMEMORY_OFFSET UrbMemoryOffset)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return STATUS_INVALID_DEVICE_STATE;
    auto pipe = usbPipe(Pipe, call);
    if (!pipe) return STATUS_INVALID_HANDLE;
    auto request = fw::requestOf(Request, call);
    if (!request) return STATUS_INVALID_HANDLE;
    auto memory = fw::object<fw::Memory>(UrbMemory, call);
    if (!memory) return STATUS_INVALID_HANDLE;
    if (!request->formattable(call)) return STATUS_INVALID_DEVICE_STATE;
    std::size_t offset = 0;
    std::size_t length = 0;
    // Turns the optional offset structure into a start and a length within the memory object. Both
    // are needed below, the length for the header check and the start for the format.
    if (!fw::memoryRange(*memory, UrbMemoryOffset, offset, length, call, "URB")) return STATUS_INVALID_PARAMETER;
    // The part of the memory from the offset on must at least hold the common URB header, since
    // the function and length of the URB are found there.
    if (length < sizeof(struct _URB_HEADER)) return STATUS_INVALID_PARAMETER;
    if (pipe->kernel().shouldFail(FaultCategory::Allocation, call, CALL_SITE)) return STATUS_INSUFFICIENT_RESOURCES;
    // The request is given the memory handle and the offset, not an address.
    request->formatFor(pipe, fw::Request::Format::Kind::Urb, UrbMemory, offset, IOCTL_INTERNAL_USB_SUBMIT_URB);
    return STATUS_SUCCESS;
}

// Null stands for a wrong IRQL or a bad handle, so the caller must test the result before putting
// it into a URB.
USBD_PIPE_HANDLE WdfUsbTargetPipeWdmGetPipeHandle(WDFUSBPIPE UsbPipe)
{
    static const char* const call = __func__;
    if (!fw::requireIrqlAtMost(DISPATCH_LEVEL, call)) return nullptr;
    auto pipe = usbPipe(UsbPipe, call);
    return pipe ? pipe->pipeHandle() : nullptr;
}

// As with the device's I/O target call, only the handle is checked and no IRQL is demanded.
WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE Pipe)
{
    auto pipe = usbPipe(Pipe, __func__);
    return pipe ? pipe->ioTargetHandle() : nullptr;
}

}  // extern "C"
