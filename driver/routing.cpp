/*
 * routing.cpp - every read and write of the default queue goes to the engine
 * for the kind of pipe its handle is bound to. The direction comes from the
 * callback, never from the endpoint.
 */

#include "corvane.h"
#include "isoch/isoch.h"

extern "C" {
static VOID RouteTransferRequest(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request,
                                 _In_ size_t Length, _In_ WDF_REQUEST_TYPE Type);
}

#ifdef ALLOC_PRAGMA
#pragma alloc_text(PAGE, EvtDefaultIoRead)
#pragma alloc_text(PAGE, EvtDefaultIoWrite)
#pragma alloc_text(PAGE, RouteTransferRequest)
#endif

VOID
EvtDefaultIoRead(
    _In_ WDFQUEUE Queue,
    _In_ WDFREQUEST Request,
    _In_ size_t Length)
{
    PAGED_CODE();

    RouteTransferRequest(Queue, Request, Length, WdfRequestTypeRead);
}

VOID
EvtDefaultIoWrite(
    _In_ WDFQUEUE Queue,
    _In_ WDFREQUEST Request,
    _In_ size_t Length)
{
    PAGED_CODE();

    RouteTransferRequest(Queue, Request, Length, WdfRequestTypeWrite);
}

// Each path either completes the request here or hands it to one engine, and leaves it alone
// afterwards.
static VOID
RouteTransferRequest(
    _In_ WDFQUEUE Queue,
    _In_ WDFREQUEST Request,
    _In_ size_t Length,
    _In_ WDF_REQUEST_TYPE Type)
{
    PDEVICE_CONTEXT deviceContext;
    PFILE_CONTEXT fileContext;
    NTSTATUS status;

    PAGED_CODE();

    deviceContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
    fileContext = GetFileContext(WdfRequestGetFileObject(Request));
    // Comes before the pipe is queried: a handle opened with an empty name has a NULL BoundPipe,
    // and one opened before a restart may hold a pipe that is gone.
    status = CheckBoundPipe(deviceContext, fileContext);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }

    switch (QueryPipeInformation(fileContext->BoundPipe).PipeType) {
    case WdfUsbPipeTypeIsochronous:
        // The cast loses nothing, since a read or write carries its length in the IRP as a ULONG.
        RouteIsochRequest(Queue, Request, (ULONG)Length, Type);
        break;

    case WdfUsbPipeTypeBulk:
    case WdfUsbPipeTypeInterrupt:
        StartBulkTransfer(Queue, Request, (ULONG)Length, Type);
        break;

    // Open matches a pipe by endpoint address alone, whatever its type, so a handle on another
    // kind of pipe opens and is refused only here.
    default:
        WdfRequestCompleteWithInformation(Request, STATUS_INVALID_DEVICE_REQUEST, 0);
        break;
    }
}
